// NetWatcher: follows the machine's addresses and links through an rtnetlink socket read on the
// event loop, and tells its owner which local addresses went out of use: an address removed
// from its interface, or every address of an interface whose link went down.
#pragma once

#include "base/log.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace http2 {

struct NetEvent;

// Local addresses that went out of use, and why.
struct LostAddresses {
  enum class Why {
    kAddressRemoved,  // |addrs| holds the one removed address
    kLinkDown,        // |link| went down, lost its carrier or was removed
  };
  Why why;
  std::string link;  // the interface's name, where known
  std::vector<boost::asio::ip::address> addrs;
};

class NetWatcher : public std::enable_shared_from_this<NetWatcher> {
 public:
  using Handler = std::function<void(const LostAddresses&)>;

  // Opens the socket (address and link groups, IPv4 and IPv6), asks for the current
  // addresses and starts reading; |onLost| is called on |ex|. Without a socket (no permission,
  // a sandbox) it logs one DEBUG record on |logger| and returns null.
  static std::shared_ptr<NetWatcher> Start(boost::asio::any_io_executor ex, base::Logger logger,
                                           Handler onLost);

  NetWatcher(boost::asio::any_io_executor ex, int fd, Handler onLost);
  // Closes the socket; the handler is not called again.
  void Stop();

 private:
  boost::asio::awaitable<void> ReadLoop(std::shared_ptr<NetWatcher> self);
  void Handle(const NetEvent& ev);
  // Asks the kernel to list every address (answered on the same socket).
  void RequestAddresses();

  boost::asio::posix::stream_descriptor sock_;
  Handler onLost_;
  std::map<int, std::set<boost::asio::ip::address>> addrs_;  // by interface index
  std::set<int> linksDown_;
};

}  // namespace http2
