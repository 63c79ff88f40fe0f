/*
 * Checks the text log format by comparing complete output, byte for byte where the clock can be
 * fixed. Most loggers here write through a lambda that appends to a string owned by the test, with
 * a clock that returns "T", so expected lines can be spelled out in full. One table drives the
 * record formatting and another the timestamps, while separate tests cover derived loggers,
 * deferred dumps, the default logger and concurrent writes to a pipe. The default logger is shared
 * by the process, so the fixture that replaces it also resets it.
 */
#include "base/log.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using base::Level;
using base::Logger;

// A logger with a fixed clock that appends every record to |out|.
Logger CaptureLogger(std::string& out, Level min = Level::kDebug) {
  // The sink keeps a reference to the caller's string, so that string must outlive this logger and
  // the loggers derived from it. Appending rather than assigning lets a test check several records
  // and their order at once.
  return base::NewTextLogger([&out](std::string_view line) { out += line; }, min,
                             [] { return std::string("T"); });
}

// ---- Records ----

struct RecordCase {
  // Becomes the suffix of the generated test name, so it must be unique in the table and hold just
  // letters, digits and underscores.
  const char* name;
  Level min;                                    // threshold of the root logger
  std::function<Logger(const Logger&)> derive;  // With/WithGroup steps, or null
  Level level;
  std::string msg;
  std::vector<base::Attr> attrs;
  std::string want;  // whole output, "" when nothing is written
};

// Adds what the fixed clock and the end of a record contribute. The argument must already be in
// quoted and escaped form; joined calls describe several records.
std::string Line(const std::string& rest) { return "time=T " + rest + "\n"; }

