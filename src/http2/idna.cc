/*
 * Converts a host with non-ASCII characters to its ASCII form. AuthorityToASCII sets a numeric
 * port aside, HostToASCII decodes the rest and splits it at dots, and LabelToASCII encodes the
 * labels that need it through PunycodeEncode. A failure in one step comes back as nullopt and ends
 * the whole conversion. ValidHostHeader is a separate check of single bytes.
 */
#include "http2/idna.h"

#include <cstdint>
#include <limits>

namespace http2 {

namespace {

// Punycode parameters.
constexpr uint32_t kBase = 36;
constexpr uint32_t kTMin = 1;
constexpr uint32_t kTMax = 26;
constexpr uint32_t kSkew = 38;
constexpr uint32_t kDamp = 700;
constexpr uint32_t kInitialBias = 72;
constexpr uint32_t kInitialN = 128;

// Digits 0 to 25 become 'a' to 'z' and 26 to 35 become '0' to '9', so d must stay below kBase.
char EncodeDigit(uint32_t d) { return static_cast<char>(d < 26 ? 'a' + d : '0' + (d - 26)); }

// Picks the bias for the next delta from the size of the last one, so that typical deltas need few
// digits. The first delta is usually far larger than later ones and is divided by kDamp: 745 with
// 6 points shrinks to 1 and gives bias 0.
uint32_t Adapt(uint32_t delta, uint32_t numPoints, bool firstTime) {
  delta = firstTime ? delta / kDamp : delta / 2;
  delta += delta / numPoints;
  uint32_t k = 0;
  while (delta > ((kBase - kTMin) * kTMax) / 2) {
    delta /= kBase - kTMin;
    k += kBase;
  }
  return k + (kBase - kTMin + 1) * delta / (delta + kSkew);
}

bool IsASCII(std::string_view s) {
  for (unsigned char c : s) {
    if (c >= 0x80) return false;
  }
  return true;
}

// Strict UTF-8 decoding: no overlong forms, no surrogates, nothing above U+10FFFF.
std::optional<std::u32string> DecodeUTF8(std::string_view s) {
  std::u32string out;
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      out.push_back(c);
      ++i;
      continue;
    }
    size_t len;
    char32_t cp;
    char32_t min;
    if ((c & 0xE0) == 0xC0) {
      len = 2, cp = c & 0x1F, min = 0x80;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3, cp = c & 0x0F, min = 0x800;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4, cp = c & 0x07, min = 0x10000;
    } else {
      return std::nullopt;
    }
    if (i + len > s.size()) return std::nullopt;
    for (size_t k = 1; k < len; ++k) {
      unsigned char cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return std::nullopt;
      cp = (cp << 6) | (cc & 0x3F);
    }
    // The minimum for each length catches overlong forms: bytes C1 81 decode to 0x41, below 0x80,
    // and are refused.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
    out.push_back(cp);
    i += len;
  }
  return out;
}

// One label of a host in its ASCII form.
std::optional<std::string> LabelToASCII(std::u32string label) {
  bool ascii = true;
  for (char32_t& c : label) {
    if (c >= 'A' && c <= 'Z') c = c - 'A' + 'a';
    if (c >= 0x80) ascii = false;
  }
  if (ascii) return std::string(label.begin(), label.end());
  auto encoded = PunycodeEncode(label);
  if (!encoded) return std::nullopt;
  return "xn--" + *encoded;
}

}  // namespace

