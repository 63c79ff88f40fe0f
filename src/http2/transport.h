// The settings that every HTTP/2 client connection to the relay shares.
#pragma once

#include "base/error.h"
#include "http2/tls_conn.h"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>

namespace http2 {

// Dials one TLS connection to the relay. Takes a network name, an address and a TLS
// configuration (none here); the relay client's hook ignores all three.
using DialHook = std::function<boost::asio::awaitable<std::pair<TlsConn, base::Error>>(
    std::string network, std::string addr, const void* tlsConfig)>;

struct TransportSettings {
  DialHook dial;
  bool disableCompression = true;
  uint32_t firstStreamId = 3;
  // A write that makes no progress for this long fails, and the failure sticks.
  std::chrono::nanoseconds writeTimeout = std::chrono::seconds(3);
  // Zero: no read-idle health check, no idle-connection timeout.
  std::chrono::nanoseconds readIdleTimeout{0};
  std::chrono::nanoseconds idleConnTimeout{0};
};

}  // namespace http2
