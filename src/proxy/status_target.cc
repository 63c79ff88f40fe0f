#include "proxy/status_target.h"

#include <vector>

namespace proxy {

namespace {

bool isHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

// Decodes %XX escapes; nothing when an escape is malformed.
std::optional<std::string> percentDecode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    if (i + 2 >= s.size()) return std::nullopt;
    if (!isHex(s[i + 1]) || !isHex(s[i + 2])) return std::nullopt;
    out += static_cast<char>(hexValue(s[i + 1]) * 16 + hexValue(s[i + 2]));
    i += 2;
  }
  return out;
}

// Escapes a path for a Location header: letters, digits, "-_.~" and "$&+,/:;=@" stay as they
// are, every other byte becomes %XX.
std::string escapePath(std::string_view path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const char ch : path) {
    const auto c = static_cast<unsigned char>(ch);
    const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      std::string_view("-_.~$&+,/:;=@").find(ch) != std::string_view::npos;
    if (keep) {
      out += ch;
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  return out;
}

// The scheme at the start of |s| ("http" of "http://..."), or empty when there is none.
std::string_view schemeOf(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (letter) continue;
    if (i > 0 && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.')) continue;
    if (c == ':' && i > 0) return s.substr(0, i);
    return {};
  }
  return {};
}

}  // namespace

std::string cleanURLPath(std::string_view path) {
  if (path.empty()) return "/";
  std::vector<std::string_view> segments;
  size_t i = 0;
  while (i < path.size()) {
    size_t end = path.find('/', i);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view seg = path.substr(i, end - i);
    if (seg == "..") {
      if (!segments.empty()) segments.pop_back();
    } else if (!seg.empty() && seg != ".") {
      segments.push_back(seg);
    }
    i = end + 1;
  }
  std::string out;
  for (const auto seg : segments) {
    out += '/';
    out += seg;
  }
  if (out.empty()) return "/";
  if (path.back() == '/') out += '/';
  return out;
}

TargetCheck checkRequestTarget(std::string_view method, std::string_view target) {
  TargetCheck check;
  if (method == "CONNECT" || target == "*") {
    check.valid = !target.empty();
    return check;
  }
  std::string_view rest = target;
  std::string_view query;
  bool hasQuery = false;
  if (const size_t q = rest.find('?'); q != std::string_view::npos) {
    query = rest.substr(q + 1);
    hasQuery = true;
    rest = rest.substr(0, q);
  }
  std::string_view rawPath;
  if (!rest.empty() && rest[0] == '/') {
    rawPath = rest;
  } else {
    const std::string_view scheme = schemeOf(rest);
    if (scheme.empty()) return check;
    rest.remove_prefix(scheme.size() + 1);
    if (rest.substr(0, 2) == "//") {
      const size_t slash = rest.find('/', 2);
      rawPath = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
    }
    // Otherwise an opaque target: no path.
  }
  const std::optional<std::string> path = percentDecode(rawPath);
  if (!path) return check;
  check.valid = true;
  const std::string clean = cleanURLPath(*path);
  if (clean != *path) {
    std::string location = escapePath(clean);
    if (hasQuery && !query.empty()) {
      location += '?';
      // The query is kept as sent, except that bytes outside ASCII are escaped.
      for (const char ch : query) {
        const auto c = static_cast<unsigned char>(ch);
        if (c < 0x80) {
          location += ch;
        } else {
          location += '%';
          location += "0123456789ABCDEF"[c >> 4];
          location += "0123456789ABCDEF"[c & 0xF];
        }
      }
    }
    check.redirect = std::move(location);
  }
  return check;
}

}  // namespace proxy
