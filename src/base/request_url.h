// The URL of an HTTP/1.1 request as a request reader parses it: the request target in origin
// form ("/a?b"), absolute form ("http://h/a?b"), authority form (CONNECT "h:443") or "*".
#pragma once

#include "base/error.h"

#include <string>
#include <string_view>
#include <utility>

namespace base {

struct RequestUrl {
  std::string scheme;    // folded to lower case; empty when none
  std::string opaque;    // the text after "scheme:" when it does not begin with "/"
  std::string userinfo;  // raw userinfo before "@" in the authority; see hasUserinfo
  bool hasUserinfo = false;
  std::string host;         // host or host:port, percent-decoded; empty when none
  std::string path;         // percent-decoded path
  std::string rawPath;      // the path as sent, when its escaping differs from the default one
  bool forceQuery = false;  // a "?" with an empty query
  std::string rawQuery;     // the query as sent, without "?"

  // The path in escaped form: the client's own escaping where it encodes |path| validly,
  // otherwise the default escaping.
  std::string EscapedPath() const;
  // The origin-form target: escaped path ("/" when empty) or opaque text, then "?" and the
  // query when there is one (also an empty one marked with "?").
  std::string RequestURI() const;
  // The whole URL as text, for logs.
  std::string String() const;
};

// Parses a request target. For the method "CONNECT" a target that does not begin with "/" is
// an authority (host:port) and fills only |host|. Other targets must be an absolute URL, an
// absolute path or "*". The port of an authority is not checked here.
std::pair<RequestUrl, Error> ParseRequestTarget(std::string_view method, std::string_view target);

}  // namespace base
