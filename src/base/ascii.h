// ASCII character classes of the texts the proxy parses and writes (URLs, field names, Host
// values). Locale-free; a byte outside ASCII is in none of them.
#pragma once

#include <algorithm>
#include <string>
#include <string_view>

namespace base {

constexpr bool IsDigit(unsigned char c) { return c >= '0' && c <= '9'; }
constexpr bool IsAlpha(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
constexpr bool IsAlnum(unsigned char c) { return IsAlpha(c) || IsDigit(c); }
constexpr bool IsHexDigit(unsigned char c) {
  return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
// The value of a hexadecimal digit.
constexpr int HexValue(unsigned char c) {
  return IsDigit(c) ? c - '0' : (c >= 'a' && c <= 'f') ? c - 'a' + 10 : c - 'A' + 10;
}

// A control byte: below 0x20, or DEL.
constexpr bool IsCtl(unsigned char c) { return c < 0x20 || c == 0x7f; }
// Whether |s| holds a control byte.
constexpr bool HasCtlByte(std::string_view s) {
  return std::any_of(s.begin(), s.end(),
                     [](char c) { return IsCtl(static_cast<unsigned char>(c)); });
}

// |c| with an ASCII upper-case letter turned into lower case; any other byte as it is.
constexpr char LowerChar(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}
// |s| with its ASCII letters in lower case.
inline std::string AsciiLower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), LowerChar);
  return out;
}

// RFC 3986: unreserved characters and sub-delimiters.
constexpr bool IsUnreserved(unsigned char c) {
  return IsAlnum(c) || c == '-' || c == '.' || c == '_' || c == '~';
}
constexpr bool IsSubDelim(unsigned char c) {
  return c != 0 &&
         std::string_view("!$&'()*+,;=").find(static_cast<char>(c)) != std::string_view::npos;
}

// A token character (RFC 9110): field names and methods.
constexpr bool IsTokenChar(unsigned char c) {
  return IsAlnum(c) || (c != 0 && std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) !=
                                      std::string_view::npos);
}

// The bytes a Host field value may hold: unreserved characters, sub-delimiters, ":" and "[" "]"
// for ports and IPv6 literals, and "%" for escapes and zones.
constexpr bool IsHostFieldChar(unsigned char c) {
  return IsUnreserved(c) || IsSubDelim(c) || c == ':' || c == '[' || c == ']' || c == '%';
}

// Whether |v| may be sent as a Host field value.
constexpr bool ValidHostHeader(std::string_view v) {
  return std::all_of(v.begin(), v.end(),
                     [](char c) { return IsHostFieldChar(static_cast<unsigned char>(c)); });
}

}  // namespace base
