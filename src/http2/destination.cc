/*
 * Turns destination text into a request URL and an authority by syntax alone, with no name lookup.
 * ResolveDestination tries ParseIPPort first, then the leading-digit rule, then a general URL
 * reference; the last two go through ParseUrlRef, which cuts off the scheme and authority and
 * checks what remains. CanonicalIPv6 serves both the IP-and-port path and the bracketed hosts that
 * CheckAuthority sees. The functions keep no state between calls, and their results own their
 * strings, so the views into the caller's text matter only during the call.
 */
#include "http2/destination.h"

#include "base/ascii.h"

#include <arpa/inet.h>

#include <array>
#include <cstdint>
#include <cstring>

namespace http2 {
namespace {

constexpr char kInvalidDestination[] = "an invalid destination addr: not a IPPort or URL";

using base::IsAlpha;
using base::IsDigit;
using base::IsSubDelim;
using base::IsUnreserved;
constexpr bool IsHex(unsigned char c) { return base::IsHexDigit(c); }
constexpr bool IsSchemeChar(unsigned char c) {
  return IsAlpha(c) || IsDigit(c) || c == '+' || c == '-' || c == '.';
}

// Parses a decimal number of at least one digit (leading zeros allowed) that is at most |max|.
std::optional<uint32_t> ParseDecimal(std::string_view s, uint32_t max) {
  if (s.empty()) return std::nullopt;
  uint32_t v = 0;
  for (char c : s) {
    if (!IsDigit(c)) return std::nullopt;
    v = v * 10 + static_cast<uint32_t>(c - '0');
    // Checking after each digit also prevents overflow: v is at most |max| before the next
    // multiplication, so for 65535 the largest intermediate value is 655359.
    if (v > max) return std::nullopt;
  }
  return v;
}

std::optional<std::string> CanonicalIPv4(std::string_view s) {
  std::string out;
  for (int field = 0; field < 4; ++field) {
    size_t dot = s.find('.');
    std::string_view part = field < 3 ? s.substr(0, dot) : s;
    if (field < 3 && dot == std::string_view::npos) return std::nullopt;
    auto v = ParseDecimal(part, 255);
    if (!v) return std::nullopt;
    if (field > 0) out += '.';
    out += std::to_string(*v);
    if (field < 3) s.remove_prefix(dot + 1);
  }
  return out;
}

// The RFC 5952 text of an IPv6 address given in any RFC 4291 text form, or none.
std::optional<std::string> CanonicalIPv6(std::string_view s) {
  if (s.empty()) return std::nullopt;
  // Refuses an embedded NUL, which would end the C string given to inet_pton early and let the
  // bytes after it go unnoticed. A "%zone" is refused too, so callers strip it first.
  for (char c : s) {
    if (!IsHex(c) && c != ':' && c != '.') return std::nullopt;
  }
  std::array<uint8_t, 16> bytes{};
  if (inet_pton(AF_INET6, std::string(s).c_str(), bytes.data()) != 1) return std::nullopt;
  std::array<uint16_t, 8> w{};
  for (size_t i = 0; i < 8; ++i) w[i] = static_cast<uint16_t>(bytes[2 * i] << 8 | bytes[2 * i + 1]);

  char buf[64];
  if (w[0] == 0 && w[1] == 0 && w[2] == 0 && w[3] == 0 && w[4] == 0 && w[5] == 0xffff) {
    std::snprintf(buf, sizeof buf, "::ffff:%u.%u.%u.%u", bytes[12], bytes[13], bytes[14],
                  bytes[15]);
    return std::string(buf);
  }
  // The longest run of two or more zero words is shortened to "::" (the first on a tie).
  int bestStart = -1, bestLen = 0;
  // For 2001:db8:0:0:1:0:0:1 the runs at words 2 and 5 both have length 2; the strict comparison
  // keeps the first, giving "2001:db8::1:0:0:1". A lone zero word is written as "0".
  for (int i = 0; i < 8;) {
    if (w[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && w[j] == 0) ++j;
    if (j - i > bestLen && j - i >= 2) bestStart = i, bestLen = j - i;
    i = j;
  }
  std::string out;
  for (int i = 0; i < 8; ++i) {
    if (i == bestStart) {
      out += "::";
      // Together with the loop's own increment this lands just past the run. The "::" already ends
      // in a colon, so the next word adds no separator; eight zero words give just "::".
      i += bestLen - 1;
      continue;
    }
    if (!out.empty() && out.back() != ':') out += ':';
    std::snprintf(buf, sizeof buf, "%x", w[i]);
    out += buf;
  }
  return out;
}

// Percent-encodes every byte that is not unreserved.
std::string PctEncode(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char c : s) {
    if (IsUnreserved(c)) {
      out += c;
    } else {
      // Must be unsigned before the shift: where char is signed, a byte above 0x7f would otherwise
      // give a negative index into kHex.
      auto u = static_cast<unsigned char>(c);
      out += '%';
      out += kHex[u >> 4];
      out += kHex[u & 15];
    }
  }
  return out;
}

struct IPPort {
  std::string canonical;  // the canonical text
  std::string urlHost;    // the same in URL form (an IPv6 zone written as "%25" + encoded zone)
};

// Splits at the last colon, since an IPv6 host has colons of its own. An IPv6 address without
// brackets reaches CanonicalIPv4 and is refused. "[FE80::1%eth0]:0443" gives the canonical text
// "[fe80::1%eth0]:443" and the URL host "[fe80::1%25eth0]:443".
std::optional<IPPort> ParseIPPort(std::string_view s) {
  size_t colon = s.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  auto port = ParseDecimal(s.substr(colon + 1), 65535);
  if (!port) return std::nullopt;
  std::string portText = ":" + std::to_string(*port);
  std::string_view host = s.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    std::string_view inner = host.substr(1, host.size() - 2);
    size_t pct = inner.find('%');
    std::string_view zone;
    if (pct != std::string_view::npos) {
      zone = inner.substr(pct + 1);
      // A "%" with nothing after it is an error, not an absent zone; past this point an empty
      // |zone| means that there was none.
      if (zone.empty()) return std::nullopt;
      inner = inner.substr(0, pct);
    }
    auto addr = CanonicalIPv6(inner);
    if (!addr) return std::nullopt;
    std::string zoneText = zone.empty() ? "" : "%" + std::string(zone);
    std::string zoneUrl = zone.empty() ? "" : "%25" + PctEncode(zone);
    return IPPort{"[" + *addr + zoneText + "]" + portText, "[" + *addr + zoneUrl + "]" + portText};
  }
  auto addr = CanonicalIPv4(host);
  if (!addr) return std::nullopt;
  return IPPort{*addr + portText, *addr + portText};
}

// True when every byte of |s| is unreserved, a sub-delimiter, one of |extra| or a valid
// percent-encoding.
bool ValidChars(std::string_view s, std::string_view extra) {
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      // Both hex digits must lie inside |s|, so a text ending in "%4" fails here before s[i + 2]
      // is read.
      if (i + 2 >= s.size()) return false;
      if (!IsHex(s[i + 1]) || !IsHex(s[i + 2])) return false;
      i += 2;
      continue;
    }
    if (IsUnreserved(c) || IsSubDelim(c)) continue;
    if (c != '\0' && extra.find(c) != std::string_view::npos) continue;
    return false;
  }
  return true;
}

