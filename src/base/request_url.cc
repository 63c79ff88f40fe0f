/*
 * Parses an HTTP request target into a RequestUrl and turns it back into text. ParseRequestTarget
 * calls parse, which cuts off the scheme, then the query, then the authority, and takes the rest
 * as the path. Host and path are decoded, while userinfo and query stay as sent. shouldEscape
 * holds the character rules shared by unescape's host checks, escape and validEncoded. EscapedPath
 * chooses on output between the path as sent and a fresh escaping.
 */
#include "base/request_url.h"

#include "base/ascii.h"

#include <algorithm>
#include <cstring>

namespace base {

namespace {

enum class Mode { kPath, kHost, kZone, kUserPassword };

// Whether |c| must be percent-encoded in the given part of a URL.
bool shouldEscape(unsigned char c, Mode mode) {
  if (IsAlnum(c)) return false;
  // A host also takes ":" and "[" "]" for ports and IPv6 literals, and "<" ">" and '"', which
  // could not be percent-encoded there.
  if ((mode == Mode::kHost || mode == Mode::kZone) &&
      (IsSubDelim(c) || c == ':' || c == '[' || c == ']' || c == '<' || c == '>' || c == '"')) {
    return false;
  }
  if (c == '-' || c == '_' || c == '.' || c == '~') return false;
  // Reserved characters that some parts take as they are.
  if (c != 0 && std::strchr("$&+,/:;=?@", c) != nullptr) {
    // Of these characters a path escapes just "?", which would start the query. A host or zone
    // gets here with what its own list above did not let through, such as "/" or "@".
    if (mode == Mode::kPath) return c == '?';
    if (mode == Mode::kUserPassword) return c == '@' || c == '/' || c == '?' || c == ':';
    return true;
  }
  return true;
}

Error escapeError(std::string_view s) {
  return Errorf("invalid URL escape \"%.*s\"", int(s.size()), s.data());
}

// Decodes %XX escapes, refusing malformed ones and, in a host, characters a host may not hold.
std::pair<std::string, Error> unescape(std::string_view s, Mode mode) {
  // The first pass refuses bad input, so the decoding loop below can read two hex digits after
  // each "%" without checks.
  for (size_t i = 0; i < s.size();) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == '%') {
      // i + 2 must be a valid index: "%4" has size 2 and is refused. substr(i, 3) stops at the end
      // of s by itself.
      if (i + 2 >= s.size() || !IsHexDigit(s[i + 1]) || !IsHexDigit(s[i + 2])) {
        return {{}, escapeError(s.substr(i, 3))};
      }
      // A host may percent-encode only non-ASCII bytes, and "%25" in a zone.
      if (mode == Mode::kHost && HexValue(s[i + 1]) < 8 && s.substr(i, 3) != "%25") {
        // A first digit below 8 means an ASCII byte: "%41" is refused, "%C3" passes.
        return {{}, escapeError(s.substr(i, 3))};
      }
      if (mode == Mode::kZone) {
        const unsigned char v =
            static_cast<unsigned char>(HexValue(s[i + 1]) << 4 | HexValue(s[i + 2]));
        // A zone is looser than a host: "%41" and "%20" pass, but "%2F" is refused because "/" may
        // not stand in a host.
        if (s.substr(i, 3) != "%25" && v != ' ' && shouldEscape(v, Mode::kHost)) {
          return {{}, escapeError(s.substr(i, 3))};
        }
      }
      i += 3;
      continue;
    }
    if ((mode == Mode::kHost || mode == Mode::kZone) && c < 0x80 && shouldEscape(c, mode)) {
      return {{}, Errorf("invalid character \"%c\" in host name", c)};
    }
    i++;
  }
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); i++) {
    if (s[i] == '%') {
      out.push_back(static_cast<char>(HexValue(s[i + 1]) << 4 | HexValue(s[i + 2])));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return {out, {}};
}

// The hex digits are upper case, so setPath finds "%c3" to differ from the default escaping and
// "%C3" to match it.
std::string escape(std::string_view s, Mode mode) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (char ch : s) {
    const unsigned char c = static_cast<unsigned char>(ch);
    if (shouldEscape(c, mode)) {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    } else {
      out.push_back(ch);
    }
  }
  return out;
}

