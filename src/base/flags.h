// A small command-line option parser.
//
// Options are written "-name" or "--name". Int and string options take "-name=value" or
// "-name value" (the next argument is the value even when it starts with a dash); bool options
// take "-name" (true) or "-name=value". Parsing stops at the first argument that does not start
// with a dash, at a lone "-", and after "--" (which is consumed). The last value given wins.
//
// Parsing never prints and never exits: it returns what the caller must do.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace base {

// Where one consumed option value sits in the argument list given to Parse().
struct FlagValueSpan {
  std::string name;  // the option's defined name
  size_t arg;        // index into the argument list
  size_t offset;     // byte offset of the value inside that argument
  size_t length;     // length of the value in bytes
};

struct FlagParseResult {
  // True when the caller must write |stderrText| to standard error and exit with |status|:
  // 0 after -h/-help (usage only), 2 after an error (message line, then usage).
  bool exit = false;
  int status = 0;
  std::string stderrText;
  // Every string option value consumed, in order of appearance.
  std::vector<FlagValueSpan> stringValues;
  // Index into the argument list of the first argument not parsed as an option.
  size_t firstUnparsed = 0;
};

class FlagSet {
 public:
  // |program| is named in the first line of the usage text.
  explicit FlagSet(std::string program);

  // Define an option; |target| receives the default now and each parsed value later, and must
  // outlive the FlagSet's use. |help| is the option's line in the usage text.
  void Bool(std::string name, bool* target, bool def, std::string help);
  void Int(std::string name, int64_t* target, int64_t def, std::string help);
  void String(std::string name, std::string* target, std::string def, std::string help);

  // Parses |args| (the arguments after the program name) into the targets.
  FlagParseResult Parse(const std::vector<std::string_view>& args) const;

  // "Usage of <program>:" and then each option in byte order of names, two lines each.
  std::string Usage() const;

 private:
  enum class Kind { kBool, kInt, kString };
  struct Flag {
    std::string name;
    Kind kind;
    void* target;  // bool*, int64_t* or std::string*, by kind
    std::string defText;
    std::string help;
  };

  const Flag* Find(std::string_view name) const;

  std::string program_;
  std::vector<Flag> flags_;  // in definition order
};

// Parses an integer the way the option parser does: optional sign; decimal, "0x"/"0X" hex,
// "0o"/"0O" or leading-"0" octal, "0b"/"0B" binary; "_" only between digits. On failure
// |error| is "parse error" or "value out of range".
bool ParseFlagInt(std::string_view s, int64_t* out, std::string* error);

// "1", "t", "T", "TRUE", "true", "True" and "0", "f", "F", "FALSE", "false", "False".
bool ParseFlagBool(std::string_view s, bool* out);

}  // namespace base
