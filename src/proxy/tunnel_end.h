// How a tunnel, or a request that wanted one, ended: what the access log's "end" field tells.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace proxy {

enum class TunnelEnd : uint8_t {
  kBoth,         // both directions ended cleanly (a forwarded request: its response was relayed)
  kClientReset,  // the client connection failed: reset, gone while written to, or left early
  kRelayReset,   // the relay reset the stream, or the stream was lost with its connection
  kGuard,        // the half-closed guard reset it: its open direction stayed silent
  kDrain,        // cut at the deadline of a drain
  kRefused,      // refused: a failed login, a refused port, or the relay's status above 299
  kFailed,       // no tunnel from the relay, or the origin's response was unusable
};

// The word the access log writes for |end|.
constexpr std::string_view tunnelEndName(TunnelEnd end) {
  constexpr std::string_view kNames[] = {"both",  "clientReset", "relayReset", "guard",
                                         "drain", "refused",     "failed"};
  return kNames[static_cast<size_t>(end)];
}

}  // namespace proxy