// Whether |s| is a valid escaped form for the given part (pct-encoding and sub-delims allowed).
bool validEncoded(std::string_view s, Mode mode) {
  return std::all_of(s.begin(), s.end(), [mode](char ch) {
    const unsigned char c = static_cast<unsigned char>(ch);
    return IsSubDelim(c) || c == ':' || c == '@' || c == '[' || c == ']' || c == '%' ||
           !shouldEscape(c, mode);
  });
}

bool validUserinfo(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char ch) {
    const unsigned char c = static_cast<unsigned char>(ch);
    return IsAlnum(c) || IsSubDelim(c) || std::strchr("-._:~%@", ch) != nullptr;
  });
}

// The host part of an authority. A bracketed IPv6 literal may carry a zone ("%25" + zone) and
// must be followed by nothing or a ":" and digits; other hosts are taken with whatever follows
// their last colon, which admission checks later.
std::pair<std::string, Error> parseHost(std::string_view host) {
  if (!host.empty() && host[0] == '[') {
    const size_t i = host.rfind(']');
    if (i == std::string_view::npos) return {{}, Error::New("missing ']' in host")};
    const std::string_view colonPort = host.substr(i + 1);
    bool validPort = colonPort.empty();
    if (!colonPort.empty() && colonPort[0] == ':') {
      validPort = std::all_of(colonPort.begin() + 1, colonPort.end(),
                              [](char c) { return c >= '0' && c <= '9'; });
    }
    if (!validPort) {
      return {{},
              Errorf("invalid port \"%.*s\" after host", int(colonPort.size()), colonPort.data())};
    }
    const size_t zone = host.substr(0, i).find("%25");
    if (zone != std::string_view::npos) {
      // Three pieces, because the zone follows its own rules: "[a%25b]:80" splits into "[a",
      // "%25b" and "]:80", and the result is "[a%b]:80".
      auto [h1, e1] = unescape(host.substr(0, zone), Mode::kHost);
      if (e1) return {{}, e1};
      auto [h2, e2] = unescape(host.substr(zone, i - zone), Mode::kZone);
      if (e2) return {{}, e2};
      auto [h3, e3] = unescape(host.substr(i), Mode::kHost);
      if (e3) return {{}, e3};
      return {h1 + h2 + h3, {}};
    }
  }
  return unescape(host, Mode::kHost);
}

// The last "@" ends the userinfo, so "a@b@h" has host "h" and userinfo "a@b". The fields of url
// are set after the checks have passed, so a failure here leaves them as they were.
Error parseAuthority(std::string_view authority, RequestUrl& url) {
  const size_t at = authority.rfind('@');
  auto [host, err] = parseHost(at == std::string_view::npos ? authority : authority.substr(at + 1));
  if (err) return err;
  if (at != std::string_view::npos) {
    const std::string_view userinfo = authority.substr(0, at);
    if (!validUserinfo(userinfo)) return Error::New("net/url: invalid userinfo");
    // Decoded just to find bad escapes; the raw text is what is kept.
    if (auto [u, uerr] = unescape(userinfo, Mode::kUserPassword); uerr) return uerr;
    url.userinfo = std::string(userinfo);
    url.hasUserinfo = true;
  }
  url.host = std::move(host);
  return {};
}

Error setPath(std::string_view p, RequestUrl& url) {
  auto [path, err] = unescape(p, Mode::kPath);
  if (err) return err;
  url.path = std::move(path);
  // The sent form is stored when the default escaping would not reproduce it: "/a%2Fb" decodes to
  // "/a/b", which escapes to "/a/b", so rawPath is kept. "/a%20b" comes back the same, and rawPath
  // stays empty.
  if (escape(url.path, Mode::kPath) != p) url.rawPath = std::string(p);
  return {};
}

