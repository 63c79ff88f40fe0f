// Reading address and link events from canned rtnetlink messages, whole, several to a buffer,
// and cut or broken in each place where a reader could go past the end.
#include "http2/netlink_events.h"

#include <gtest/gtest.h>

#include <linux/if_addr.h>
#include <linux/if_link.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

using http2::NetEvent;
using Bytes = std::vector<uint8_t>;
using Kind = NetEvent::Kind;
namespace ip = boost::asio::ip;

// Builds one route attribute: a 4-byte rtattr header, the value, then zero padding up to a
// multiple of 4. rta_len counts the header and the value but not the padding, so a one-byte
// operational state gives length 5 in 8 bytes.
Bytes Attr(uint16_t type, const Bytes& value) {
  rtattr a{};
  a.rta_len = static_cast<unsigned short>(RTA_LENGTH(value.size()));
  a.rta_type = type;
  Bytes out;
  out.insert(out.end(), reinterpret_cast<uint8_t*>(&a), reinterpret_cast<uint8_t*>(&a) + sizeof(a));
  out.insert(out.end(), value.begin(), value.end());
  // The next attribute has to start on a 4-byte boundary, so the padding is part of the bytes
  // although rta_len leaves it out.
  out.resize(RTA_ALIGN(out.size()), 0);
  return out;
}

// Wraps a body in a 16-byte nlmsghdr. nlmsg_len covers header and body without the end padding: a
// 3-byte body gives length 19 in a 20-byte buffer, so another message can follow directly.
Bytes Message(uint16_t type, const Bytes& body) {
  nlmsghdr h{};
  h.nlmsg_len = static_cast<uint32_t>(NLMSG_LENGTH(body.size()));
  h.nlmsg_type = type;
  Bytes out(reinterpret_cast<uint8_t*>(&h), reinterpret_cast<uint8_t*>(&h) + sizeof(h));
  out.insert(out.end(), body.begin(), body.end());
  out.resize(NLMSG_ALIGN(out.size()), 0);
  return out;
}

// Lays out an address message's body: the fixed struct, then the attributes in the order given.
// The order matters to the case that puts the peer's address before the local one.
Bytes AddrBody(uint8_t family, int ifindex, std::vector<Bytes> attrs) {
  ifaddrmsg m{};
  m.ifa_family = family;
  m.ifa_index = static_cast<uint32_t>(ifindex);
  Bytes out(reinterpret_cast<uint8_t*>(&m), reinterpret_cast<uint8_t*>(&m) + sizeof(m));
  out.resize(NLMSG_ALIGN(out.size()), 0);
  for (const Bytes& a : attrs) out.insert(out.end(), a.begin(), a.end());
  return out;
}

// Sets just the index and the flags; the other struct members stay zero. ifinfomsg is 16 bytes, so
// attributes can follow it without padding.
Bytes LinkBody(int ifindex, unsigned flags, std::vector<Bytes> attrs = {}) {
  ifinfomsg m{};
  m.ifi_index = ifindex;
  m.ifi_flags = flags;
  Bytes out(reinterpret_cast<uint8_t*>(&m), reinterpret_cast<uint8_t*>(&m) + sizeof(m));
  for (const Bytes& a : attrs) out.insert(out.end(), a.begin(), a.end());
  return out;
}

// IFLA_OPERSTATE values: unknown 0, down 2, lower layer down 3, up 6.
Bytes Oper(uint8_t state) { return Attr(IFLA_OPERSTATE, {state}); }

// Gives the four address bytes in network order, as the attribute carries them. Text that is no
// IPv4 address throws.
Bytes V4(const char* text) {
  auto b = ip::make_address_v4(text).to_bytes();
  return Bytes(b.begin(), b.end());
}
Bytes V6(const char* text) {
  auto b = ip::make_address_v6(text).to_bytes();
  return Bytes(b.begin(), b.end());
}

