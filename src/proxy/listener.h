// The local proxy's listening socket and its accept loop.
#pragma once

#include "base/error.h"
#include "base/log.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <utility>

namespace proxy {

// Opens a TCP listener at "localhost:<port>": "localhost" resolved by the system resolver, the
// first IPv4 address of the answer bound (or the first address when there is none), address
// reuse set before bind, the system's maximum backlog. Port 0 lets the system pick.
std::pair<std::unique_ptr<boost::asio::ip::tcp::acceptor>, base::Error> listenLocalhost(
    boost::asio::any_io_executor ex, int64_t port);

// Sets the options every accepted client connection gets: no-delay, keep-alive with 15 s idle
// time and 15 s probe interval.
void setClientSocketOptions(boost::asio::ip::tcp::socket& socket);

// Receives each accepted connection (options already set) and the logger derived for it.
using ConnectionHandler = std::function<void(boost::asio::ip::tcp::socket, base::Logger)>;

// Accepts connections until |acceptor| is closed. A failed accept logs ERROR "Couldn't accept
// client connection" with "err"; after a temporary failure (isTemporaryAcceptError) the loop
// pauses as AcceptPause says before the next attempt, after any other it goes on at once. Each
// accepted connection goes to |handler| with a logger derived from |logger| under the group
// "handleReq".
boost::asio::awaitable<void> acceptLoop(boost::asio::ip::tcp::acceptor& acceptor,
                                        base::Logger logger, ConnectionHandler handler);

}  // namespace proxy
