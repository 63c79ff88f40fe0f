// The rtnetlink event reader over any bytes: no crash, no read past the end, and
//   - the events of every prefix of the input are a prefix of the whole input's events (a
//     message is read from its own bytes alone, and a cut one ends the reading);
//   - there are never more events than headers could fit in the input;
//   - an address event carries an IPv4 or IPv6 address, a link event none.
#include "http2/netlink_events.h"

#include <linux/netlink.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <vector>

namespace {

using http2::NetEvent;

[[noreturn]] void Fail(const char* what, size_t size) {
  std::fprintf(stderr, "%s (%zu input bytes)\n", what, size);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> in(data, size);
  const std::vector<NetEvent> all = http2::ParseNetlinkEvents(in);
  if (all.size() > size / NLMSG_HDRLEN) Fail("more events than headers", size);
  for (const NetEvent& ev : all) {
    const bool addrEvent =
        ev.kind == NetEvent::Kind::kAddrAdded || ev.kind == NetEvent::Kind::kAddrRemoved;
    if (addrEvent && !ev.addr.is_v4() && !ev.addr.is_v6())
      Fail("address event without address", size);
    if (!addrEvent && !ev.addr.is_unspecified()) Fail("link event with an address", size);
  }
  for (size_t k = 0; k < size; k += 1 + size / 64) {
    const std::vector<NetEvent> part = http2::ParseNetlinkEvents(in.first(k));
    if (part.size() > all.size()) Fail("a prefix gave more events", size);
    for (size_t i = 0; i < part.size(); ++i) {
      if (!(part[i] == all[i])) Fail("a prefix gave other events", size);
    }
  }
  return 0;
}
