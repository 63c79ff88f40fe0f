// The HTTP/1.1 request writer: a request record written in origin form to a byte stream, with
// its body read through the request reader.
#pragma once

#include "base/buffered_reader.h"
#include "base/error.h"
#include "base/http1_request.h"
#include "base/stream.h"

#include <boost/asio/awaitable.hpp>

#include <string_view>

namespace base {

// The User-Agent sent when the request has no User-Agent field (also on CONNECT streams).
inline constexpr std::string_view kDefaultUserAgent = "relay-proxy/1.0";

// Writes |req| to |dst|: the request line with the origin-form target and HTTP/1.1, the Host
// line (IDNA ASCII form, zone removed, empty when not a valid Host value), the User-Agent line,
// "Connection: close" when asked for, the framing lines, the other fields sorted by name, an
// empty line, then the body read through |bodySource| (the declared length, or the decoded
// chunked body coded afresh with its trailers). Writes go through a 4096-byte buffer, passed on
// when it is full and whenever the body has no more bytes at hand (before the client is waited
// for), so the head goes out in one write with the body bytes that came with it and the rest of
// the body as it comes. Fails when the host cannot be turned into ASCII, on a malformed or short
// body, and when |dst| fails.
boost::asio::awaitable<Error> WriteRequest(const Request& req, BufferedReader& bodySource,
                                           ByteStream& dst);

}  // namespace base
