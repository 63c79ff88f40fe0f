// Counters of the relay connections: plain integers owned by the event-loop thread, bumped
// where the events happen (dials, connection ends, streams entering and leaving a session)
// and read by the metrics page.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace http2 {

// Why a relay connection ended.
enum class RelayConnEnd : uint8_t {
  kIdleClose,         // the pool closed it (no stream, not needed), or it closed with none left
  kGoaway,            // the relay sent GOAWAY and the last stream ended
  kKeepAliveTimeout,  // TCP keep-alive or the user timeout gave up on a silent path
  kError,             // any other failure: a read or write error, the write timeout, a bad frame
};
inline constexpr size_t kRelayConnEnds = 4;

struct RelayMetrics {
  int64_t connectionsOpen = 0;  // HTTP/2 connections made and not yet closed
  uint64_t dialsOk = 0;         // TLS dials to the relay that completed their handshake
  uint64_t dialsFailed = 0;
  std::array<uint64_t, kRelayConnEnds> connectionsEnded{};
  int64_t streamsOpen = 0;  // tunnel streams open in a session
};

// The process's counters.
inline RelayMetrics& relayMetrics() {
  static RelayMetrics m;
  return m;
}

}  // namespace http2
