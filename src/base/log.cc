/*
 * Formats log records as single text lines and hands them to a sink. A logger pairs a shared
 * handler with a state that is not changed once built; deriving a logger copies the state, renders
 * the new attributes into it and keeps the handler. Logging checks the level, builds the whole
 * line without the lock, and takes the handler's lock only to pass the line on. The process
 * default logger lives in one static slot, which the plain functions write through without the
 * level check.
 */
#include "base/log.h"

#include "base/quote.h"
#include "base/unicode_print.h"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <ctime>
#include <mutex>

namespace base {

// ---- Values and attributes ----

Value Value::String(std::string s) {
  Value v;
  v.kind_ = Kind::kString;
  v.str_ = std::move(s);
  return v;
}

Value Value::Int(int64_t i) {
  Value v;
  v.kind_ = Kind::kInt64;
  v.i_ = i;
  return v;
}

Value Value::Uint(uint64_t u) {
  Value v;
  v.kind_ = Kind::kUint64;
  v.u_ = u;
  return v;
}

Value Value::Bool(bool b) {
  Value v;
  v.kind_ = Kind::kBool;
  v.b_ = b;
  return v;
}

Value Value::Err(Error e) {
  Value v;
  v.kind_ = Kind::kError;
  v.err_ = std::move(e);
  return v;
}

Value Value::Dump(std::string text) {
  Value v;
  v.kind_ = Kind::kDump;
  v.str_ = std::move(text);
  return v;
}

Value Value::DumpLater(Render render) {
  Value v;
  v.kind_ = Kind::kDumpLater;
  // Held through a shared pointer, so copies of the value share one callable and whatever it
  // captured.
  v.render_ = std::make_shared<const Render>(std::move(render));
  return v;
}

std::string Value::Text() const {
  switch (kind_) {
    case Kind::kString:
    case Kind::kDump:
      return str_;
    case Kind::kDumpLater:
      // Runs the callable on every call; nothing is cached.
      return (*render_)();
    case Kind::kInt64:
      return std::to_string(i_);
    case Kind::kUint64:
      return std::to_string(u_);
    case Kind::kBool:
      return b_ ? "true" : "false";
    case Kind::kError:
      // An absent error prints like a nil interface value.
      return err_ ? err_.Text() : "<nil>";
  }
  return str_;
}

Attr Str(std::string key, std::string v) { return {std::move(key), Value::String(std::move(v))}; }
Attr Int(std::string key, int64_t v) { return {std::move(key), Value::Int(v)}; }
Attr Uint(std::string key, uint64_t v) { return {std::move(key), Value::Uint(v)}; }
Attr Bool(std::string key, bool v) { return {std::move(key), Value::Bool(v)}; }
Attr Err(std::string key, Error e) { return {std::move(key), Value::Err(std::move(e))}; }
Attr Dump(std::string key, std::string text) {
  return {std::move(key), Value::Dump(std::move(text))};
}
Attr DumpLater(std::string key, Value::Render render) {
  return {std::move(key), Value::DumpLater(std::move(render))};
}

// ---- Text rule ----

namespace {

// Tells whether text could be misread if written bare. Empty text is quoted so that a key is
// always followed by something visible, and '=' or a space would blur where a pair ends. A
// backslash alone does not force quotes.
bool NeedsQuoting(std::string_view s) {
  if (s.empty()) return true;
  for (size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      if (b <= ' ' || b == '=' || b == '"' || b == 0x7F) return true;
      ++i;
      continue;
    }
    const DecodedRune d = DecodeRune(s.substr(i));
    // A well-formed U+FFFD is quoted too: it is the usual stand-in for undecodable bytes.
    if (d.rune == kInvalidRune || d.rune == 0xFFFD || !IsPrintableRune(d.rune)) return true;
    i += d.len;
  }
  return false;
}

// Names a level by the nearest named one at or below it, plus the distance: 2 gives "INFO+2".
// Below -4 there is no lower name, so -6 gives "DEBUG-2", the minus coming from the number itself.
std::string LevelName(Level level) {
  const int l = static_cast<int>(level);
  auto named = [](const char* name, int base, int l) {
    std::string s = name;
    if (l != base) s += (l > base ? "+" : "") + std::to_string(l - base);
    return s;
  };
  if (l < static_cast<int>(Level::kInfo)) return named("DEBUG", -4, l);
  if (l < static_cast<int>(Level::kWarn)) return named("INFO", 0, l);
  if (l < static_cast<int>(Level::kError)) return named("WARN", 4, l);
  return named("ERROR", 8, l);
}

}  // namespace

void AppendLogText(std::string& out, std::string_view s) {
  if (NeedsQuoting(s)) {
    AppendQuoted(out, s);
  } else {
    out.append(s);
  }
}