std::optional<std::string> PunycodeEncode(std::u32string_view label) {
  constexpr uint32_t kMax = std::numeric_limits<uint32_t>::max();
  std::string out;
  for (char32_t c : label) {
    if (c < 0x80) out.push_back(static_cast<char>(c));
  }
  const uint32_t basic = static_cast<uint32_t>(out.size());
  // The hyphen separates the literal ASCII characters from the encoded digits; a label without
  // ASCII characters gets none.
  if (basic > 0) out.push_back('-');
  if (label.size() >= kMax) return std::nullopt;
  const uint32_t total = static_cast<uint32_t>(label.size());

  uint32_t n = kInitialN;
  uint32_t delta = 0;
  uint32_t bias = kInitialBias;
  uint32_t handled = basic;
  while (handled < total) {
    // The smallest code point not yet handled.
    uint32_t m = kMax;
    for (char32_t c : label) {
      if (c >= n && c < m) m = c;
    }
    // Dividing first keeps the product and sum below from wrapping around.
    if (m - n > (kMax - delta) / (handled + 1)) return std::nullopt;
    // Each code point step passes handled + 1 possible insertion positions. For "bücher", (252 -
    // 128) * 6 = 744, and the 'b' before the 'ü' makes it 745.
    delta += (m - n) * (handled + 1);
    n = m;
    for (char32_t c : label) {
      if (c < n) {
        if (delta == kMax) return std::nullopt;
        ++delta;
      }
      if (c != n) continue;
      // Writes delta as a variable-length number, lowest digit first; a digit below its threshold
      // t ends it. With bias 72, 745 gives digits 10, 21 and 0, so "bücher" becomes "bcher-kva".
      uint32_t q = delta;
      for (uint32_t k = kBase;; k += kBase) {
        uint32_t t = k <= bias ? kTMin : (k >= bias + kTMax ? kTMax : k - bias);
        if (q < t) break;
        out.push_back(EncodeDigit(t + (q - t) % (kBase - t)));
        q = (q - t) / (kBase - t);
      }
      out.push_back(EncodeDigit(q));
      bias = Adapt(delta, handled + 1, handled == basic);
      delta = 0;
      ++handled;
    }
    // Moving past n keeps the next search from finding the same code point again.
    ++delta;
    ++n;
  }
  return out;
}

std::optional<std::string> HostToASCII(std::string_view host) {
  auto decoded = DecodeUTF8(host);
  if (!decoded) return std::nullopt;
  std::string out;
  size_t start = 0;
  for (;;) {
    size_t dot = decoded->find(U'.', start);
    // Without a further dot the length is huge and substr stops at the end. Empty labels stay, so
    // a trailing dot survives.
    auto label = LabelToASCII(decoded->substr(start, dot - start));
    if (!label) return std::nullopt;
    out += *label;
    if (dot == std::u32string::npos) break;
    out.push_back('.');
    start = dot + 1;
  }
  return out;
}

std::optional<std::string> AuthorityToASCII(std::string_view authority) {
  // Pure ASCII input returns unchanged, capitals included.
  if (IsASCII(authority)) return std::string(authority);
  // A trailing ":digits" is the port; everything before it is the host.
  std::string_view host = authority;
  std::string_view port;
  size_t colon = authority.rfind(':');
  if (colon != std::string_view::npos) {
    std::string_view tail = authority.substr(colon + 1);
    bool digits = true;
    for (char c : tail) digits = digits && c >= '0' && c <= '9';
    // The port keeps its colon, and a colon with nothing after it also counts as a port.
    // "bücher.example:8443" becomes "xn--bcher-kva.example:8443".
    if (digits) {
      host = authority.substr(0, colon);
      port = authority.substr(colon);
    }
  }
  auto ascii = HostToASCII(host);
  if (!ascii) return std::nullopt;
  return *ascii + std::string(port);
}

// Checks bytes one at a time, not the structure of the host: an empty string passes, while spaces,
// '/', '@' and non-ASCII bytes fail.
bool ValidHostHeader(std::string_view host) {
  for (unsigned char c : host) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    switch (c) {
      case '-':
      case '.':
      case '_':
      case '~':  // unreserved
      case '!':
      case '$':
      case '&':
      case '\'':
      case '(':
      case ')':  // sub-delims
      case '*':
      case '+':
      case ',':
      case ';':
      case '=':
      case ':':
      case '[':
      case ']':
      case '%':
        ok = true;
        break;
      default:
        break;
    }
    if (!ok) return false;
  }
  return true;
}

}  // namespace http2
