// The raw bytes of each hostile act of the development relay.
#pragma once

#include "dev_relay/relay_options.h"

#include <cstdint>
#include <string>

namespace devrelay {

// The bytes to send for |mode| in answer to the request on |streamId| (0 when the act comes
// before any request).
std::string HostileBytes(HostileMode mode, int32_t streamId);
// True when the relay closes the connection once those bytes are written; otherwise it
// leaves the connection open (and silent) for the client to end.
bool HostileClosesAfter(HostileMode mode);

}  // namespace devrelay
