/*
 * Turns a UTF-8 host name, with or without a port, into ASCII. The port is split off first, then
 * the host is decoded to code points and cut into labels, and labels holding a non-ASCII character
 * go through the Punycode encoder. Each step hands back a result paired with an error or flag, and
 * the text is empty on failure, so the error has to be looked at first. The functions share no
 * state.
 */
#include "base/idna.h"

#include "base/hostport.h"

#include <algorithm>

namespace base {

namespace {

// Parameters fixed by RFC 3492. Decoders use the same values, so a change here would yield labels
// that read back as other text.
constexpr uint32_t kBase = 36, kTMin = 1, kTMax = 26, kSkew = 38, kDamp = 700;
constexpr uint32_t kInitialBias = 72, kInitialN = 128;

char encodeDigit(uint32_t d) { return static_cast<char>(d < 26 ? 'a' + d : '0' + (d - 26)); }

// Picks the bias for the next number from the size of the last delta. The first delta also covers
// the jump up from code point 128, so it is damped by 700 instead of 2. Each division by 35 in the
// loop stands for one more digit, hence the 36 added to k.
uint32_t adapt(uint32_t delta, uint32_t numPoints, bool first) {
  delta = first ? delta / kDamp : delta / 2;
  delta += delta / numPoints;
  uint32_t k = 0;
  while (delta > ((kBase - kTMin) * kTMax) / 2) {
    delta /= kBase - kTMin;
    k += kBase;
  }
  return k + (kBase - kTMin + 1) * delta / (delta + kSkew);
}

bool isASCII(std::string_view s) {
  return std::all_of(s.begin(), s.end(),
                     [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// Decodes UTF-8, refusing overlong forms, surrogates and values above U+10FFFF.
std::pair<std::u32string, bool> decodeUTF8(std::string_view s) {
  std::u32string out;
  for (size_t i = 0; i < s.size();) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    uint32_t cp;
    size_t len;
    if (c < 0x80) {
      cp = c;
      len = 1;
    } else if ((c & 0xe0) == 0xc0) {
      cp = c & 0x1f;
      len = 2;
    } else if ((c & 0xf0) == 0xe0) {
      cp = c & 0x0f;
      len = 3;
    } else if ((c & 0xf8) == 0xf0) {
      cp = c & 0x07;
      len = 4;
    } else {
      return {{}, false};
    }
    if (i + len > s.size()) return {{}, false};
    for (size_t k = 1; k < len; k++) {
      const unsigned char cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xc0) != 0x80) return {{}, false};
      cp = cp << 6 | (cc & 0x3f);
    }
    // Smallest code point that needs each length, indexed by len. The bytes C0 AF give 0x2F, which
    // is below 0x80, so they are refused.
    static constexpr uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kMin[len] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return {{}, false};
    out.push_back(cp);
    i += len;
  }
  return {std::move(out), true};
}

void appendUTF8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xc0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xe0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
  } else {
    out.push_back(static_cast<char>(0xf0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
  }
}

// The caller folds letters in place, so the message may show the label partly or wholly in lower
// case.
Error invalidLabel(std::u32string_view label) {
  std::string text;
  for (char32_t cp : label) appendUTF8(text, cp);
  return Errorf("idna: invalid label \"%s\"", text.c_str());
}

}  // namespace

std::pair<std::string, Error> PunycodeEncode(std::u32string_view label) {
  std::string out;
  for (char32_t cp : label) {
    if (cp < 0x80) out.push_back(static_cast<char>(cp));
  }
  const uint32_t basic = static_cast<uint32_t>(out.size());
  uint32_t handled = basic;
  // The delimiter is left out when there are no basic characters, and the output then starts with
  // the digits.
  if (basic > 0) out.push_back('-');
  uint32_t n = kInitialN, delta = 0, bias = kInitialBias;
  const uint32_t total = static_cast<uint32_t>(label.size());
  while (handled < total) {
    // Code points are inserted in rising order, so each round looks for the lowest one not yet
    // written.
    uint32_t m = UINT32_MAX;
    for (char32_t cp : label) {
      if (cp >= n && cp < m) m = cp;
    }
    // Checked by division, because the product in the next statement could itself wrap.
    if ((m - n) > (UINT32_MAX - delta) / (handled + 1)) {
      return {{}, Error::New("idna: punycode overflow")};
    }
    delta += (m - n) * (handled + 1);
    n = m;
    for (char32_t cp : label) {
      if (cp < n && ++delta == 0) return {{}, Error::New("idna: punycode overflow")};
      if (cp != n) continue;
      uint32_t q = delta;
      // Writes delta as a number of variable length; a digit below its threshold t ends it. For
      // "bücher" delta is 124 * 6 + 1 = 745 and the bias 72: the digits are 10, 21 and 0, or
      // "kva", and the label becomes "bcher-kva".
      for (uint32_t k = kBase;; k += kBase) {
        const uint32_t t = k <= bias ? kTMin : (k >= bias + kTMax ? kTMax : k - bias);
        if (q < t) break;
        out.push_back(encodeDigit(t + (q - t) % (kBase - t)));
        q = (q - t) / (kBase - t);
      }
      out.push_back(encodeDigit(q));
      bias = adapt(delta, handled + 1, handled == basic);
      delta = 0;
      handled++;
    }
    delta++;
    n++;
  }
  return {std::move(out), {}};
}

std::pair<std::string, Error> IdnaToASCII(std::string_view host) {
  auto [cps, ok] = decodeUTF8(host);
  if (!ok) return {{}, Errorf("idna: invalid UTF-8 in \"%s\"", std::string(host).c_str())};
  std::string out;
  size_t start = 0;
  // Runs one step past the end so that the last label is handled like the others. Empty labels
  // pass through, which keeps a trailing dot.
  for (size_t i = 0; i <= cps.size(); i++) {
    // Label separators: full stop and its ideographic and full-width forms.
    if (i < cps.size() && cps[i] != U'.' && cps[i] != U'\u3002' && cps[i] != U'\uff0e' &&
        cps[i] != U'\uff61') {
      continue;
    }
    std::u32string label = cps.substr(start, i - start);
    bool ascii = true;
    for (char32_t& cp : label) {
      if (cp < 0x20 || (cp >= 0x7f && cp < 0xa0)) return {{}, invalidLabel(label)};
      if (cp >= U'A' && cp <= U'Z') cp = cp - U'A' + U'a';
      ascii = ascii && cp < 0x80;
    }
    std::string encoded;
    if (ascii) {
      for (char32_t cp : label) encoded.push_back(static_cast<char>(cp));
    } else {
      auto [puny, err] = PunycodeEncode(label);
      if (err) return {{}, err};
      encoded = "xn--" + puny;
    }
    // The limit counts the "xn--" prefix too.
    if (encoded.size() > 63) return {{}, invalidLabel(label)};
    out += encoded;
    if (i < cps.size()) out.push_back('.');
    start = i + 1;
  }
  return {std::move(out), {}};
}

std::pair<std::string, Error> PunycodeHostPort(std::string_view hostport) {
  // Returned before any splitting or folding, so upper-case ASCII letters stay as they are here.
  if (isASCII(hostport)) return {std::string(hostport), {}};
  std::string host(hostport), port;
  // Text that does not split is taken as a host without a port.
  if (auto [hp, err] = SplitHostPort(hostport); !err) {
    host = hp.host;
    port = hp.port;
  }
  auto [ascii, err] = IdnaToASCII(host);
  if (err) return {{}, err};
  if (port.empty()) return {std::move(ascii), {}};
  return {JoinHostPort(ascii, port), {}};
}

}  // namespace base
