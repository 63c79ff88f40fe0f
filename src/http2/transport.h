// The settings that every HTTP/2 connection to the relay shares.
#pragma once

#include "base/error.h"
#include "http2/tls_conn.h"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <utility>

namespace http2 {

// Dials one TLS connection to the relay, its handshake complete.
using DialHook = std::function<boost::asio::awaitable<std::pair<TlsConn, base::Error>>()>;

struct TransportSettings {
  DialHook dial;
  uint32_t firstStreamId = 3;
  // A write that makes no progress for this long fails, and the failure sticks.
  std::chrono::nanoseconds writeTimeout = std::chrono::seconds(3);
};

}  // namespace http2
