/*
 * Checks the proxy's command line from raw arguments to option values, and the general flag parser
 * beneath it. Tables of cases feed argument lists through Parse(), which returns the parser's
 * verdict together with freshly filled options, so these cases share no state. Some cases must end
 * in an exit status and an exact text, others in values and the index of the first argument left
 * unread. Further tables call the bool and int parsers directly. The scrubbing tests parse first
 * and then overwrite secrets in the argument buffer, because scrubbing works from the parse
 * result. The last table applies the checks for required and conflicting options to arguments that
 * have already parsed.
 */
#include "proxy/options.h"
#include "base/flags.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

namespace {

// The options stand in name order, whatever order they are registered in. A default is shown when
// it is not the zero value: -listenPort ends with (default 32190), while -listenMetricsPort, whose
// default is 0, has no such note. The error cases reuse this text through Err(), so a change to an
// option's help shows up there as well.
const char kUsage[] =
    "Usage of ./relay-proxy:\n"
    "  -accessLog string\n"
    "    \tFile to append a line to for each finished tunnel or forwarded request (- for "
    "standard output)\n"
    "  -auth string\n"
    "    \tAuthentication for proxy access, in format username:password\n"
    "  -authFile string\n"
    "    \tFile whose first line is the proxy access authentication, in format "
    "username:password\n"
    "  -certDataFile string\n"
    "    \tFile containing cert data for TLS cert pinning\n"
    "  -drainTime int\n"
    "    \tSeconds that open tunnels may go on after SIGTERM before they are cut (0: at once) "
    "(default 10)\n"
    "  -insecure\n"
    "    \tIgnore check of Relay server certificate?\n"
    "  -listenMetricsPort int\n"
    "    \tPort to listen on for Prometheus metrics requests (0: no metrics endpoint)\n"
    "  -listenPort int\n"
    "    \tPort to listen on for HTTP CONNECT requests (default 32190)\n"
    "  -listenStatusPort int\n"
    "    \tPort to listen on for proxy status requests (default 32323)\n"
    "  -ombrixRelay string\n"
    "    \tOmbrix Relay server to connect to\n"
    "  -ombrixRelayPort int\n"
    "    \tOmbrix Relay server port to connect to (default 443)\n"
    "  -token string\n"
    "    \tOmbrix Relay authentication token\n"
    "  -tokenFile string\n"
    "    \tFile whose first line is the Ombrix Relay authentication token\n"
    "  -verbose\n"
    "    \tWhether to log at DEBUG level\n";

// Parses |args| (after the program name "./relay-proxy") into fresh options.
struct Parsed {
  // Says whether the process should exit, with which status and text, and where parsing stopped.
  base::FlagParseResult result;
  proxy::Options opts;
};
// The argv pointers refer to the strings in |args|, which outlive the call to ParseOptions. The
// program name takes index 0, so the first real argument has index 1 and firstUnparsed counts from
// there.
Parsed Parse(const std::vector<std::string>& args) {
  std::vector<const char*> argv = {"./relay-proxy"};
  for (const auto& a : args) argv.push_back(a.c_str());
  Parsed p;
  p.result = proxy::ParseOptions(static_cast<int>(argv.size()), argv.data(), p.opts);
  return p;
}

// The text a bad argument must produce: the message on a line of its own, then the full usage.
std::string Err(const std::string& line) { return line + "\n" + kUsage; }

// The first line of the usage carries the program name exactly as argv[0] has it, including the
// "./".
TEST(Options, UsageTextByteForByte) {
  const char* argv[] = {"./relay-proxy"};
  EXPECT_EQ(proxy::OptionsUsage(1, argv), kUsage);
}

// ---- Arguments that end the process ----

struct ExitCase {
  const char* name;
  std::vector<std::string> args;
  // 0 when help was asked for, 2 when an argument was bad.
  int status;
  std::string stderrText;
};

class OptionsExitTest : public ::testing::TestWithParam<ExitCase> {};

// ParseOptions does not end the process itself; it reports the exit in its result, which is what
// lets these cases run inside the test process.
TEST_P(OptionsExitTest, PrintsAndExits) {
  const ExitCase& c = GetParam();
  Parsed p = Parse(c.args);
  EXPECT_TRUE(p.result.exit);
  EXPECT_EQ(p.result.status, c.status);
  EXPECT_EQ(p.result.stderrText, c.stderrText);
}

// Messages name the option with one dash even when two were typed: --nope=1 is reported as -nope.
// Help wins over its value, so -help=false still prints the usage with status 0. An int option
// takes the next argument even if it starts with a dash, which makes "-x" a parse error and not a
// missing argument. In the quoted value the lone byte ff is escaped, while c3 a9, a valid UTF-8
// pair, is kept as it is.
INSTANTIATE_TEST_SUITE_P(
    Options, OptionsExitTest,
    ::testing::Values(
        ExitCase{"H", {"-h"}, 0, kUsage}, ExitCase{"Help", {"-help"}, 0, kUsage},
        ExitCase{"DashDashH", {"--h"}, 0, kUsage},
        ExitCase{"DashDashHelp", {"--help", "-token", "t"}, 0, kUsage},
        ExitCase{"HelpWithValue", {"-help=false"}, 0, kUsage},
        ExitCase{"HelpAfterOptions", {"-token=t", "-h"}, 0, kUsage},
        ExitCase{"ThreeDashes", {"---token=x"}, 2, Err("bad flag syntax: ---token=x")},
        ExitCase{"DashEquals", {"-=x"}, 2, Err("bad flag syntax: -=x")},
        ExitCase{"DashDashEquals", {"--=x"}, 2, Err("bad flag syntax: --=x")},
        ExitCase{"NotDefined", {"-nope"}, 2, Err("flag provided but not defined: -nope")},
        ExitCase{
            "NotDefinedWithValue", {"--nope=1"}, 2, Err("flag provided but not defined: -nope")},
        ExitCase{"NamesAreCaseSensitive",
                 {"-Token", "t"},
                 2,
                 Err("flag provided but not defined: -Token")},
        ExitCase{"ErrorStopsAtFirstBadOption",
                 {"-nope", "-other"},
                 2,
                 Err("flag provided but not defined: -nope")},
        ExitCase{"StringNeedsArgument", {"-token"}, 2, Err("flag needs an argument: -token")},
        ExitCase{
            "IntNeedsArgument", {"--listenPort"}, 2, Err("flag needs an argument: -listenPort")},
        ExitCase{"IntParseError",
                 {"-listenPort=abc"},
                 2,
                 Err("invalid value \"abc\" for flag -listenPort: parse error")},
        ExitCase{"IntEmpty",
                 {"-listenPort="},
                 2,
                 Err("invalid value \"\" for flag -listenPort: parse error")},
        ExitCase{"IntFromNextArg",
                 {"--ombrixRelayPort", "-x"},
                 2,
                 Err("invalid value \"-x\" for flag -ombrixRelayPort: parse error")},
        ExitCase{"IntOutOfRange",
                 {"-listenPort", "9223372036854775808"},
                 2,
                 Err("invalid value \"9223372036854775808\" for flag -listenPort: value out of "
                     "range")},
        ExitCase{"IntValueQuotedWithEscapes",
                 {"-listenStatusPort=a\"b\\c\td\xff\xc3\xa9"},
                 2,
                 Err("invalid value \"a\\\"b\\\\c\\td\\xff\xc3\xa9\" for flag "
                     "-listenStatusPort: parse error")},
        ExitCase{"BoolParseError",
                 {"-insecure=yes"},
                 2,
                 Err("invalid boolean value \"yes\" for -insecure: parse error")},
        ExitCase{"BoolEmpty",
                 {"--verbose="},
                 2,
                 Err("invalid boolean value \"\" for -verbose: parse error")}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- Arguments that parse ----

struct ValueCase {
  const char* name;
  std::vector<std::string> args;
  // The complete expected options, defaults included, so a case also fails if parsing changes a
  // compared option that it should have left alone.
  proxy::Options want;
  size_t firstUnparsed;  // argv index
};

// Starts from default options and applies the changes of one case. The parameter is a plain
// function pointer, so the lambdas passed in cannot capture anything.
proxy::Options With(void (*set)(proxy::Options&)) {
  proxy::Options o;
  set(o);
  return o;
}

class OptionsValueTest : public ::testing::TestWithParam<ValueCase> {};

TEST_P(OptionsValueTest, Values) {
  const ValueCase& c = GetParam();
  Parsed p = Parse(c.args);
  // Stops here when parsing failed, and prints the parser's text, since comparing values would
  // then say nothing useful.
  ASSERT_FALSE(p.result.exit) << p.result.stderrText;
  const proxy::Options& w = c.want;
  const proxy::Options& g = p.opts;
  // The members are compared one at a time, so a failure names the option that differs. A member
  // takes part once it has a line here.
  EXPECT_EQ(g.listenPort, w.listenPort);
  EXPECT_EQ(g.listenStatusPort, w.listenStatusPort);
  EXPECT_EQ(g.auth, w.auth);
  EXPECT_EQ(g.ombrixRelay, w.ombrixRelay);
  EXPECT_EQ(g.ombrixRelayPort, w.ombrixRelayPort);
  EXPECT_EQ(g.token, w.token);
  EXPECT_EQ(g.insecure, w.insecure);
  EXPECT_EQ(g.certDataFile, w.certDataFile);
  EXPECT_EQ(g.verbose, w.verbose);
  EXPECT_EQ(g.tokenFile, w.tokenFile);
  EXPECT_EQ(g.authFile, w.authFile);
  EXPECT_EQ(g.drainTime, w.drainTime);
  EXPECT_EQ(p.result.firstUnparsed, c.firstUnparsed);
}

// The last number is the argv index where parsing stopped. AllForms has 12 arguments after the
// program name, so a full read gives 13. A lone "-" or a plain word is not consumed: with
// "-verbose", "-" the index stays at 2. A "--" is consumed, which gives 3. A bool takes a value
// only when it is attached, so in "-insecure", "false" the word "false" ends the parsing and the
// later -token is never read.
INSTANTIATE_TEST_SUITE_P(
    Options, OptionsValueTest,
    ::testing::Values(
        ValueCase{"NoArguments", {}, proxy::Options{}, 1},
        ValueCase{"AllForms",
                  {"-token=t", "--ombrixRelay", "relay.example", "-auth", "u:p", "--insecure",
                   "-verbose=true", "-certDataFile=/tmp/c.pem", "--listenPort=0",
                   "-listenStatusPort", "1", "-ombrixRelayPort=70000"},
                  With([](proxy::Options& o) {
                    o.token = "t", o.ombrixRelay = "relay.example", o.auth = "u:p";
                    o.insecure = true, o.verbose = true, o.certDataFile = "/tmp/c.pem";
                    // Parsing does not limit ports to the valid range: 0 and 70000 are stored as
                    // given, and the NegativePort case keeps -1.
                    o.listenPort = 0, o.listenStatusPort = 1, o.ombrixRelayPort = 70000;
                  }),
                  13},
        ValueCase{"SecretFiles",
                  {"-tokenFile", "/etc/relay-proxy/token", "--authFile=/etc/relay-proxy/auth",
                   "-drainTime", "0"},
                  With([](proxy::Options& o) {
                    o.tokenFile = "/etc/relay-proxy/token", o.authFile = "/etc/relay-proxy/auth";
                    // Zero differs from the default of 10, so this shows that an explicit 0 is
                    // stored and not taken for an absent value.
                    o.drainTime = 0;
                  }),
                  6},
        ValueCase{"NextArgTakenEvenWithDash",
                  {"-token", "-verbose", "-auth", "--"},
                  With([](proxy::Options& o) { o.token = "-verbose", o.auth = "--"; }),
                  5},
        ValueCase{"EmptyAndSpaceValues",
                  {"-token=", "-ombrixRelay", " "},
                  With([](proxy::Options& o) { o.ombrixRelay = " "; }),
                  4},
        ValueCase{"ValueKeepsLaterEquals",
                  {"-auth=a=b:c=d"},
                  With([](proxy::Options& o) { o.auth = "a=b:c=d"; }),
                  2},
        ValueCase{"LastWins",
                  {"-token", "a", "-token=b", "-insecure", "-insecure=F"},
                  With([](proxy::Options& o) { o.token = "b"; }),
                  6},
        ValueCase{"StopsAtNonDash",
                  {"-token=t", "relay", "-ombrixRelay=r"},
                  With([](proxy::Options& o) { o.token = "t"; }),
                  2},
        ValueCase{"BoolDoesNotTakeNextArg",
                  {"-insecure", "false", "-token", "t"},
                  With([](proxy::Options& o) { o.insecure = true; }),
                  2},
        ValueCase{"StopsAtLoneDash",
                  {"-verbose", "-", "-token=t"},
                  With([](proxy::Options& o) { o.verbose = true; }),
                  2},
        ValueCase{"DoubleDashConsumed",
                  {"-verbose", "--", "-token=t"},
                  With([](proxy::Options& o) { o.verbose = true; }),
                  3},
        ValueCase{"HexPort",
                  {"-listenPort", "0x7dbe"},
                  With([](proxy::Options& o) { o.listenPort = 32190; }),
                  3},
        ValueCase{"NegativePort",
                  {"-ombrixRelayPort=-1"},
                  With([](proxy::Options& o) { o.ombrixRelayPort = -1; }),
                  2}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- Bool values ----

struct BoolCase {
  const char* text;
  bool want;
};

class FlagBoolTest : public ::testing::TestWithParam<BoolCase> {};

// The value has to be attached with "=", because a bool option does not read the next argument.
// False is also the default of insecure, so for the false spellings it is the check on exit that
// shows the text was accepted.
TEST_P(FlagBoolTest, AttachedValue) {
  Parsed p = Parse({"-verbose", std::string("-insecure=") + GetParam().text});
  ASSERT_FALSE(p.result.exit) << p.result.stderrText;
  EXPECT_EQ(p.opts.insecure, GetParam().want);
}

// Accepted are the digit, the single letter in either case, and the word in lower case, in upper
// case or capitalised.
INSTANTIATE_TEST_SUITE_P(Options, FlagBoolTest,
                         ::testing::Values(BoolCase{"1", true}, BoolCase{"t", true},
                                           BoolCase{"T", true}, BoolCase{"TRUE", true},
                                           BoolCase{"true", true}, BoolCase{"True", true},
                                           BoolCase{"0", false}, BoolCase{"f", false},
                                           BoolCase{"F", false}, BoolCase{"FALSE", false},
                                           BoolCase{"false", false}, BoolCase{"False", false}));

// Mixed case such as "tRUE", a mere prefix such as "tr" and a leading space are all refused, so
// the text must match a whole spelling exactly.
TEST(Options, BoolRejectsOtherSpellings) {
  for (const char* text : {"tRUE", "yes", "on", "2", "tr", " true"}) {
    bool v = false;
    EXPECT_FALSE(base::ParseFlagBool(text, &v)) << text;
  }
}

// ---- Int values ----

struct IntCase {
  const char* text;
  // Not looked at when |error| is set.
  int64_t want;
  const char* error;  // nullptr when the text parses
};

class FlagIntTest : public ::testing::TestWithParam<IntCase> {};

TEST_P(FlagIntTest, Parses) {
  const IntCase& c = GetParam();
  // No case expects 12345, so a parser that reports success without storing a value fails the
  // comparison.
  int64_t v = 12345;
  std::string error;
  const bool ok = base::ParseFlagInt(c.text, &v, &error);
  if (c.error == nullptr) {
    ASSERT_TRUE(ok) << error;
    EXPECT_EQ(v, c.want);
  } else {
    EXPECT_FALSE(ok);
    EXPECT_EQ(error, c.error);
  }
}

// The same wording ends the messages for bad int options in the exit cases above.
constexpr const char* kSyntax = "parse error";
constexpr const char* kRange = "value out of range";

// The prefix picks the base, and a bare leading zero means octal: "017" is 1*8 + 7 = 15, and "08"
// fails because 8 is no octal digit. An underscore may stand between digits or right after the
// prefix, as in "0x_7d_be", but not doubled, at the start or at the end. The negative range
// reaches one further than the positive, so 9223372036854775808 is out of range while the same
// digits with a minus sign give INT64_MIN.
INSTANTIATE_TEST_SUITE_P(
    Options, FlagIntTest,
    ::testing::Values(
        IntCase{"0", 0, nullptr}, IntCase{"32190", 32190, nullptr}, IntCase{"+5", 5, nullptr},
        IntCase{"-5", -5, nullptr}, IntCase{"0x7dbe", 32190, nullptr},
        IntCase{"0X7DBE", 32190, nullptr}, IntCase{"0o17", 15, nullptr},
        IntCase{"0O17", 15, nullptr}, IntCase{"017", 15, nullptr}, IntCase{"00", 0, nullptr},
        IntCase{"0b101", 5, nullptr}, IntCase{"0B101", 5, nullptr}, IntCase{"-0x10", -16, nullptr},
        IntCase{"1_000", 1000, nullptr}, IntCase{"0x_7d_be", 32190, nullptr},
        IntCase{"0_17", 15, nullptr}, IntCase{"9223372036854775807", INT64_MAX, nullptr},
        IntCase{"-9223372036854775808", INT64_MIN, nullptr},
        IntCase{"-0x8000000000000000", INT64_MIN, nullptr}, IntCase{"", 0, kSyntax},
        IntCase{"-", 0, kSyntax}, IntCase{"+", 0, kSyntax}, IntCase{"++1", 0, kSyntax},
        IntCase{" 1", 0, kSyntax}, IntCase{"1 ", 0, kSyntax}, IntCase{"abc", 0, kSyntax},
        IntCase{"1e3", 0, kSyntax}, IntCase{"08", 0, kSyntax}, IntCase{"0b2", 0, kSyntax},
        IntCase{"0x", 0, kSyntax}, IntCase{"0x1g", 0, kSyntax}, IntCase{"1__0", 0, kSyntax},
        IntCase{"_1", 0, kSyntax}, IntCase{"1_", 0, kSyntax}, IntCase{"0x_", 0, kSyntax},
        IntCase{"0_x1", 0, kSyntax}, IntCase{"9223372036854775808", 0, kRange},
        IntCase{"-9223372036854775809", 0, kRange}, IntCase{"0x10000000000000000", 0, kRange},
        IntCase{"18446744073709551616", 0, kRange},
        // Digits are read in order: an overflow found before a bad character is reported.
        IntCase{"99999999999999999999x", 0, kRange},
        IntCase{"9x999999999999999999999", 0, kSyntax}));

// ---- A general option set's usage text ----

TEST(FlagSet, UsageForOtherKindsOfOptions) {
  // The options are registered as v, on, n, s but listed as n, on, s, v. The variables start with
  // values other than the defaults of "on" and "s", so that the checks before Usage() can see a
  // change.
  bool v = false, on = false;
  int64_t n = 0;
  std::string s;
  base::FlagSet fs("prog");
  fs.Bool("v", &v, false, "short bool");
  fs.Bool("on", &on, true, "two\nlines");
  fs.Int("n", &n, 0, "zero default");
  fs.String("s", &s, "x y", "quoted default");
  // Registering an option already stores its default in the variable; nothing has been parsed at
  // this point.
  EXPECT_TRUE(on);
  EXPECT_EQ(s, "x y");
  // A one-letter bool has its help on the same line after a tab; the others start a new line. A
  // line break inside the help is followed by the same indent. Defaults of 0 and false are left
  // out, and a string default is quoted.
  EXPECT_EQ(fs.Usage(),
            "Usage of prog:\n"
            "  -n int\n"
            "    \tzero default\n"
            "  -on\n"
            "    \ttwo\n"
            "    \tlines (default true)\n"
            "  -s string\n"
            "    \tquoted default (default \"x y\")\n"
            "  -v\tshort bool\n");
}

// ---- Hiding secrets from the process list ----

// An argument vector laid out like the kernel's: one buffer, arguments separated by NULs.
struct ArgvBuffer {
  // Fills the buffer first and notes offsets, not pointers, because appending can move the
  // string's storage. For "p" and "-token=t" the offsets are 0 and 2, the NUL after "p" being at
  // 1.
  explicit ArgvBuffer(const std::vector<std::string>& args) {
    for (const auto& a : args) {
      starts.push_back(buf.size());
      buf += a;
      buf += '\0';
    }
    // The buffer has its final size by now, so these pointers stay valid as long as it is not
    // resized.
    for (size_t s : starts) argv.push_back(buf.data() + s);
    // argv[argc] is a null pointer, as in a real argument vector; argc() does not count it.
    argv.push_back(nullptr);
  }
  int argc() const { return static_cast<int>(starts.size()); }
  std::string buf;
  std::vector<size_t> starts;
  // Points into buf. A copy of this struct would still point into the original's buffer, so use it
  // in place.
  std::vector<char*> argv;
};

struct ScrubCase {
  const char* name;
  std::vector<std::string> args;   // including the program name
  std::vector<std::string> after;  // argv after scrubbing
  // What the options must hold after scrubbing. It is the real value, which shows that the options
  // do not depend on the overwritten bytes.
  std::string token;
  std::string auth;
};

class ScrubTest : public ::testing::TestWithParam<ScrubCase> {};

// Scrubbing comes after parsing and gets the parse result, and the options are checked last, once
// the argument bytes have been overwritten.
TEST_P(ScrubTest, OverwritesOnlySecretValues) {
  const ScrubCase& c = GetParam();
  ArgvBuffer a(c.args);
  proxy::Options o;
  const base::FlagParseResult r = proxy::ParseOptions(a.argc(), a.argv.data(), o);
  ASSERT_FALSE(r.exit) << r.stderrText;
  proxy::ScrubSecretArgs(a.argc(), a.argv.data(), r);
  // Compares all bytes including the NULs, so a secret must be replaced by exactly as many x
  // characters: "s3cret" becomes six of them. Neighbouring arguments must not change.
  EXPECT_EQ(a.buf, ArgvBuffer(c.after).buf);
  EXPECT_EQ(o.token, c.token);
  EXPECT_EQ(o.auth, c.auth);
}

// Every value given for a secret is hidden, also one that a later option replaces: "aa" is
// overwritten although "bbb" is the token in force. Which text is secret depends on how it was
// parsed: in "-token", "-auth" the second word is the token's value and is overwritten, whereas
// "-token=later" after "--" was never parsed and stays. Paths of secret files are not secrets and
// stay readable.
INSTANTIATE_TEST_SUITE_P(
    Options, ScrubTest,
    ::testing::Values(
        ScrubCase{"AttachedAndSeparate",
                  {"p", "-token=s3cret", "-ombrixRelay", "relay", "--auth", "user:pw"},
                  {"p", "-token=xxxxxx", "-ombrixRelay", "relay", "--auth", "xxxxxxx"},
                  "s3cret",
                  "user:pw"},
        ScrubCase{"EveryOccurrence",
                  {"p", "-token", "aa", "--token=bbb", "-auth=u:p=q"},
                  {"p", "-token", "xx", "--token=xxx", "-auth=xxxxx"},
                  "bbb",
                  "u:p=q"},
        ScrubCase{"OtherStringsKept",
                  {"p", "-certDataFile", "token", "-ombrixRelay=auth", "-token", "-auth"},
                  {"p", "-certDataFile", "token", "-ombrixRelay=auth", "-token", "xxxxx"},
                  "-auth",
                  ""},
        ScrubCase{"FilePathsKept",
                  {"p", "-tokenFile", "/etc/relay-proxy/token", "-authFile=/run/auth"},
                  {"p", "-tokenFile", "/etc/relay-proxy/token", "-authFile=/run/auth"},
                  "",
                  ""},
        ScrubCase{"EmptyValueAndUnparsedArgs",
                  {"p", "-token=", "--", "-token=later"},
                  {"p", "-token=", "--", "-token=later"},
                  "",
                  ""}),
    [](const auto& info) { return std::string(info.param.name); });

// Without an Options argument, ParseOptions fills the object that proxy::options() returns. The
// values stay set after this test. The single space shows that values are not trimmed.
TEST(Options, ProcessWideOptions) {
  const char* argv[] = {"relay-proxy", "-token=t", "-ombrixRelay= "};
  const base::FlagParseResult r = proxy::ParseOptions(3, argv);
  ASSERT_FALSE(r.exit);
  EXPECT_EQ(proxy::options().token, "t");
  EXPECT_EQ(proxy::options().ombrixRelay, " ");
}

// ---- Which options are needed, and which exclude each other ----

struct CompletenessCase {
  const char* name;
  std::vector<std::string> args;
  bool complete;         // HasRelayAndToken
  std::string conflict;  // SecretOptionConflict
};

// Gives the case name in failure output in place of a dump of the struct.
void PrintTo(const CompletenessCase& c, std::ostream* os) { *os << c.name; }

class OptionsCompletenessTest : public ::testing::TestWithParam<CompletenessCase> {};

// Conflicting options still parse without an error; finding them is left to these two checks,
// which are independent of each other. A case can therefore be complete and in conflict at once,
// as TokenBothWays is.
TEST_P(OptionsCompletenessTest, RequiredAndConflicting) {
  const CompletenessCase& c = GetParam();
  Parsed p = Parse(c.args);
  ASSERT_FALSE(p.result.exit) << p.result.stderrText;
  EXPECT_EQ(proxy::HasRelayAndToken(p.opts), c.complete);
  EXPECT_EQ(proxy::SecretOptionConflict(p.opts), c.conflict);
}

const char kTokenConflict[] = "-token and -tokenFile cannot both be given";
const char kAuthConflict[] = "-auth and -authFile cannot both be given";

// An option with an empty value counts as not given, both for completeness and for conflicts, so
// "-token=" beside "-tokenFile=/t" is no conflict. A relay of one space does count as given. When
// both pairs conflict, the token's is reported even though the auth options come first on the
// command line, so the order of the arguments does not decide.
INSTANTIATE_TEST_SUITE_P(
    Options, OptionsCompletenessTest,
    ::testing::Values(
        CompletenessCase{"TokenAndRelay", {"-token=t", "-ombrixRelay=r"}, true, ""},
        CompletenessCase{"SpaceRelayCounts", {"-token=t", "-ombrixRelay= "}, true, ""},
        CompletenessCase{"TokenOnly", {"-token=t"}, false, ""},
        CompletenessCase{"RelayOnly", {"-ombrixRelay=r"}, false, ""},
        CompletenessCase{"EmptyToken", {"-token=", "-ombrixRelay=r"}, false, ""},
        CompletenessCase{"TokenFileCountsAsToken", {"-tokenFile=/t", "-ombrixRelay=r"}, true, ""},
        CompletenessCase{"TokenFileWithoutRelay", {"-tokenFile=/t"}, false, ""},
        CompletenessCase{"EmptyTokenFile", {"-tokenFile=", "-ombrixRelay=r"}, false, ""},
        CompletenessCase{"AuthFileAlone", {"-token=t", "-ombrixRelay=r", "-authFile=/a"}, true, ""},
        CompletenessCase{
            "TokenBothWays", {"-token=t", "-tokenFile=/t", "-ombrixRelay=r"}, true, kTokenConflict},
        CompletenessCase{
            "AuthBothWays", {"-token=t", "-auth=u:p", "-authFile=/a"}, false, kAuthConflict},
        CompletenessCase{"BothConflictsTokenFirst",
                         {"-auth=u:p", "-authFile=/a", "-token=t", "-tokenFile=/t"},
                         false,
                         kTokenConflict},
        CompletenessCase{"EmptyValueIsNotGiven",
                         {"-token=", "-tokenFile=/t", "-auth=", "-authFile=/a"},
                         false,
                         ""}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
