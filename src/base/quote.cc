/*
 * Writes text in double quotes with escapes, without failing on malformed UTF-8. AppendQuoted
 * copies plain ASCII runs whole and hands the rest to DecodeRune one sequence at a time. The
 * decoded length moves the loop on, and it is at least 1, so the loop ends.
 */
#include "base/quote.h"

#include "base/unicode_print.h"

namespace base {

namespace {

constexpr char kHex[] = "0123456789abcdef";

void AppendByteEscape(std::string& out, unsigned char b) {
  out += "\\x";
  out += kHex[b >> 4];
  out += kHex[b & 0xF];
}

void AppendRuneEscape(std::string& out, char32_t r) {
  switch (r) {
    case '\a':
      out += "\\a";
      return;
    case '\b':
      out += "\\b";
      return;
    case '\f':
      out += "\\f";
      return;
    case '\n':
      out += "\\n";
      return;
    case '\r':
      out += "\\r";
      return;
    case '\t':
      out += "\\t";
      return;
    case '\v':
      out += "\\v";
      return;
  }
  if (r < ' ' || r == 0x7F) {
    AppendByteEscape(out, static_cast<unsigned char>(r));
    return;
  }
  const bool shortForm = r < 0x10000;
  out += shortForm ? "\\u" : "\\U";
  for (int shift = shortForm ? 12 : 28; shift >= 0; shift -= 4) out += kHex[(r >> shift) & 0xF];
}

}  // namespace

DecodedRune DecodeRune(std::string_view s) {
  const auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) return {b0, 1};
  size_t need;
  char32_t r;
  // The smallest code point that needs this length, which catches overlong forms: E0 80 80 decodes
  // to 0, below 0x800, and is refused. E2 82 AC goes 0x2, 0x82, 0x20AC and passes.
  char32_t min;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 2, r = b0 & 0x1F, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 3, r = b0 & 0x0F, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 4, r = b0 & 0x07, min = 0x10000;
  } else {
    return {kInvalidRune, 1};
  }
  if (s.size() < need) return {kInvalidRune, 1};
  for (size_t i = 1; i < need; ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if ((b & 0xC0) != 0x80) return {kInvalidRune, 1};
    r = (r << 6) | (b & 0x3F);
  }
  if (r < min || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return {kInvalidRune, 1};
  return {r, need};
}

void AppendQuoted(std::string& out, std::string_view s) {
  out += '"';
  for (size_t i = 0; i < s.size();) {
    // A run of printable ASCII other than '"' and '\\' goes in whole.
    size_t j = i;
    while (j < s.size()) {
      const auto b = static_cast<unsigned char>(s[j]);
      if (b < 0x20 || b > 0x7E || b == '"' || b == '\\') break;
      ++j;
    }
    if (j > i) {
      out.append(s.data() + i, j - i);
      i = j;
      continue;
    }
    const DecodedRune d = DecodeRune(s.substr(i));
    // Just one byte is used up, so decoding starts again at the next: E2 82 followed by a quote
    // gives \xe2\x82\" and the quote is still escaped.
    if (d.rune == kInvalidRune) {
      AppendByteEscape(out, static_cast<unsigned char>(s[i]));
    } else if (d.rune == '"' || d.rune == '\\') {
      out += '\\';
      out += static_cast<char>(d.rune);
    } else if (IsPrintableRune(d.rune)) {
      out.append(s.substr(i, d.len));
    } else {
      AppendRuneEscape(out, d.rune);
    }
    i += d.len;
  }
  out += '"';
}

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  AppendQuoted(out, s);
  return out;
}

}  // namespace base
