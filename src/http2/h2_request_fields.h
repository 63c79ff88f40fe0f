// The header block of one CONNECT request, checked in full before anything is sent.
#pragma once

#include "base/error.h"
#include "http2/h2_session.h"

#include <nghttp2/nghttp2.h>

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace http2 {

// The text of the error for an authority that is not a valid host.
inline constexpr std::string_view kInvalidHostText = "http2: invalid Host header";

// A request's header block: |fields| point into |text|.
struct RequestFields {
  std::vector<std::string> text;
  std::vector<nghttp2_nv> fields;
  size_t listSize = 0;  // the header list size: name + value + 32 per field
};

// Builds the header block of |req| into |out|: ":authority" (in IDNA ASCII form), ":method"
// "CONNECT", the request's own fields in order with lower-case names, then "user-agent"
// unless the request has one. Connection-specific fields are left out. Fails, leaving |out|
// untouched, on an authority with bytes not allowed in a host, a field name that is not a
// token, or a value with a control character other than tab.
base::Error BuildRequestFields(const TunnelRequest& req, RequestFields& out);

}  // namespace http2
