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

// How long a stream waits for the relay's final response header block after its HEADERS were
// queued: then it is reset (CANCEL) and the attempt fails, not to be retried.
inline constexpr std::chrono::seconds kResponseTimeout{30};

// Dials one TLS connection to the relay, its handshake complete.
using DialHook = std::function<boost::asio::awaitable<std::pair<TlsConn, base::Error>>()>;

struct TransportSettings {
  DialHook dial;
  uint32_t firstStreamId = 3;
  // A write that makes no progress for this long fails, and the failure sticks.
  std::chrono::nanoseconds writeTimeout = std::chrono::seconds(3);
  std::chrono::nanoseconds responseTimeout = kResponseTimeout;
};

}  // namespace http2
