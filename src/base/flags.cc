/*
 * Parses command-line options into variables that the caller registered. Each definition stores an
 * untyped target pointer with its kind, and Parse() uses the kind to convert the value and to cast
 * the pointer back. Values are written as they are met, so options ahead of a bad one have already
 * changed their targets when an error is returned. Errors and help requests come back in the
 * result together with the usage text.
 */
#include "base/flags.h"

#include "base/error.h"
#include "base/quote.h"

#include <algorithm>

namespace base {

namespace {

constexpr std::string_view kParseError = "parse error";
constexpr std::string_view kRangeError = "value out of range";

// Sets the bit that separates the cases, as in 'X' 0x58 to 'x' 0x78. Other bytes change too, but
// none of them turns into a letter, so the result is fit only for comparison with letters.
char Lower(char c) { return static_cast<char>(c | ('x' - 'X')); }

// Underscores must stand between digits, where a base prefix counts as a digit.
bool UnderscoresOk(std::string_view s) {
  // Only the kind of the previous character matters. "0x_1f" passes because the prefix counts as a
  // digit; "_1" and "1__2" fail at an underscore that follows no digit, and "1_" fails at the
  // final check.
  char saw = '^';  // '^' start, '0' digit or prefix, '_' underscore, '!' anything else
  size_t i = 0;
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0' &&
      (Lower(s[1]) == 'b' || Lower(s[1]) == 'o' || Lower(s[1]) == 'x')) {
    i = 2;
    saw = '0';
    hex = Lower(s[1]) == 'x';
  }
  for (; i < s.size(); ++i) {
    const char c = s[i];
    if ((c >= '0' && c <= '9') || (hex && Lower(c) >= 'a' && Lower(c) <= 'f')) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  return saw != '_';
}

enum class UintResult { kOk, kSyntax, kRange };

// Parses an unsigned 64-bit magnitude with an automatic base. Digits are checked in order, so
// an overflow found before a bad character reports the overflow.
UintResult ParseUintAutoBase(std::string_view s, uint64_t* out) {
  if (s.empty()) return UintResult::kSyntax;
  const std::string_view whole = s;
  unsigned base = 10;
  if (s[0] == '0') {
    // The length check asks for something after the prefix. A bare "0x" falls through to octal,
    // where 'x' is no valid digit. A lone "0" also goes there, leaves nothing for the loop and
    // yields 0.
    if (s.size() >= 3 && Lower(s[1]) == 'b') {
      base = 2, s.remove_prefix(2);
    } else if (s.size() >= 3 && Lower(s[1]) == 'o') {
      base = 8, s.remove_prefix(2);
    } else if (s.size() >= 3 && Lower(s[1]) == 'x') {
      base = 16, s.remove_prefix(2);
    } else {
      base = 8, s.remove_prefix(1);
    }
  }
  // The smallest n for which n * base no longer fits in 64 bits. For base 10 it is
  // 1844674407370955162, and ten times that is 18446744073709551620, five above UINT64_MAX.
  const uint64_t cutoff = UINT64_MAX / base + 1;
  bool underscores = false;
  uint64_t n = 0;
  for (const char c : s) {
    unsigned d;
    if (c == '_') {
      underscores = true;
      continue;
    } else if (c >= '0' && c <= '9') {
      d = static_cast<unsigned>(c - '0');
    } else if (Lower(c) >= 'a' && Lower(c) <= 'z') {
      d = static_cast<unsigned>(Lower(c) - 'a') + 10;
    } else {
      return UintResult::kSyntax;
    }
    if (d >= base) return UintResult::kSyntax;
    if (n >= cutoff) return UintResult::kRange;
    n *= base;
    const uint64_t next = n + d;
    // The multiplication fitted, but adding the digit can still wrap: 18446744073709551610 + 6
    // becomes 0, which is less than n.
    if (next < n) return UintResult::kRange;
    n = next;
  }
  // The loop skipped underscores wherever they stood. Their places are checked on the whole text,
  // since the prefix removed above counts as a digit.
  if (underscores && !UnderscoresOk(whole)) return UintResult::kSyntax;
  *out = n;
  return UintResult::kOk;
}

}  // namespace

bool ParseFlagInt(std::string_view s, int64_t* out, std::string* error) {
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  uint64_t u = 0;
  switch (ParseUintAutoBase(s, &u)) {
    case UintResult::kSyntax:
      *error = kParseError;
      return false;
    case UintResult::kRange:
      *error = kRangeError;
      return false;
    case UintResult::kOk:
      break;
  }
  // The negative range reaches one further: a magnitude of 2^63 is accepted only with a minus
  // sign. Negating in unsigned arithmetic avoids the signed overflow that negating INT64_MIN's
  // magnitude as an int64_t would cause.
  constexpr uint64_t kLimit = uint64_t{1} << 63;
  if ((!neg && u >= kLimit) || (neg && u > kLimit)) {
    *error = kRangeError;
    return false;
  }
  *out = neg ? static_cast<int64_t>(0 - u) : static_cast<int64_t>(u);
  return true;
}

bool ParseFlagBool(std::string_view s, bool* out) {
  static constexpr std::string_view kTrue[] = {"1", "t", "T", "TRUE", "true", "True"};
  static constexpr std::string_view kFalse[] = {"0", "f", "F", "FALSE", "false", "False"};
  if (std::find(std::begin(kTrue), std::end(kTrue), s) != std::end(kTrue)) {
    *out = true;
    return true;
  }
  if (std::find(std::begin(kFalse), std::end(kFalse), s) != std::end(kFalse)) {
    *out = false;
    return true;
  }
  return false;
}

FlagSet::FlagSet(std::string program) : program_(std::move(program)) {}

void FlagSet::Bool(std::string name, bool* target, bool def, std::string help) {
  *target = def;
  flags_.push_back({std::move(name), Kind::kBool, target, def ? "true" : "false", std::move(help)});
}

void FlagSet::Int(std::string name, int64_t* target, int64_t def, std::string help) {
  *target = def;
  flags_.push_back({std::move(name), Kind::kInt, target, std::to_string(def), std::move(help)});
}

void FlagSet::String(std::string name, std::string* target, std::string def, std::string help) {
  *target = def;
  flags_.push_back({std::move(name), Kind::kString, target, std::move(def), std::move(help)});
}

// If a name was defined twice, the first definition is found. The pointer leads into flags_, so
// defining another option may invalidate it.
const FlagSet::Flag* FlagSet::Find(std::string_view name) const {
  for (const Flag& f : flags_) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

std::string FlagSet::Usage() const {
  // Sorting pointers leaves flags_ in definition order, which this const method could not change
  // anyway.
  std::vector<const Flag*> sorted;
  for (const Flag& f : flags_) sorted.push_back(&f);
  std::sort(sorted.begin(), sorted.end(),
            [](const Flag* a, const Flag* b) { return a->name < b->name; });

  std::string out = "Usage of " + program_ + ":\n";
  for (const Flag* f : sorted) {
    std::string line = "  -" + f->name;
    if (f->kind == Kind::kInt) line += " int";
    if (f->kind == Kind::kString) line += " string";
    // A one-letter bool option keeps its help on the same line.
    line += line.size() <= 4 ? "\t" : "\n    \t";
    for (const char c : f->help) {
      line += c;
      if (c == '\n') line += "    \t";
    }
    // A default of false, 0 or the empty string is not shown. The test uses the stored text
    // because the target may already hold a parsed value.
    const bool zero = (f->kind == Kind::kBool && f->defText == "false") ||
                      (f->kind == Kind::kInt && f->defText == "0") ||
                      (f->kind == Kind::kString && f->defText.empty());
    if (!zero) {
      line += " (default ";
      line += f->kind == Kind::kString ? Quote(f->defText) : f->defText;
      line += ")";
    }
    out += line + "\n";
  }
  return out;
}

FlagParseResult FlagSet::Parse(const std::vector<std::string_view>& args) const {
  FlagParseResult result;
  // Fills in the shared result, so string values recorded before the error are returned with it,
  // while firstUnparsed stays 0.
  auto fail = [&](std::string message) {
    result.exit = true;
    result.status = 2;
    result.stderrText = std::move(message) + "\n" + Usage();
    return result;
  };

  size_t i = 0;
  while (i < args.size()) {
    const std::string_view arg = args[i];
    if (arg.size() < 2 || arg[0] != '-') break;
    size_t dashes = 1;
    if (arg[1] == '-') {
      dashes = 2;
      if (arg.size() == 2) {  // "--" ends the options and is consumed
        ++i;
        break;
      }
    }
    std::string_view name = arg.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return fail(Sprintf("bad flag syntax: %.*s", static_cast<int>(arg.size()), arg.data()));
    }
    ++i;

    bool hasValue = false;
    std::string_view value;
    // i has already moved past this option, so i - 1 is its own index. For "--name=v" the value
    // lies in the same argument at offset 2 + 4 + 1 = 7.
    size_t valueArg = i - 1;
    size_t valueOffset = 0;
    if (const size_t eq = name.find('=', 1); eq != std::string_view::npos) {
      hasValue = true;
      value = name.substr(eq + 1);
      valueOffset = dashes + eq + 1;
      name = name.substr(0, eq);
    }
    const std::string nameText(name);

    const Flag* flag = Find(name);
    if (flag == nullptr) {
      // Tested only after the lookup failed, so a program can define its own "h" or "help" option.
      if (name == "help" || name == "h") {
        result.exit = true;
        result.status = 0;
        result.stderrText = Usage();
        return result;
      }
      return fail("flag provided but not defined: -" + nameText);
    }

    // A bool never takes the next argument: in "-v false" the option becomes true and "false" ends
    // the parsing as the first unparsed argument.
    if (flag->kind == Kind::kBool) {
      bool v = true;
      if (hasValue && !ParseFlagBool(value, &v)) {
        return fail("invalid boolean value " + Quote(value) + " for -" + nameText + ": " +
                    std::string(kParseError));
      }
      *static_cast<bool*>(flag->target) = v;
      continue;
    }

    // The next argument is taken without looking at its content, and stepping i past it keeps it
    // from being read as an option.
    if (!hasValue && i < args.size()) {
      hasValue = true;
      value = args[i];
      valueArg = i;
      valueOffset = 0;
      ++i;
    }
    if (!hasValue) return fail("flag needs an argument: -" + nameText);

    if (flag->kind == Kind::kInt) {
      int64_t v = 0;
      std::string why;
      if (!ParseFlagInt(value, &v, &why)) {
        return fail("invalid value " + Quote(value) + " for flag -" + nameText + ": " + why);
      }
      *static_cast<int64_t*>(flag->target) = v;
    } else {
      *static_cast<std::string*>(flag->target) = std::string(value);
      result.stringValues.push_back({flag->name, valueArg, valueOffset, value.size()});
    }
  }
  result.firstUnparsed = i;
  return result;
}

}  // namespace base