std::string FormatLogTime(int64_t unixNanos, long utcOffsetSeconds) {
  // Whole seconds and milliseconds of the local wall clock, rounded down also before 1970.
  int64_t secs = unixNanos / 1000000000;
  int64_t nanos = unixNanos % 1000000000;
  // Division truncates toward zero, so a negative remainder borrows one second: -1 ns becomes
  // second -1 with 999999999 ns, printed as 23:59:59.999.
  if (nanos < 0) nanos += 1000000000, secs -= 1;
  const int64_t local = secs + utcOffsetSeconds;
  int64_t days = local / 86400;
  int64_t rem = local % 86400;
  if (rem < 0) rem += 86400, days -= 1;

  // Civil date from days since 1970-01-01 (proleptic Gregorian).
  const int64_t z = days + 719468;
  // Here z counts days from 1 March of year 0, which puts the leap day at the end of a year. An
  // era is 400 years, or 146097 days, and the adjustment for negative z makes the division round
  // down.
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Months count from March as 0, and five of them in a row from March span 153 days. For
  // 1970-01-01, z is 719468, era 4, doe 135080, yoe 369 and doy 306, so mp is 10, which gives day
  // 1 and month 1.
  const int64_t mp = (5 * doy + 2) / 153;
  const int64_t day = doy - (153 * mp + 2) / 5 + 1;
  const int64_t month = mp < 10 ? mp + 3 : mp - 9;
  // January and February belong to the March-based year before, so they add one: 369 + 1600 + 1 =
  // 1970.
  const int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);

  std::string out =
      Sprintf("%04lld-%02lld-%02lldT%02lld:%02lld:%02lld.%03lld", static_cast<long long>(year),
              static_cast<long long>(month), static_cast<long long>(day),
              static_cast<long long>(rem / 3600), static_cast<long long>(rem / 60 % 60),
              static_cast<long long>(rem % 60), static_cast<long long>(nanos / 1000000));
  // The zone is written in whole minutes, so an offset under a minute prints as "Z". The sign is
  // written before the value is negated: -12600 seconds gives "-03:30".
  long offMin = utcOffsetSeconds / 60;
  if (offMin == 0) return out + "Z";
  out += offMin < 0 ? '-' : '+';
  if (offMin < 0) offMin = -offMin;
  out += Sprintf("%02ld:%02ld", offMin / 60, offMin % 60);
  return out;
}

// ---- Logger ----

struct Logger::Handler {
  Sink sink;
  Level min;
  // Empty means the current local time. Its text goes into the record unquoted.
  std::function<std::string()> clock;
  std::mutex mu;  // one record written at a time
};

struct Logger::State {
  // Attached attributes, rendered, each preceded by one space; null when none. Shared by the
  // loggers that only open a group on top.
  std::shared_ptr<const std::string> attrs;
  // Attached later dumps, each written where |at| (an offset into attrs) says, under the groups
  // open when it was attached.
  struct Later {
    // Entries are appended while attrs grows, so these offsets never decrease; Emit relies on that
    // order.
    size_t at;
    std::string key;  // with its groups
    Value value;
  };
  std::vector<Later> later;
  std::string prefix;  // open groups, each followed by "."
};

std::string LocalNow() {
  const auto now = std::chrono::system_clock::now();
  const int64_t nanos =
      std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
  std::time_t secs = static_cast<std::time_t>(nanos / 1000000000);
  std::tm tm{};
  // Only the zone offset in force at that moment is used from tm; FormatLogTime works out the date
  // itself.
  localtime_r(&secs, &tm);
  return FormatLogTime(nanos, tm.tm_gmtoff);
}

namespace {

// " key=value", the key under |prefix|.
void AppendAttr(std::string& out, std::string_view prefix, std::string_view key,
                const Value& value) {
  out += ' ';
  if (prefix.empty()) {
    AppendLogText(out, key);
  } else {
    // Prefix and key are joined before the text rule is applied, so quotes, when needed, enclose
    // the full name.
    AppendLogText(out, std::string(prefix) + std::string(key));
  }
  out += '=';
  switch (value.kind()) {
    case Value::Kind::kInt64:
    case Value::Kind::kUint64:
    case Value::Kind::kBool:
      out += value.Text();
      break;
    default:
      AppendLogText(out, value.Text());
  }
}

void AppendAttr(std::string& out, const std::string& prefix, const Attr& a) {
  AppendAttr(out, prefix, a.key, a.value);
}

// Builds and writes one record; the caller has checked the level.
void Emit(Logger::Handler& h, const Logger::State& s, Level level, std::string_view msg,
          const std::vector<Attr>& attrs) {
  std::string line;
  line.reserve(128 + (s.attrs ? s.attrs->size() : 0));
  line += "time=";
  line += h.clock ? h.clock() : LocalNow();
  line += " level=";
  line += LevelName(level);
  line += " msg=";
  AppendLogText(line, msg);
  if (s.attrs) {
    // Weaves the later dumps back into the rendered text. With a=1, a later dump d and b=2
    // attached, attrs is " a=1 b=2" and d has offset 4, so d lands between the two.
    size_t done = 0;
    for (const Logger::State::Later& l : s.later) {
      line.append(*s.attrs, done, l.at - done);
      done = l.at;
      // The prefix is empty because the stored key already carries its groups.
      AppendAttr(line, {}, l.key, l.value);
    }
    line.append(*s.attrs, done);
  }
  for (const Attr& a : attrs) AppendAttr(line, s.prefix, a);
  line += '\n';
  // Taken only now, so a slow render does not hold up other threads, and a render may itself log.
  // The sink must not log through the same handler, as this mutex is not recursive.
  std::lock_guard<std::mutex> lock(h.mu);
  h.sink(line);
}

}  // namespace

