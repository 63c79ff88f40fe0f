#include "http2/netlink_events.h"

#include <linux/if_addr.h>
#include <linux/if_link.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>

#include <array>
#include <cstring>
#include <optional>

namespace http2 {
namespace {

// Reads a T at |at| of |bytes| when it fits; the bytes carry no alignment promise.
template <typename T>
std::optional<T> ReadAt(std::span<const uint8_t> bytes, size_t at) {
  if (at > bytes.size() || bytes.size() - at < sizeof(T)) return std::nullopt;
  T out;
  std::memcpy(&out, bytes.data() + at, sizeof(T));
  return out;
}

constexpr size_t Align(size_t n) { return (n + NLMSG_ALIGNTO - 1) & ~size_t{NLMSG_ALIGNTO - 1}; }

std::optional<boost::asio::ip::address> AddressOf(uint8_t family, std::span<const uint8_t> v) {
  if (family == AF_INET && v.size() == 4) {
    std::array<uint8_t, 4> b;
    std::memcpy(b.data(), v.data(), 4);
    return boost::asio::ip::address_v4(b);
  }
  if (family == AF_INET6 && v.size() == 16) {
    std::array<uint8_t, 16> b;
    std::memcpy(b.data(), v.data(), 16);
    return boost::asio::ip::address_v6(b);
  }
  return std::nullopt;
}

// Calls |fn| with the type and value of each attribute of |body| from |at| on; false when one
// does not fit.
template <typename Fn>
bool ForEachAttr(std::span<const uint8_t> body, size_t at, Fn&& fn) {
  while (at < body.size()) {
    std::optional<rtattr> attr = ReadAt<rtattr>(body, at);
    if (!attr || attr->rta_len < sizeof(rtattr) || attr->rta_len > body.size() - at) return false;
    fn(attr->rta_type, body.subspan(at + sizeof(rtattr), attr->rta_len - sizeof(rtattr)));
    at += Align(attr->rta_len);
  }
  return true;
}

// The address of an RTM_NEWADDR or RTM_DELADDR body: IFA_LOCAL where given (the interface's
// own address on a point-to-point link), else IFA_ADDRESS.
std::optional<NetEvent> AddrEvent(NetEvent::Kind kind, std::span<const uint8_t> body) {
  std::optional<ifaddrmsg> msg = ReadAt<ifaddrmsg>(body, 0);
  if (!msg) return std::nullopt;
  std::optional<boost::asio::ip::address> local, address;
  const bool whole = ForEachAttr(body, Align(sizeof(ifaddrmsg)), [&](uint16_t type, auto value) {
    if (type == IFA_LOCAL) local = AddressOf(msg->ifa_family, value);
    if (type == IFA_ADDRESS) address = AddressOf(msg->ifa_family, value);
  });
  std::optional<boost::asio::ip::address> addr = local ? local : address;
  if (!whole || !addr) return std::nullopt;
  return NetEvent{kind, static_cast<int>(msg->ifa_index), *addr};
}

// Operational states of IFLA_OPERSTATE (RFC 2863) that mean the link carries nothing.
constexpr uint8_t kOperNotPresent = 1;
constexpr uint8_t kOperDown = 2;
constexpr uint8_t kOperLowerLayerDown = 3;

// A link is down when it is not up, or when its operational state says so; without that
// state, when it is not running. Links that do not know their state (loopback, many tunnels)
// report it as unknown, and count as up.
std::optional<NetEvent> LinkEvent(uint16_t type, std::span<const uint8_t> body) {
  std::optional<ifinfomsg> msg = ReadAt<ifinfomsg>(body, 0);
  if (!msg) return std::nullopt;
  std::optional<uint8_t> oper;
  if (!ForEachAttr(body, Align(sizeof(ifinfomsg)), [&](uint16_t t, auto value) {
        if (t == IFLA_OPERSTATE && value.size() == 1) oper = value[0];
      })) {
    return std::nullopt;
  }
  bool down = type == RTM_DELLINK || !(msg->ifi_flags & IFF_UP);
  if (oper) {
    down = down || *oper == kOperNotPresent || *oper == kOperDown || *oper == kOperLowerLayerDown;
  } else {
    down = down || !(msg->ifi_flags & IFF_RUNNING);
  }
  return NetEvent{down ? NetEvent::Kind::kLinkDown : NetEvent::Kind::kLinkUp, msg->ifi_index, {}};
}

}  // namespace

std::vector<NetEvent> ParseNetlinkEvents(std::span<const uint8_t> bytes) {
  std::vector<NetEvent> events;
  for (size_t at = 0; at < bytes.size();) {
    std::optional<nlmsghdr> hdr = ReadAt<nlmsghdr>(bytes, at);
    if (!hdr || hdr->nlmsg_len < sizeof(nlmsghdr) || hdr->nlmsg_len > bytes.size() - at) break;
    const std::span<const uint8_t> body =
        bytes.subspan(at + sizeof(nlmsghdr), hdr->nlmsg_len - sizeof(nlmsghdr));
    std::optional<NetEvent> ev;
    switch (hdr->nlmsg_type) {
      case RTM_NEWADDR:
        ev = AddrEvent(NetEvent::Kind::kAddrAdded, body);
        break;
      case RTM_DELADDR:
        ev = AddrEvent(NetEvent::Kind::kAddrRemoved, body);
        break;
      case RTM_NEWLINK:
      case RTM_DELLINK:
        ev = LinkEvent(hdr->nlmsg_type, body);
        break;
      default:
        break;
    }
    if (ev) events.push_back(*ev);
    at += Align(hdr->nlmsg_len);
  }
  return events;
}

}  // namespace http2