// Splits off the scheme: letters first, then letters, digits, "+", "-", "."; up to ":".
Error getScheme(std::string_view raw, std::string& scheme, std::string_view& rest) {
  for (size_t i = 0; i < raw.size(); i++) {
    const char c = raw[i];
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) continue;
    if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') {
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return Error::New("missing protocol scheme");
      scheme = std::string(raw.substr(0, i));
      rest = raw.substr(i + 1);
      return {};
    }
    // Another character, such as the "/" of "/a:b", means that there is no scheme, which is no
    // error here; a later ":" is ordinary text.
    break;
  }
  rest = raw;
  return {};
}

Error parse(std::string_view raw, RequestUrl& url) {
  if (HasCtlByte(raw)) return Error::New("net/url: invalid control character in URL");
  if (raw.empty()) return Error::New("empty url");
  if (raw == "*") {
    url.path = "*";
    return {};
  }
  std::string_view rest;
  if (Error err = getScheme(raw, url.scheme, rest)) return err;
  url.scheme = AsciiLower(url.scheme);
  if (!rest.empty() && rest.back() == '?' && std::count(rest.begin(), rest.end(), '?') == 1) {
    url.forceQuery = true;
    rest.remove_suffix(1);
  } else if (size_t q = rest.find('?'); q != std::string_view::npos) {
    url.rawQuery = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  if (rest.empty() || rest[0] != '/') {
    if (!url.scheme.empty()) {
      url.opaque = std::string(rest);
      return {};
    }
    return Error::New("invalid URI for request");
  }
  // Without a scheme a leading "//" stays in the path: "//h/a" names no host.
  if (!url.scheme.empty() && rest.substr(0, 2) == "//") {
    std::string_view authority = rest.substr(2);
    rest = {};
    if (size_t slash = authority.find('/'); slash != std::string_view::npos) {
      rest = authority.substr(slash);
      authority = authority.substr(0, slash);
    }
    if (Error err = parseAuthority(authority, url)) return err;
  }
  return setPath(rest, url);
}

}  // namespace

std::string RequestUrl::EscapedPath() const {
  // The fields are public and can change separately, so rawPath is used only while it still
  // decodes to path.
  if (!rawPath.empty() && validEncoded(rawPath, Mode::kPath)) {
    auto [p, err] = unescape(rawPath, Mode::kPath);
    if (!err && p == path) return rawPath;
  }
  // escape would turn this into "%2A".
  if (path == "*") return "*";
  return escape(path, Mode::kPath);
}

std::string RequestUrl::RequestURI() const {
  std::string result = opaque;
  if (result.empty()) {
    result = EscapedPath();
    if (result.empty()) result = "/";
  } else if (result.substr(0, 2) == "//") {
    result = scheme + ":" + result;
  }
  if (forceQuery || !rawQuery.empty()) result += "?" + rawQuery;
  return result;
}

std::string RequestUrl::String() const {
  std::string out;
  if (!scheme.empty()) out += scheme + ":";
  if (!opaque.empty()) {
    out += opaque;
  } else {
    if (!scheme.empty() || !host.empty() || hasUserinfo) {
      out += "//";
      if (hasUserinfo) out += userinfo + "@";
      out += host;
    }
    const std::string p = EscapedPath();
    // Keeps a relative path from running into the host: host "h" and path "a" give "//h/a".
    if (!p.empty() && p[0] != '/' && !host.empty()) out += "/";
    out += p;
  }
  if (forceQuery || !rawQuery.empty()) out += "?" + rawQuery;
  return out;
}

std::pair<RequestUrl, Error> ParseRequestTarget(std::string_view method, std::string_view target) {
  RequestUrl url;
  // An authority-form target is read as the authority of an http URL, then the scheme is dropped.
  const bool justAuthority = method == "CONNECT" && (target.empty() || target[0] != '/');
  // Without the prefix "h:443" would be read as scheme "h" with opaque text "443". The prefix also
  // shows in the error text below.
  const std::string raw = justAuthority ? "http://" + std::string(target) : std::string(target);
  if (Error err = parse(raw, url)) {
    // On failure the caller gets an empty RequestUrl, not the fields filled so far.
    return {{}, Error::Wrap("parse \"" + raw + "\": " + err.Text(), err)};
  }
  if (justAuthority) url.scheme.clear();
  return {std::move(url), {}};
}

}  // namespace base
