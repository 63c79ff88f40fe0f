// Idle keep-alive connections to origins, kept by authority between the plain-http requests
// the relay forwards, so that one origin connection serves request after request as a client's
// own keep-alive connection would. Used on the relay's thread only.
#pragma once

#include <boost/asio/ip/tcp.hpp>

#include <cstddef>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace devrelay {

class OriginPool {
 public:
  // Idle connections kept per authority; one given back beyond that is closed.
  static constexpr size_t kMaxIdlePerAuthority = 256;

  // The connection to |authority| that went idle last and still looks open (the origin has
  // neither closed it nor sent anything since); none when no such one is kept. Connections
  // found closed on the way are dropped.
  std::optional<boost::asio::ip::tcp::socket> Take(const std::string& authority);
  // Keeps |socket|, open and with its last response read whole, for the next request to
  // |authority|.
  void Give(const std::string& authority, boost::asio::ip::tcp::socket socket);
  // Closes every idle connection (before the relay's event loop goes away).
  void Clear() { idle_.clear(); }

 private:
  std::unordered_map<std::string, std::vector<boost::asio::ip::tcp::socket>> idle_;
};

}  // namespace devrelay
