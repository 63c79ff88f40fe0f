// The header block of one CONNECT request, checked in full before anything is sent.
#pragma once

#include "base/error.h"
#include "http2/h2_conn.h"
#include "http2/h2_stream.h"

#include <cstddef>
#include <string_view>

namespace http2 {

// The "user-agent" value sent when the request carries none.
inline constexpr std::string_view kDefaultUserAgent = "relay-proxy/1.0";

// The text of the error for an authority that is not a valid host.
inline constexpr std::string_view kInvalidHostText = "http2: invalid Host header";

// Builds the header block of |req| into |st| (fieldText and fields): ":authority" (in IDNA
// ASCII form), ":method" "CONNECT", the request's own fields in order with lower-case names,
// then "user-agent" unless the request has one. Connection-specific fields are left out.
// Fails, leaving |st| untouched, on an authority with bytes not allowed in a host, a field
// name that is not a token, or a value with a control character other than tab. On success
// |listSize| is the header list size (name + value + 32 per field).
base::Error BuildRequestFields(const TunnelRequest& req, H2Stream& st, size_t& listSize);

}  // namespace http2
