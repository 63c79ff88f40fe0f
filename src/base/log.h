// The process logger: structured text records, one line each, written whole in one write.
//
//   time=2024-05-01T10:00:00.123+02:00 level=INFO msg="some text" key=value group.key=value
//
// A Logger is a cheap handle (copy it freely). Loggers derived with With()/WithGroup() share
// the root's sink, level and output lock.
#pragma once

#include "base/error.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace base {

enum class Level : int { kDebug = -4, kInfo = 0, kWarn = 4, kError = 8 };

// One attribute value. Strings, integers, booleans and errors render by the text rule; a dump
// is a record, list or map already turned into its text form ("{A:1 B:x}", "&{...}", "[a b]",
// "map[k:v]") and is then written by the text rule like any string. A later dump is one whose
// text is made only when a record is written: a derived logger that lives long (a tunnel's)
// holds what the text is made from, not the text.
class Value {
 public:
  enum class Kind { kString, kInt64, kUint64, kBool, kError, kDump, kDumpLater };
  using Render = std::function<std::string()>;

  static Value String(std::string s);
  static Value Int(int64_t v);
  static Value Uint(uint64_t v);
  static Value Bool(bool v);
  static Value Err(Error e);
  static Value Dump(std::string text);
  // |render| must give the same text every time.
  static Value DumpLater(Render render);

  Kind kind() const { return kind_; }
  // The text that the value renders from, before quoting.
  std::string Text() const;

 private:
  Kind kind_ = Kind::kString;
  std::string str_;
  int64_t i_ = 0;
  uint64_t u_ = 0;
  bool b_ = false;
  Error err_;
  std::shared_ptr<const Render> render_;
};

struct Attr {
  std::string key;
  Value value;
};

// Attribute constructors: Str("addr", a), Int("n", n), Uint("port", p), Bool("ok", b),
// Err("err", e), Dump("req", text), DumpLater("req", [req] { return DumpRequest(*req); }).
Attr Str(std::string key, std::string v);
Attr Int(std::string key, int64_t v);
Attr Uint(std::string key, uint64_t v);
Attr Bool(std::string key, bool v);
Attr Err(std::string key, Error e);
Attr Dump(std::string key, std::string text);
Attr DumpLater(std::string key, Value::Render render);

// Receives each whole formatted record, newline included, exactly once.
using Sink = std::function<void(std::string_view line)>;

class Logger {
 public:
  // A logger that writes nothing.
  Logger();

  // Derived loggers. Attributes given to With() are rendered now, under the groups open now,
  // and repeated on every later record of the derived logger before the record's own.
  Logger With(std::vector<Attr> attrs) const;
  Logger WithGroup(std::string name) const;

  bool Enabled(Level level) const;

  void Log(Level level, std::string_view msg, std::vector<Attr> attrs = {}) const;
  void Debug(std::string_view msg, std::vector<Attr> attrs = {}) const;
  void Info(std::string_view msg, std::vector<Attr> attrs = {}) const;
  void Warn(std::string_view msg, std::vector<Attr> attrs = {}) const;
  void Error(std::string_view msg, std::vector<Attr> attrs = {}) const;

  struct Handler;  // shared sink, level and lock
  struct State;    // rendered attributes and open groups

 private:
  friend Logger NewTextLogger(Sink, Level, std::function<std::string()>);
  friend void PlainLog(std::string_view msg);

  Logger(std::shared_ptr<Handler> h, std::shared_ptr<const State> s);
  std::shared_ptr<Handler> handler_;
  std::shared_ptr<const State> state_;
};

// A text logger writing to |sink| at minimum level |min|. |clock| gives the record time
// (tests fix it); by default the current local time.
Logger NewTextLogger(Sink sink, Level min, std::function<std::string()> clock = nullptr);

// A sink that writes each record to |fd| with a single write(2) call.
Sink FdSink(int fd);

// Formats a time as the record's time field: local time, RFC 3339, exactly three millisecond
// digits (cut, not rounded), "Z" or "+hh:mm"/"-hh:mm".
std::string FormatLogTime(int64_t unixNanos, long utcOffsetSeconds);

// The current local time as the record's time field.
std::string LocalNow();

// Writes |s| by the text rule: bare, or quoted with escapes when it must be.
void AppendLogText(std::string& out, std::string_view s);

// The process default logger (writes nothing until set). Set it at start-up, before other
// threads log.
void SetDefaultLogger(Logger logger);
const Logger& DefaultLogger();

// The plain logger: |msg| less one trailing newline becomes an INFO record of the default
// logger with no attributes.
void PlainLog(std::string_view msg);
// The plain logger's fatal path: the record, then the process ends with status 1 at once.
[[noreturn]] void PlainFatal(std::string_view msg);

}  // namespace base
