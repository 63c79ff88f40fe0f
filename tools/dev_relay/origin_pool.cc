#include "dev_relay/origin_pool.h"

#include <sys/socket.h>

#include <cerrno>

namespace devrelay {
namespace {

// An idle connection is still usable when reading it would wait: the origin has not closed it
// and has sent nothing unasked.
bool StillIdle(boost::asio::ip::tcp::socket& s) {
  char byte;
  const ssize_t n = ::recv(s.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

}  // namespace

std::optional<boost::asio::ip::tcp::socket> OriginPool::Take(const std::string& authority) {
  auto it = idle_.find(authority);
  if (it == idle_.end()) return std::nullopt;
  auto& idle = it->second;
  while (!idle.empty()) {
    boost::asio::ip::tcp::socket s = std::move(idle.back());
    idle.pop_back();
    if (StillIdle(s)) return s;
  }
  return std::nullopt;
}

void OriginPool::Give(const std::string& authority, boost::asio::ip::tcp::socket socket) {
  auto& idle = idle_[authority];
  if (idle.size() < kMaxIdlePerAuthority) idle.push_back(std::move(socket));
}

}  // namespace devrelay
