// The metrics endpoint: the metrics page at GET /metrics on "localhost:<listenMetricsPort>",
// served by the status endpoint's HTTP server (the same accept loop and connection rules).
#pragma once

#include "proxy/status_server.h"

#include <boost/asio/awaitable.hpp>

#include <cstdint>

namespace proxy {

// GET (or HEAD) /metrics: 200 with the page; another method there: 405 with "Allow: GET,
// HEAD"; any other path: 404.
StatusHandler makeMetricsHandler();

// Listens on "localhost:<port>" and serves the page until the server stops; then |onStop| gets
// the reason (also when the socket cannot be opened). By default |onStop| ends the process
// through the plain logger's fatal path, as for the status endpoint.
boost::asio::awaitable<void> runMetricsServer(int64_t port, StatusStopHandler onStop = nullptr);

}  // namespace proxy
