// The status endpoint: an HTTP server on "localhost:<listenStatusPort>" that answers every
// request with {"currentRelay":"<relay IP address>"}.
#pragma once

#include "proxy/status_server.h"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <cstdint>
#include <string>

namespace proxy {

// The relay address the endpoint reports, worked out once: an IP address literal as typed,
// with no lookup; otherwise the first address the system resolver gives for |relayHost|;
// "0.0.0.0" when the lookup fails or gives nothing.
boost::asio::awaitable<std::string> statusRelayAddress(std::string relayHost);

// The body of every status reply: {"currentRelay":"<relayAddress>"}, no trailing newline.
std::string statusBody(const std::string& relayAddress);

// The status handler: status 200, "Content-Type: application/json" and statusBody().
// A failed body write is logged "Error writing proxy status: %v" through the plain logger.
StatusHandler makeStatusHandler(std::string relayAddress);

// Works out the relay address of |relayHost|, listens on "localhost:<port>" and serves until
// the server stops; then |onStop| gets the reason (also when the socket cannot be opened).
// By default |onStop| ends the process through the plain logger's fatal path.
boost::asio::awaitable<void> runProxyStatusServer(std::string relayHost, int64_t port,
                                                  StatusStopHandler onStop = nullptr);

// Serves the endpoint on an open |acceptor| for the relay address |relayAddress|.
boost::asio::awaitable<void> serveProxyStatus(boost::asio::ip::tcp::acceptor& acceptor,
                                              std::string relayAddress,
                                              StatusStopHandler onStop = nullptr);

}  // namespace proxy