// |text| need not end in NUL, so its length is passed as the precision.
base::Error ParseError(std::string_view text, const std::string& reason) {
  return base::Errorf("parse \"%.*s\": %s", static_cast<int>(text.size()), text.data(),
                      reason.c_str());
}

// Checks authority = [ userinfo "@" ] host [ ":" port ]; returns the reason it fails, if any.
std::optional<std::string> CheckAuthority(std::string_view auth) {
  // Userinfo ends at the first "@". A second one falls into the host or port, where it is not an
  // accepted character.
  size_t at = auth.find('@');
  if (at != std::string_view::npos) {
    if (!ValidChars(auth.substr(0, at), ":")) return "invalid userinfo";
    auth.remove_prefix(at + 1);
  }
  std::string_view port;
  if (!auth.empty() && auth.front() == '[') {
    size_t close = auth.find(']');
    if (close == std::string_view::npos) return "missing ']' in host";
    std::string_view lit = auth.substr(1, close - 1);
    std::string_view after = auth.substr(close + 1);
    if (!after.empty() && after.front() != ':') return "invalid character after IP literal";
    if (!after.empty()) port = after.substr(1);
    if (!lit.empty() && (lit.front() == 'v' || lit.front() == 'V')) {
      size_t dot = lit.find('.');
      // The form is "v", at least one hex digit, ".", then at least one character. The dot is
      // therefore at index 2 or later and not last: "v1.x" passes, "v.x" and "v1." do not.
      if (dot == std::string_view::npos || dot < 2 || dot + 1 >= lit.size()) {
        return "invalid IP literal";
      }
      for (char c : lit.substr(1, dot - 1)) {
        if (!IsHex(c)) return "invalid IP literal";
      }
      for (char c : lit.substr(dot + 1)) {
        if (!IsUnreserved(c) && !IsSubDelim(c) && c != ':') return "invalid IP literal";
      }
    } else {
      // In a URL the zone separator is itself percent-encoded, so "fe80::1%25eth0" splits into
      // "fe80::1" and "eth0". A bare "%" stays in |addr|, which CanonicalIPv6 refuses.
      size_t zone = lit.find("%25");
      std::string_view addr = lit.substr(0, zone);
      if (!CanonicalIPv6(addr)) return "invalid IPv6 host";
      if (zone != std::string_view::npos) {
        std::string_view z = lit.substr(zone + 3);
        // ValidChars lets sub-delimiters through, but a zone may hold only unreserved characters
        // and percent-encodings, hence the second test.
        if (z.empty() || !ValidChars(z, "") ||
            z.find_first_of("!$&'()*+,;=") != std::string_view::npos) {
          return "invalid IPv6 zone";
        }
      }
    }
    if (after.empty()) return std::nullopt;
  } else {
    size_t colon = auth.find(':');
    if (!ValidChars(auth.substr(0, colon), "")) return "invalid character in host name";
    if (colon == std::string_view::npos) return std::nullopt;
    port = auth.substr(colon + 1);
  }
  // Only digits are checked, not the range; an empty port, as in "host:", passes as the generic
  // syntax allows.
  for (char c : port) {
    if (!IsDigit(c)) return "invalid port \":" + std::string(port) + "\" after host";
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> CanonicalIPPort(std::string_view s) {
  auto ipp = ParseIPPort(s);
  if (!ipp) return std::nullopt;
  return ipp->canonical;
}

std::pair<UrlRef, base::Error> ParseUrlRef(std::string_view text) {
  UrlRef ref;
  std::string_view s = text;
  // A scheme is present when the first of ":/?#" is a colon after a valid scheme name.
  size_t first = s.find_first_of(":/?#");
  if (first != std::string_view::npos && s[first] == ':' && first > 0 && IsAlpha(s[0])) {
    std::string_view name = s.substr(0, first);
    // A bad scheme name is not an error yet: the text stays whole and the first-segment check
    // below decides. "example.com:443" does parse, as scheme "example.com" and rest "443", while
    // "my_host:443" fails there because "_" cannot be in a scheme.
    bool ok = true;
    for (char c : name) ok = ok && IsSchemeChar(c);
    if (ok) {
      ref.scheme = std::string(name);
      s.remove_prefix(first + 1);
    }
  }
  if (s.substr(0, 2) == "//") {
    s.remove_prefix(2);
    size_t end = s.find_first_of("/?#");
    std::string_view auth = s.substr(0, end);
    if (auto reason = CheckAuthority(auth)) return {{}, ParseError(text, *reason)};
    ref.hasAuthority = true;
    ref.authority = std::string(auth);
    // Uses the size of |auth| because |end| is npos when nothing follows the authority.
    s.remove_prefix(auth.size());
  }
  ref.rest = std::string(s);

  size_t q = s.find_first_of("?#");
  std::string_view path = s.substr(0, q);
  // Without a scheme or authority, a colon before the first "/" would read as a scheme separator,
  // so it is refused; "./a:b" is fine.
  if (ref.scheme.empty() && !ref.hasAuthority) {
    std::string_view seg = path.substr(0, path.find('/'));
    if (seg.find(':') != std::string_view::npos) {
      if (text.substr(0, 1) == ":") return {{}, ParseError(text, "missing protocol scheme")};
      return {{}, ParseError(text, "first path segment in URL cannot contain colon")};
    }
  }
  if (!ValidChars(path, ":@/")) return {{}, ParseError(text, "invalid character in path")};
  if (q != std::string_view::npos) {
    std::string_view tail = s.substr(q);
    size_t hash = tail.find('#');
    if (tail.front() == '?') {
      // The count leaves out the "?" and stops before the "#": in "?a=b#c" |hash| is 4 and three
      // characters are checked. With no "#", npos takes the rest.
      if (!ValidChars(tail.substr(1, hash == std::string_view::npos ? hash : hash - 1), ":@/?")) {
        return {{}, ParseError(text, "invalid character in query")};
      }
    }
    if (hash != std::string_view::npos && !ValidChars(tail.substr(hash + 1), ":@/?")) {
      return {{}, ParseError(text, "invalid character in fragment")};
    }
  }
  return {std::move(ref), {}};
}

std::pair<Destination, base::Error> ResolveDestination(std::string_view destination) {
  if (destination.empty()) return {{}, base::Error::New(kInvalidDestination)};
  if (auto ipp = ParseIPPort(destination)) {
    return {{"http://" + ipp->urlHost, std::string(destination)}, {}};
  }
  if (IsDigit(destination.front())) {
    std::string urlText = "http://" + std::string(destination);
    if (auto [ref, err] = ParseUrlRef(urlText); err) return {{}, err};
    return {{std::move(urlText), std::string(destination)}, {}};
  }
  auto [ref, err] = ParseUrlRef(destination);
  if (err) return {{}, base::Error::New(kInvalidDestination)};
  std::string text;
  for (char c : ref.scheme) text += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  if (!ref.scheme.empty()) text += ':';
  if (ref.hasAuthority) text += "//" + ref.authority;
  text += ref.rest;
  return {{text, text}, {}};
}

}  // namespace http2