// The rows pin down when text is quoted: when it is empty or holds a space, an equals sign, a
// double quote, a control byte, invalid UTF-8 or an unprintable character. A backslash alone does
// not trigger quotes, so back\slash stays as it is, but inside quotes it is doubled. Keys follow
// the same rule, applied to the whole key with its group prefix: "my group.k"=v.
std::vector<RecordCase> RecordCases() {
  using namespace base;
  // A level between the named ones prints as a name plus a distance: 2 gives INFO+2, and -5, one
  // below debug, gives DEBUG-1. That row lowers the threshold to -8 so the record gets through.
  const Level D = Level::kDebug, I = Level::kInfo, W = Level::kWarn, E = Level::kError;
  return {
      {"Bare", I, nullptr, I, "hello", {}, Line("level=INFO msg=hello")},
      {"SpacesQuoted",
       I,
       nullptr,
       E,
       "Couldn't accept client connection",
       {},
       Line("level=ERROR msg=\"Couldn't accept client connection\"")},
      {"EmptyMsg", I, nullptr, I, "", {}, Line("level=INFO msg=\"\"")},
      {"Debug", D, nullptr, D, "d", {}, Line("level=DEBUG msg=d")},
      {"Warn", D, nullptr, W, "w", {}, Line("level=WARN msg=w")},
      {"DebugBelowInfoThreshold", I, nullptr, D, "d", {Str("k", "v")}, ""},
      {"OffsetLevel", D, nullptr, static_cast<Level>(2), "m", {}, Line("level=INFO+2 msg=m")},
      {"BelowDebug",
       static_cast<Level>(-8),
       nullptr,
       static_cast<Level>(-5),
       "m",
       {},
       Line("level=DEBUG-1 msg=m")},
      {"Values",
       I,
       nullptr,
       I,
       "m",
       {Int("n", -42), Uint("u", 18446744073709551615u), Bool("t", true), Bool("f", false),
        Str("s", "x")},
       Line("level=INFO msg=m n=-42 u=18446744073709551615 t=true f=false s=x")},
      {"Errors",
       I,
       nullptr,
       I,
       "m",
       {Err("err", base::Error::New("dial tcp 127.0.0.1:1: connect: connection refused")),
        Err("e2", base::Error::New("EOF")), Err("none", base::Error())},
       Line("level=INFO msg=m err=\"dial tcp 127.0.0.1:1: connect: connection refused\" e2=EOF "
            "none=<nil>")},
      {"Dumps",
       I,
       nullptr,
       I,
       "m",
       {Dump("a", "{A:1}"), Dump("req", "&{Method:GET Header:map[A:[REDACTED]]}"), Dump("l", "[]")},
       Line("level=INFO msg=m a={A:1} req=\"&{Method:GET Header:map[A:[REDACTED]]}\" l=[]")},
      {"QuoteTriggers",
       I,
       nullptr,
       I,
       "m",
       {Str("eq", "a=b"), Str("dq", "say \"hi\""), Str("empty", ""), Str("sp", "a b"),
        Str("bs", "back\\slash"), Str("colon", "host:443"), Str("ctl", "a\x01")},
       Line("level=INFO msg=m eq=\"a=b\" dq=\"say \\\"hi\\\"\" empty=\"\" sp=\"a b\" "
            "bs=back\\slash colon=host:443 ctl=\"a\\x01\"")},
      {"QuotedBackslash", I, nullptr, I, "a \\ b", {}, Line("level=INFO msg=\"a \\\\ b\"")},
      {"CommonEscapes",
       I,
       nullptr,
       I,
       "\a\b\f\n\r\t\v",
       {},
       Line("level=INFO msg=\"\\a\\b\\f\\n\\r\\t\\v\"")},
      {"ControlBytes",
       I,
       nullptr,
       I,
       std::string("\x00\x1b\x7f", 3),
       {},
       Line("level=INFO msg=\"\\x00\\x1b\\x7f\"")},
      {"InvalidUtf8",
       I,
       nullptr,
       I,
       "a\xff"
       "b\xe2\x82"
       "c\xc0\xaf"
       "d\xed\xa0\x80",
       {},
       Line("level=INFO msg=\"a\\xffb\\xe2\\x82c\\xc0\\xafd\\xed\\xa0\\x80\"")},
      {"TruncatedAtEnd",
       I,
       nullptr,
       I,
       "x\xf0\x9f\x98",
       {},
       Line("level=INFO msg=\"x\\xf0\\x9f\\x98\"")},
      {"PrintableUnicodeBare",
       I,
       nullptr,
       I,
       "caf\xc3\xa9-\xe6\x97\xa5\xe6\x9c\xac-\xf0\x9f\x98\x80",
       {},
       Line("level=INFO msg=caf\xc3\xa9-\xe6\x97\xa5\xe6\x9c\xac-\xf0\x9f\x98\x80")},
      {"NonPrintableUnicode",
       I,
       nullptr,
       I,
       "a\xc2\xa0"
       "b\xc2\xad"
       "c\xe2\x80\xa8"
       "d\xef\xbb\xbf"
       "e\xc2\x85"
       "f\xee\x80\x80"
       "g\xf4\x8f\xbf\xbf"
       "h\xe3\x80\x80",
       {},
       Line("level=INFO "
            "msg=\"a\\u00a0b\\u00adc\\u2028d\\ufeffe\\u0085f\\ue000g\\U0010ffffh\\u3000\"")},
      {"ReplacementCharQuoted",
       I,
       nullptr,
       I,
       "\xef\xbf\xbd",
       {},
       Line("level=INFO msg=\"\xef\xbf\xbd\"")},
      {"MixedQuotedUnicodeKept",
       I,
       nullptr,
       I,
       "\xc3\xa9 x",
       {},
       Line("level=INFO msg=\"\xc3\xa9 x\"")},
      {"KeysQuoted",
       I,
       nullptr,
       I,
       "m",
       {Str("a b", "1"), Str("", "2"), Str("k=", "3")},
       Line("level=INFO msg=m \"a b\"=1 \"\"=2 \"k=\"=3")},
      {"Group",
       I,
       [](const Logger& l) { return l.WithGroup("handleReq"); },
       I,
       "m",
       {Str("addr", "x"), Int("n", 1)},
       Line("level=INFO msg=m handleReq.addr=x handleReq.n=1")},
      {"NestedGroups",
       I,
       [](const Logger& l) { return l.WithGroup("handleReq").WithGroup("connect-first-transfer"); },
       I,
       "m",
       {Int("n", 5)},
       Line("level=INFO msg=m handleReq.connect-first-transfer.n=5")},
      {"GroupWithoutAttrsLeavesNoTrace",
       I,
       [](const Logger& l) { return l.WithGroup("a").WithGroup("b"); },
       I,
       "m",
       {},
       Line("level=INFO msg=m")},
      {"EmptyGroupName",
       I,
       [](const Logger& l) { return l.WithGroup(""); },
       I,
       "m",
       {Str("k", "v")},
       Line("level=INFO msg=m k=v")},
      {"GroupKeyQuotedWhole",
       I,
       [](const Logger& l) { return l.WithGroup("my group"); },
       I,
       "m",
       {Str("k", "v")},
       Line("level=INFO msg=m \"my group.k\"=v")},
      {"Attached",
       I,
       [](const Logger& l) {
         // Attached attributes come before those of the record itself.
         return l.With({Str("conn", "c1"), Int("id", 3)});
       },
       I,
       "m",
       {Str("k", "v")},
       Line("level=INFO msg=m conn=c1 id=3 k=v")},
      {"AttachedUnderGroupsOpenThen",
       I,
       [](const Logger& l) {
         // Each attribute takes the groups open when it is attached: a has no prefix, b gets g.
         // and c gets g.h. while d, passed with the record, gets the full g.h. prefix.
         return l.With({Str("a", "1")})
             .WithGroup("g")
             .With({Str("b", "2")})
             .WithGroup("h")
             .With({Str("c", "x y")});
       },
       W,
       "m",
       {Str("d", "4")},
       Line("level=WARN msg=m a=1 g.b=2 g.h.c=\"x y\" g.h.d=4")},
      {"AttachedThenEmptyGroup",
       I,
       [](const Logger& l) { return l.WithGroup("g").With({Int("n", 1)}).WithGroup("empty"); },
       I,
       "m",
       {},
       Line("level=INFO msg=m g.n=1")},
      {"AttachedNotWrittenBelowThreshold",
       I,
       [](const Logger& l) { return l.With({Str("k", "v")}); },
       D,
       "m",
       {},
       ""},
  };
}

