// Text of a TCP endpoint for logs and error messages.
#pragma once

#include <boost/asio/ip/tcp.hpp>

#include <string>

namespace base {

// "host:port" for an endpoint, with brackets around an IPv6 address: "127.0.0.1:5555",
// "[::1]:5555".
std::string EndpointText(const boost::asio::ip::tcp::endpoint& ep);

}  // namespace base
