/*
 * Keeps a table of local addresses per interface from rtnetlink messages and reports those that go
 * out of use. Start binds the socket, requests a dump of the current addresses and spawns
 * ReadLoop, which passes each parsed event to Handle. Handle updates addrs_ and linksDown_ and
 * calls onLost_. The dump matters because a link-down event carries no addresses, so they must
 * already be in the table.
 */
#include "http2/net_watcher.h"

#include "base/spawn.h"
#include "http2/netlink_events.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <span>

namespace http2 {
namespace {

namespace asio = boost::asio;

// One receive: a datagram of the kernel's (dumps come in parts of a page or two).
constexpr size_t kRecvBuffer = 64 * 1024;

// The name lookup fails once the interface is gone, so the decimal index stands in: index 7 gives
// "7".
std::string LinkName(int ifindex) {
  char name[IF_NAMESIZE] = {};
  if (::if_indextoname(static_cast<unsigned>(ifindex), name) == nullptr) {
    return std::to_string(ifindex);
  }
  return name;
}

}  // namespace

std::shared_ptr<NetWatcher> NetWatcher::Start(asio::any_io_executor ex, base::Logger logger,
                                              Handler onLost) {
  const int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_NONBLOCK | SOCK_CLOEXEC, NETLINK_ROUTE);
  int err = fd < 0 ? errno : 0;
  if (fd >= 0) {
    sockaddr_nl local{};
    local.nl_family = AF_NETLINK;
    local.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR;
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof(local)) != 0) {
      err = errno;
      ::close(fd);
    }
  }
  if (err != 0) {
    logger.Debug("Network changes are not watched",
                 {base::Str("err", std::string("rtnetlink: ") + std::strerror(err))});
    return nullptr;
  }
  auto watcher = std::make_shared<NetWatcher>(ex, fd, std::move(onLost));
  // The bind above has already joined the groups, so a change made while the dump runs still
  // arrives as an event.
  watcher->RequestAddresses();
  base::Spawn(ex, watcher->ReadLoop(watcher));
  return watcher;
}

NetWatcher::NetWatcher(asio::any_io_executor ex, int fd, Handler onLost)
    : sock_(ex, fd), onLost_(std::move(onLost)) {}

// Closing the socket ends the pending wait in ReadLoop, which then finishes and lets go of its
// reference to the watcher.
void NetWatcher::Stop() {
  onLost_ = nullptr;
  boost::system::error_code ignored;
  sock_.close(ignored);
}

void NetWatcher::RequestAddresses() {
  struct {
    nlmsghdr hdr;
    ifaddrmsg msg;
  } req{};
  req.hdr.nlmsg_len = sizeof(req);
  req.hdr.nlmsg_type = RTM_GETADDR;
  req.hdr.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  // AF_UNSPEC asks for IPv4 and IPv6 addresses in one dump.
  req.msg.ifa_family = AF_UNSPEC;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  // A failed request only leaves the link-down case without addresses to name.
  (void)::sendto(sock_.native_handle(), &req, sizeof(req), 0,
                 reinterpret_cast<const sockaddr*>(&kernel), sizeof(kernel));
}

// The unnamed argument lives in the coroutine frame and keeps the watcher alive while the loop
// runs, so dropping the pointer from Start does not end it; Stop does.
asio::awaitable<void> NetWatcher::ReadLoop(std::shared_ptr<NetWatcher> /*self*/) {
  std::vector<uint8_t> buf(kRecvBuffer);
  while (sock_.is_open()) {
    auto [ec] = co_await sock_.async_wait(asio::posix::stream_descriptor::wait_read,
                                          asio::as_tuple(asio::use_awaitable));
    if (ec || !sock_.is_open()) break;
    for (;;) {
      const ssize_t n = ::recv(sock_.native_handle(), buf.data(), buf.size(), 0);
      if (n < 0) {
        // Events were dropped while the socket was full: learn the addresses anew.
        if (errno == ENOBUFS) RequestAddresses();
        if (errno == EINTR || errno == ENOBUFS) continue;
        break;  // EAGAIN: all read
      }
      if (n == 0) break;
      for (const NetEvent& ev : ParseNetlinkEvents({buf.data(), static_cast<size_t>(n)})) {
        // The handler may call Stop in the middle of a batch; the remaining events are then
        // dropped.
        if (!sock_.is_open()) co_return;
        Handle(ev);
      }
    }
  }
}

void NetWatcher::Handle(const NetEvent& ev) {
  switch (ev.kind) {
    case NetEvent::Kind::kAddrAdded:
      // A set, so an address listed again by a repeated dump changes nothing.
      addrs_[ev.ifindex].insert(ev.addr);
      break;
    case NetEvent::Kind::kAddrRemoved:
      addrs_[ev.ifindex].erase(ev.addr);
      if (onLost_) {
        onLost_(
            LostAddresses{LostAddresses::Why::kAddressRemoved, LinkName(ev.ifindex), {ev.addr}});
      }
      break;
    case NetEvent::Kind::kLinkUp:
      // Clearing the mark lets the next link-down be reported again.
      linksDown_.erase(ev.ifindex);
      break;
    case NetEvent::Kind::kLinkDown: {
      // A link that is down reports again on every other change: once is enough.
      if (!linksDown_.insert(ev.ifindex).second) break;
      const auto it = addrs_.find(ev.ifindex);
      if (it == addrs_.end() || it->second.empty() || !onLost_) break;
      // The addresses stay in addrs_, so if the kernel later removes them too, each is reported
      // once more as kAddressRemoved.
      onLost_(LostAddresses{LostAddresses::Why::kLinkDown,
                            LinkName(ev.ifindex),
                            {it->second.begin(), it->second.end()}});
      break;
    }
  }
}

}  // namespace http2