// Joins the parts as they are and adds no padding, so a part that was cut short shifts whatever
// comes after it.
Bytes Cat(std::vector<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

NetEvent Addr(Kind k, int ifindex, const char* a) {
  return NetEvent{k, ifindex, ip::make_address(a)};
}
// A link event has no address, so that member is left value-initialised in the expected event.
NetEvent Link(Kind k, int ifindex) { return NetEvent{k, ifindex, {}}; }

// 40 bytes long: 16 of header, 8 of ifaddrmsg and two attributes of 8. Both attributes hold the
// same address.
const Bytes kDelV4 = Message(
    RTM_DELADDR,
    AddrBody(AF_INET, 3, {Attr(IFA_ADDRESS, V4("10.77.0.2")), Attr(IFA_LOCAL, V4("10.77.0.2"))}));
// Has no IFA_LOCAL, so the address must come from IFA_ADDRESS. Placed after a damaged message, it
// shows whether reading went on.
const Bytes kNewV6 =
    Message(RTM_NEWADDR, AddrBody(AF_INET6, 4, {Attr(IFA_ADDRESS, V6("fd00::7"))}));

struct Case {
  std::string name;
  Bytes in;
  std::vector<NetEvent> want;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of Case.
// Failures then show the case name.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class NetlinkEventsTest : public ::testing::TestWithParam<Case> {};

// Compares whole vectors, so the number and order of events count too; an empty list demands that
// nothing is reported.
TEST_P(NetlinkEventsTest, Reads) {
  EXPECT_EQ(http2::ParseNetlinkEvents(GetParam().in), GetParam().want);
}

// Shortens the bytes without touching any length field. Used on a finished message, it leaves a
// header that promises too much; used on a body before Message(), the header fits and the damage
// lies in the attribute.
Bytes Cut(Bytes b, size_t n) {
  b.resize(n);
  return b;
}

// A header whose length says |len|, over the bytes of |b|.
Bytes WithLength(Bytes b, uint32_t len) {
  // nlmsg_len is the first member of nlmsghdr, so overwriting the first four bytes changes the
  // length alone.
  std::memcpy(b.data(), &len, sizeof(len));
  return b;
}

// The broken inputs fall into two groups. A wrong message length ends the reading, since the start
// of the next message is unknown: length 3, below the 16-byte header, also loses the intact kNewV6
// behind it. A short body or a bad attribute costs that one message, and kNewV6 is still reported.
INSTANTIATE_TEST_SUITE_P(
    Table, NetlinkEventsTest,
    ::testing::Values(
        Case{"AddressRemoved", kDelV4, {Addr(Kind::kAddrRemoved, 3, "10.77.0.2")}},
        Case{"AddressAddedV6", kNewV6, {Addr(Kind::kAddrAdded, 4, "fd00::7")}},
        // On a point-to-point link IFA_ADDRESS is the peer's; the interface's own is IFA_LOCAL.
        Case{"LocalBeforePeer",
             Message(RTM_NEWADDR, AddrBody(AF_INET, 5,
                                           {Attr(IFA_ADDRESS, V4("192.0.2.9")),
                                            Attr(IFA_LOCAL, V4("192.0.2.1"))})),
             {Addr(Kind::kAddrAdded, 5, "192.0.2.1")}},
        Case{"LinkUpAndRunning",
             Message(RTM_NEWLINK, LinkBody(2, IFF_UP | IFF_RUNNING)),
             {Link(Kind::kLinkUp, 2)}},
        Case{"LinkLostCarrier",
             Message(RTM_NEWLINK, LinkBody(2, IFF_UP)),
             {Link(Kind::kLinkDown, 2)}},
        Case{"OperStateDown",
             Message(RTM_NEWLINK, LinkBody(2, IFF_UP | IFF_RUNNING, {Oper(2)})),
             {Link(Kind::kLinkDown, 2)}},
        Case{"OperStateLowerLayerDown",
             Message(RTM_NEWLINK, LinkBody(2, IFF_UP | IFF_RUNNING, {Oper(3)})),
             {Link(Kind::kLinkDown, 2)}},
        // A tunnel that does not know its state and does not say it runs is still up.
        Case{"OperStateUnknownIsUp",
             Message(RTM_NEWLINK, LinkBody(9, IFF_UP, {Attr(IFLA_MTU, {0, 5, 0, 0}), Oper(0)})),
             {Link(Kind::kLinkUp, 9)}},
        Case{"LinkAttributePastItsMessageSkipsIt",
             Cat({Message(RTM_NEWLINK, Cut(LinkBody(2, IFF_UP, {Oper(2)}), sizeof(ifinfomsg) + 3)),
                  kNewV6}),
             {Addr(Kind::kAddrAdded, 4, "fd00::7")}},
        Case{"LinkSetDown", Message(RTM_NEWLINK, LinkBody(2, 0)), {Link(Kind::kLinkDown, 2)}},
        Case{"LinkRemoved",
             Message(RTM_DELLINK, LinkBody(2, IFF_UP | IFF_RUNNING)),
             {Link(Kind::kLinkDown, 2)}},
        Case{"SeveralInOrderOthersSkipped",
             Cat({kNewV6, Message(RTM_NEWROUTE, Bytes(12, 0)), Message(NLMSG_DONE, Bytes(4, 0)),
                  kDelV4}),
             {Addr(Kind::kAddrAdded, 4, "fd00::7"), Addr(Kind::kAddrRemoved, 3, "10.77.0.2")}},
        Case{"Empty", {}, {}}, Case{"HeaderCut", Cut(kDelV4, sizeof(nlmsghdr) - 1), {}},
        Case{"MessageCutLaterOnesLost",
             Cat({kNewV6, Cut(kDelV4, kDelV4.size() - 4)}),
             {Addr(Kind::kAddrAdded, 4, "fd00::7")}},
        Case{"LengthPastTheEnd", WithLength(kDelV4, 4096), {}},
        Case{"LengthShorterThanItsHeader", Cat({WithLength(kDelV4, 3), kNewV6}), {}},
        Case{"BodyShorterThanItsStruct",
             Cat({Message(RTM_DELADDR, Bytes(3, 0)), Message(RTM_NEWLINK, Bytes(5, 0)), kNewV6}),
             {Addr(Kind::kAddrAdded, 4, "fd00::7")}},
        Case{"AttributePastItsMessageSkipsIt",
             Cat({Message(RTM_DELADDR, Cut(AddrBody(AF_INET, 3, {Attr(IFA_LOCAL, V4("10.77.0.2"))}),
                                           NLMSG_ALIGN(sizeof(ifaddrmsg)) + 6)),
                  kNewV6}),
             {Addr(Kind::kAddrAdded, 4, "fd00::7")}},
        Case{
            "AttributeLengthZeroSkipsIt",
            Cat({Message(RTM_DELADDR, Cat({AddrBody(AF_INET, 3, {}), Bytes{0, 0, 2, 0}})), kNewV6}),
            {Addr(Kind::kAddrAdded, 4, "fd00::7")}},
        Case{"AddressOfTheWrongSizeSkipped",
             Message(RTM_DELADDR, AddrBody(AF_INET6, 3, {Attr(IFA_ADDRESS, V4("10.0.0.1"))})),
             {}},
        Case{"NoAddressSkipped", Message(RTM_DELADDR, AddrBody(AF_INET, 3, {})), {}}),
    [](const ::testing::TestParamInfo<Case>& info) { return info.param.name; });

}  // namespace
