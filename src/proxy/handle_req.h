// Serving one accepted client connection: one HTTP/1.1 request, proxy authentication, then a
// tunnel (CONNECT) or a forwarded request, relayed both ways until both directions end.
#pragma once

#include "base/log.h"
#include "http2/client.h"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <string>
#include <string_view>

namespace proxy {

// What every client connection is served with. It outlives every connection task.
struct Frontend {
  http2::Client* relay = nullptr;  // where tunnels are opened; none: every tunnel is refused
  // The "user:password" text that clients must present as Basic proxy credentials; empty: no
  // authentication.
  std::string auth;
};

// Serves |socket| from its first byte to its close; owns it and closes it on every road.
// Records after the request has been read carry "conn" and "req".
boost::asio::awaitable<void> handleReq(boost::asio::ip::tcp::socket socket, base::Logger logger,
                                       const Frontend& frontend);

// "Basic " and the standard base64 encoding of the whole |auth| text.
std::string basicCredentials(std::string_view auth);

// Compares two credential values in time that depends only on their lengths.
bool credentialsEqual(std::string_view got, std::string_view want);

}  // namespace proxy
