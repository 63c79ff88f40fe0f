// Double-quoted text with backslash escapes, as the log and the option parser's messages write
// it, and the UTF-8 decoding that it rests on.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace base {

// Marks a byte that does not start a well-formed UTF-8 sequence.
inline constexpr char32_t kInvalidRune = 0xFFFFFFFF;

struct DecodedRune {
  char32_t rune;  // the code point, or kInvalidRune
  size_t len;     // bytes used: the sequence length, or 1 for an invalid byte
};

// Decodes the UTF-8 sequence at the start of |s|, which must not be empty. Overlong forms,
// surrogates, code points above U+10FFFF and truncated sequences are invalid, one byte at a
// time.
DecodedRune DecodeRune(std::string_view s);

// Appends |s| in double quotes: \" and \\ for quote and backslash; printable characters as
// they are; \a \b \f \n \r \t \v; \xHH for other control bytes and for invalid bytes; \uHHHH
// or \UHHHHHHHH for other non-printable characters.
void AppendQuoted(std::string& out, std::string_view s);
std::string Quote(std::string_view s);

}  // namespace base
