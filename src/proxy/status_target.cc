/*
 * Decides whether a request target is readable and whether its path needs a redirect.
 * checkRequestTarget parses the target, rebuilds the path with cleanURLPath and compares the two
 * texts; any difference yields a redirect.
 */
#include "proxy/status_target.h"

#include "base/request_url.h"

#include <vector>

namespace proxy {

namespace {

// Escapes the bytes outside ASCII, as a Location header carries them.
std::string hexEscapeNonASCII(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const char ch : s) {
    // Where char is signed, bytes from 0x80 up are negative and would pass the ASCII test without
    // this cast.
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x80) {
      out += ch;
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  return out;
}

}  // namespace

// Treats the segments as a stack that ".." pops: "/a//b/../c/" leaves a and c, which gives
// "/a/c/".
std::string cleanURLPath(std::string_view path) {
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
  auto [url, err] = base::ParseRequestTarget(method, target);
  if (err) return check;
  check.valid = true;
  if (method == "CONNECT" || url.path == "*") return check;
  std::string clean = cleanURLPath(url.path);
  if (clean != url.path) {
    base::RequestUrl location;
    location.path = std::move(clean);
    location.rawQuery = url.rawQuery;
    check.redirect = hexEscapeNonASCII(location.RequestURI());
  }
  return check;
}

}  // namespace proxy
