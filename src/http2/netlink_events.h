// The address and link events of the kernel's routing messages (rtnetlink), read from the bytes
// of one receive. A pure function: no socket, no state. Messages of other types, and parts the
// caller does not need, are skipped; a message whose header is truncated or out of bounds ends
// the reading (what came before it stands), one whose body is malformed is skipped.
#pragma once

#include <boost/asio/ip/address.hpp>

#include <cstdint>
#include <span>
#include <vector>

namespace http2 {

struct NetEvent {
  enum class Kind {
    kAddrAdded,    // an address was given to an interface (or listed by a dump)
    kAddrRemoved,  // an address was taken from an interface
    kLinkUp,       // an interface is up and running
    kLinkDown,     // an interface went down, lost its carrier, or was removed
  };
  Kind kind;
  int ifindex = 0;
  boost::asio::ip::address addr;  // for the address events
  bool operator==(const NetEvent&) const = default;
};

// The events in |bytes|: RTM_NEWADDR and RTM_DELADDR with an IPv4 or IPv6 address,
// RTM_NEWLINK (up and running, or not) and RTM_DELLINK, in order.
std::vector<NetEvent> ParseNetlinkEvents(std::span<const uint8_t> bytes);

}  // namespace http2
