// The destination of a tunnel stream: from the text a caller names (host:port, an IP address
// and port, or a URL reference) to the CONNECT request's URL text and its authority.
#pragma once

#include "base/error.h"

#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace http2 {

struct Destination {
  // The request URL text: "http://" and the address for an IP address and port or a name that
  // begins with a digit, otherwise the re-serialised URL reference.
  std::string urlText;
  // The request's Host, sent as ":authority".
  std::string authority;
};

// Works out the URL text and authority of |destination|, taking the first rule that applies:
//   1. an IP address and port (see CanonicalIPPort): "http://" + canonical text; authority
//      unchanged;
//   2. a first character that is an ASCII digit: "http://" + destination; authority unchanged;
//   3. a URL reference (RFC 3986 generic syntax; the scheme folded to lower case): the
//      re-serialised text for both.
// Fails with "an invalid destination addr: not a IPPort or URL" when no rule applies (an
// empty destination included), and with the URL parser's error when the URL text of rule 2
// does not parse. Never throws; any input is safe.
std::pair<Destination, base::Error> ResolveDestination(std::string_view destination);

// The canonical text of an IP address and port, or none when |s| is not one. Accepted forms:
// IPv4 dotted decimal (four fields 0-255, leading zeros allowed) ":" port, and a bracketed
// IPv6 address with an optional "%zone" ":" port; the port is decimal 0-65535. The canonical
// text has no leading zeros for IPv4 and the RFC 5952 form for IPv6 ("[addr%zone]:port").
std::optional<std::string> CanonicalIPPort(std::string_view s);

// A parsed URI reference (RFC 3986 section 4.1, with RFC 6874 zones in IPv6 literals).
struct UrlRef {
  std::string scheme;  // as written; empty for a relative reference
  bool hasAuthority = false;
  std::string authority;  // userinfo@host:port as written, without the "//"
  std::string rest;       // path, query and fragment as written
};

// Parses |text| by the generic syntax. The error reads `parse "<text>": <reason>`.
std::pair<UrlRef, base::Error> ParseUrlRef(std::string_view text);

}  // namespace http2