class RecordTest : public ::testing::TestWithParam<RecordCase> {};

TEST_P(RecordTest, ExactLine) {
  const RecordCase& c = GetParam();
  std::string out;
  Logger root = CaptureLogger(out, c.min);
  // An empty std::function tests false, so rows with nullptr log through the root itself.
  Logger l = c.derive ? c.derive(root) : root;
  // Uses the general call because some rows need levels that have no method of their own.
  l.Log(c.level, c.msg, c.attrs);
  // Comparing the whole output also catches stray extra records, and an empty expectation proves
  // that nothing was written.
  EXPECT_EQ(out, c.want);
}

INSTANTIATE_TEST_SUITE_P(Log, RecordTest, ::testing::ValuesIn(RecordCases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Log, LevelMethodsAndEnabled) {
  std::string out;
  Logger l = CaptureLogger(out, Level::kInfo);
  // The threshold is inclusive: a record at exactly kInfo passes.
  EXPECT_FALSE(l.Enabled(Level::kDebug));
  EXPECT_TRUE(l.Enabled(Level::kInfo));
  EXPECT_TRUE(l.Enabled(Level::kError));
  l.Debug("d");
  l.Info("i");
  l.Warn("w");
  l.Error("e", {base::Int("n", 1)});
  EXPECT_EQ(out,
            Line("level=INFO msg=i") + Line("level=WARN msg=w") + Line("level=ERROR msg=e n=1"));
}

TEST(Log, AttachedAttributesRepeatOnEveryRecordAndDoNotLeak) {
  std::string out;
  Logger root = CaptureLogger(out);
  Logger child = root.WithGroup("g").With({base::Str("conn", "1")});
  child.Info("a", {base::Int("n", 1)});
  child.Info("b");
  root.Info("c", {base::Int("n", 2)});
  // The prefix of conn was settled when it was attached, so it stays g.conn although n now becomes
  // g.x.n.
  child.WithGroup("x").Info("d", {base::Int("n", 3)});
  EXPECT_EQ(out, Line("level=INFO msg=a g.conn=1 g.n=1") + Line("level=INFO msg=b g.conn=1") +
                     Line("level=INFO msg=c n=2") + Line("level=INFO msg=d g.conn=1 g.x.n=3"));
}

// A later dump writes what the same dump rendered at once would, in its place among the other
// attached attributes and under the groups open when it was attached; its text is made for
// each record written and for no other.
TEST(Log, LaterDumpWritesTheSameTextAsADumpOnlyWhenARecordIsWritten) {
  // Holds a stray \xe9 byte, spaces and double quotes, so both kinds of dump have to go through
  // quoting and escaping.
  const std::string text = "&{Method:GET Header:map[X:[\xe9 \"q\"]]}";
  // Counts how often the deferred text is built. The callback refers to this counter and to the
  // text above, so both must outlive the loggers.
  int made = 0;
  const auto derive = [&](const Logger& root, bool later) {
    const base::Attr req = later ? base::DumpLater("req",
                                                   [&] {
                                                     ++made;
                                                     return text;
                                                   })
                                 : base::Dump("req", text);
    // The dump sits between two plain attributes so that a change of order would show.
    return root.WithGroup("h").With({base::Str("conn", "1"), req, base::Int("k", 2)});
  };
  std::string now, later;
  Logger a = derive(CaptureLogger(now, Level::kInfo), false);
  Logger b = derive(CaptureLogger(later, Level::kInfo), true);
  for (const Logger& l : {a, b}) {
    // Must not run the callback, since the record is dropped.
    l.Debug("below the threshold");
    l.Info("one", {base::Int("n", 1)});
    l.WithGroup("t").With({base::Str("more", "x")}).Error("two", {base::Int("n", 2)});
  }
  EXPECT_EQ(later, now);
  // Equal outputs could still be equally wrong, so the expected text is checked once literally.
  EXPECT_NE(now.find("h.req=\"&{Method:GET Header:map[X:[\\xe9 \\\"q\\\"]]}\" h.k=2 h.t.more=x"),
            std::string::npos)
      << now;
  // One call each for "one" and "two" on the deferred logger; the other logger received finished
  // text.
  EXPECT_EQ(made, 2);
}

TEST(Log, NullLoggerWritesNothing) {
  // A default-constructed logger has nowhere to write. There is no output to inspect, so beyond
  // the Enabled check the test shows that deriving and logging run through without crashing.
  Logger l;
  EXPECT_FALSE(l.Enabled(Level::kError));
  l.WithGroup("g").With({base::Str("k", "v")}).Error("m");
}

TEST(Log, ValueText) {
  EXPECT_EQ(base::Value::Int(-7).Text(), "-7");
  EXPECT_EQ(base::Value::Bool(true).Text(), "true");
  EXPECT_EQ(base::Value::Err(base::Error::New("boom")).Text(), "boom");
  EXPECT_EQ(base::Value::Dump("[a b]").kind(), base::Value::Kind::kDump);
}

// ---- Time ----

struct TimeCase {
  const char* name;
  // Nanoseconds since the Unix epoch in UTC; may be negative.
  int64_t nanos;
  // Seconds east of UTC, so -19800 is -05:30.
  long offset;
  const char* want;
};

class LogTimeTest : public ::testing::TestWithParam<TimeCase> {};

TEST_P(LogTimeTest, Formats) {
  EXPECT_EQ(base::FormatLogTime(GetParam().nanos, GetParam().offset), GetParam().want);
}

// The LL suffix makes the product 64 bits wide; about 1.7e18 still fits.
constexpr int64_t kMay1 = 1714550400LL * 1000000000;  // 2024-05-01T08:00:00Z

// The offset shifts the printed clock as well as the suffix: 08:00 plus 16:45 is 24:45, hence
// 00:45 on the next day. Milliseconds are cut, so 123999999 ns prints .123. One nanosecond before
// the epoch must round down to the previous second, giving 23:59:59.999 in 1969; division toward
// zero would land in 1970.
INSTANTIATE_TEST_SUITE_P(
    Log, LogTimeTest,
    ::testing::Values(
        TimeCase{"Epoch", 0, 0, "1970-01-01T00:00:00.000Z"},
        TimeCase{"MillisCutNotRounded", kMay1 + 123999999, 0, "2024-05-01T08:00:00.123Z"},
        TimeCase{"ZeroMillis", kMay1 + 999999, 0, "2024-05-01T08:00:00.000Z"},
        TimeCase{"PlusTwo", kMay1 + 123000000, 7200, "2024-05-01T10:00:00.123+02:00"},
        TimeCase{"MinusFiveThirty", kMay1 + 5000000, -19800, "2024-05-01T02:30:00.005-05:30"},
        TimeCase{"OffsetCrossesDay", kMay1, 16 * 3600 + 45 * 60, "2024-05-02T00:45:00.000+16:45"},
        TimeCase{"LeapDay", 1709251199LL * 1000000000 + 999999999, 0, "2024-02-29T23:59:59.999Z"},
        TimeCase{"CenturyEnd", 946681200LL * 1000000000, 3600, "2000-01-01T00:00:00.000+01:00"},
        TimeCase{"BeforeEpoch", -1, 0, "1969-12-31T23:59:59.999Z"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Log, DefaultClockIsLocalRfc3339Millis) {
  std::string out;
  Logger l = base::NewTextLogger([&out](std::string_view s) { out += s; }, Level::kInfo);
  l.Info("m");
  // The real time and zone vary by machine, so just the shape is checked; the pattern must match
  // the entire output.
  EXPECT_THAT(out, ::testing::MatchesRegex("time=[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:"
                                           "[0-9]{2}\\.[0-9]{3}(Z|[+-][0-9]{2}:[0-9]{2}) "
                                           "level=INFO msg=m\n"));
}

// ---- Plain logger ----

class PlainLogTest : public ::testing::Test {
 protected:
  // The threshold sits above INFO on purpose: plain records carry level INFO, so their appearance
  // shows that they bypass it.
  void SetUp() override { base::SetDefaultLogger(CaptureLogger(out_, Level::kError)); }
  // The installed sink refers to out_, which dies with the fixture, so the default logger must be
  // replaced before then.
  void TearDown() override { base::SetDefaultLogger(Logger()); }
  std::string out_;
};

TEST_F(PlainLogTest, OneTrailingNewlineRemovedAndWrittenWhateverTheThreshold) {
  base::PlainLog("Error writing proxy status: broken pipe\n");
  base::PlainLog("two\n\n");
  base::PlainLog("none");
  base::PlainLog("");
  base::PlainLog("\n");
  // A single newline is stripped, so "two\n\n" keeps one, which is then escaped. An empty message
  // and a lone newline give the same record.
  EXPECT_EQ(out_, Line("level=INFO msg=\"Error writing proxy status: broken pipe\"") +
                      Line("level=INFO msg=\"two\\n\"") + Line("level=INFO msg=none") +
                      Line("level=INFO msg=\"\"") + Line("level=INFO msg=\"\""));
}

TEST_F(PlainLogTest, IgnoresAttributesOfDerivedLoggers) {
  base::SetDefaultLogger(CaptureLogger(out_).With({base::Str("k", "v")}).WithGroup("g"));
  base::PlainLog("m\n");
  // The attached k=v is written, while the open group leaves nothing because a plain record brings
  // no attributes of its own.
  EXPECT_EQ(out_, Line("level=INFO msg=m k=v"));
}

TEST(PlainFatalDeathTest, WritesRecordThenExitsWithOne) {
  // The statement runs in a child process, so neither the exit nor the replaced default logger
  // reaches the other tests. The pattern is matched against the child's stderr, which is why the
  // sink uses descriptor 2.
  EXPECT_EXIT(
      {
        base::SetDefaultLogger(
            base::NewTextLogger(base::FdSink(2), Level::kInfo, [] { return std::string("T"); }));
        base::PlainFatal("Error in net.Listen: address already in use\n");
      },
      ::testing::ExitedWithCode(1),
      "^time=T level=INFO msg=\"Error in net.Listen: address already in use\"\n$");
}

// ---- Sink ----

TEST(Log, FdSinkWritesWholeRecordsFromManyThreads) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  Logger l =
      base::NewTextLogger(base::FdSink(fds[1]), Level::kInfo, [] { return std::string("T"); });
  constexpr int kThreads = 4, kRecords = 50;
  std::string reader;
  // Reading has to run alongside the writers. A record is 338 bytes, so 200 of them make 67600,
  // more than the usual 64 KiB pipe buffer, and the writers could block for good. The loop ends
  // when read returns 0, once the write end is closed.
  std::thread drain([&] {
    char buf[4096];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0) reader.append(buf, static_cast<size_t>(n));
  });
  {
    std::vector<std::thread> writers;
    for (int t = 0; t < kThreads; ++t) {
      // The logger is shared by reference, but t is copied because the loop goes on changing it.
      writers.emplace_back([&l, t] {
        for (int i = 0; i < kRecords; ++i) {
          // Each thread pads with its own letter, so bytes from two records mixed in one line are
          // noticed.
          l.Info("record", {base::Int("t", t), base::Str("pad", std::string(300, 'a' + t))});
        }
      });
    }
    for (auto& w : writers) w.join();
  }
  // Must come after the writers finish and before the join below; with the write end still open,
  // the reader would never see end of file and the join would hang.
  close(fds[1]);
  drain.join();
  close(fds[0]);
  // The collected text has no lock, so it is read here only after the draining thread has been
  // joined.
  std::istringstream in(reader);
  std::string line;
  int lines = 0;
  while (std::getline(in, line)) {
    ++lines;
    const std::string prefix = "time=T level=INFO msg=record t=";
    // Stops at the first damaged line. It also ensures that the line is long enough for the substr
    // that follows.
    ASSERT_EQ(line.substr(0, prefix.size()), prefix) << line.substr(0, 80);
    const std::string rest = line.substr(prefix.size());
    ASSERT_FALSE(rest.empty());
    // Derives the expected letter from the thread number, so '2' gives 'c'. This relies on thread
    // numbers having a single digit.
    const char pad = static_cast<char>('a' + (rest[0] - '0'));
    EXPECT_EQ(rest, std::string(1, rest[0]) + " pad=" + std::string(300, pad))
        << line.substr(0, 80);
  }
  // Threads may interleave whole records in any order, so the total of 200 is checked and not the
  // sequence.
  EXPECT_EQ(lines, kThreads * kRecords);
}

}  // namespace