Logger::Logger() = default;

Logger::Logger(std::shared_ptr<Handler> h, std::shared_ptr<const State> s)
    : handler_(std::move(h)), state_(std::move(s)) {}

Logger Logger::With(std::vector<Attr> attrs) const {
  if (!handler_ || attrs.empty()) return *this;
  // The copy brings along the open groups and earlier later dumps, leaving the parent logger
  // untouched.
  auto s = std::make_shared<State>(*state_);
  std::string rendered = state_->attrs ? *state_->attrs : std::string();
  for (const Attr& a : attrs) {
    if (a.value.kind() == Value::Kind::kDumpLater) {
      s->later.push_back({rendered.size(), s->prefix + a.key, a.value});
    } else {
      AppendAttr(rendered, s->prefix, a);
    }
  }
  rendered.shrink_to_fit();  // held as long as the logger, e.g. for a whole tunnel
  // Set even when the text is empty, since Emit looks at later dumps only if attrs is present.
  s->attrs = std::make_shared<const std::string>(std::move(rendered));
  return Logger(handler_, std::move(s));
}

Logger Logger::WithGroup(std::string name) const {
  if (!handler_ || name.empty()) return *this;
  auto s = std::make_shared<State>(*state_);
  // Affects only attributes added from here on; those already rendered keep their names.
  s->prefix += name;
  s->prefix += '.';
  return Logger(handler_, std::move(s));
}

bool Logger::Enabled(Level level) const {
  return handler_ && static_cast<int>(level) >= static_cast<int>(handler_->min);
}

void Logger::Log(Level level, std::string_view msg, std::vector<Attr> attrs) const {
  // A dropped record costs no rendering, but its attributes were already built by the caller,
  // which is where a later dump helps.
  if (!Enabled(level)) return;
  Emit(*handler_, *state_, level, msg, attrs);
}

void Logger::Debug(std::string_view msg, std::vector<Attr> attrs) const {
  Log(Level::kDebug, msg, std::move(attrs));
}
void Logger::Info(std::string_view msg, std::vector<Attr> attrs) const {
  Log(Level::kInfo, msg, std::move(attrs));
}
void Logger::Warn(std::string_view msg, std::vector<Attr> attrs) const {
  Log(Level::kWarn, msg, std::move(attrs));
}
void Logger::Error(std::string_view msg, std::vector<Attr> attrs) const {
  Log(Level::kError, msg, std::move(attrs));
}

Logger NewTextLogger(Sink sink, Level min, std::function<std::string()> clock) {
  auto h = std::make_shared<Logger::Handler>();
  h->sink = std::move(sink);
  h->min = min;
  h->clock = std::move(clock);
  // A logger with a handler must also have a state, because the other methods dereference it after
  // testing the handler alone.
  return Logger(std::move(h), std::make_shared<const Logger::State>());
}

// The descriptor is captured by value and not closed here, so it has to stay open as long as the
// sink is in use.
Sink FdSink(int fd) {
  return [fd](std::string_view line) {
    // One write per record; a short write (a full pipe) is finished by further writes.
    while (!line.empty()) {
      const ssize_t n = ::write(fd, line.data(), line.size());
      if (n < 0) {
        // An interrupted write is retried; on another error the rest of the record is dropped
        // without a report.
        if (errno == EINTR) continue;
        return;
      }
      line.remove_prefix(static_cast<size_t>(n));
    }
  };
}

// ---- Default and plain logger ----

namespace {
Logger& DefaultSlot() {
  // Built on first use, so logging from another file's static initializers finds a valid, silent
  // logger.
  static Logger logger;
  return logger;
}
}  // namespace

void SetDefaultLogger(Logger logger) { DefaultSlot() = std::move(logger); }

const Logger& DefaultLogger() { return DefaultSlot(); }

void PlainLog(std::string_view msg) {
  // A newline left in place would make the text rule quote and escape the message.
  if (!msg.empty() && msg.back() == '\n') msg.remove_suffix(1);
  const Logger& l = DefaultLogger();
  // Plain messages are written whatever the threshold.
  if (l.handler_) Emit(*l.handler_, *l.state_, Level::kInfo, msg, {});
}

void PlainFatal(std::string_view msg) {
  PlainLog(msg);
  // Skips exit handlers, static destructors and stdio flushing, so a sink that buffers would lose
  // the record.
  _exit(1);
}

}  // namespace base
