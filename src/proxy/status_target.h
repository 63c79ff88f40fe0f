// Request targets as the status server sees them: which ones it can read, and which paths
// are not in clean form and get redirected.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace proxy {

// The clean form of an URL path: one slash between segments, no "." segments, ".." segments
// resolved (never above the root), a leading slash, and a trailing slash kept when the path
// had one. "" becomes "/".
std::string cleanURLPath(std::string_view path);

struct TargetCheck {
  // False when the target cannot be read (a bad percent escape, neither a path nor a URL).
  bool valid = false;
  // For a path not in clean form: the clean path, escaped, with the query kept.
  std::optional<std::string> redirect;
};

// Reads the request target of a request with |method|: origin form ("/p?q"), absolute form
// ("http://host/p?q"), "*", or for CONNECT any authority, which is never redirected.
TargetCheck checkRequestTarget(std::string_view method, std::string_view target);

}  // namespace proxy
