/*
 * Binds a Unix datagram socket under a name no other listener uses, either abstract or in a new
 * temporary directory, and hands out its datagrams one at a time within a deadline.
 */
#include "support/notify_listener.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace testsupport {

namespace {

[[noreturn]] void Die(const char* what) {
  std::perror(what);
  std::abort();
}

}  // namespace

NotifyListener::NotifyListener(bool abstract) {
  static std::atomic<int> counter{0};
  fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) Die("socket");
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  socklen_t len = 0;
  if (abstract) {
    // The process id keeps parallel test processes apart and the counter keeps listeners within
    // one process apart.
    address_ = "@relay-proxy-test/" + std::to_string(::getpid()) + "/" +
               std::to_string(counter.fetch_add(1));
    std::memcpy(sa.sun_path, address_.data(), address_.size());
    sa.sun_path[0] = '\0';
    // Every byte within the length counts in an abstract name, so it must stop at the last
    // character; trailing zeros would make a different name.
    len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + address_.size());
  } else {
    const char* tmp = std::getenv("TMPDIR");
    std::string tmpl =
        std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/relay-notify-XXXXXX";
    if (::mkdtemp(tmpl.data()) == nullptr) Die("mkdtemp");
    dir_ = tmpl;
    address_ = dir_ + "/notify";
    // A length equal to the array is refused too, as the terminating NUL needs a place.
    if (address_.size() >= sizeof sa.sun_path) Die("socket path too long");
    std::memcpy(sa.sun_path, address_.c_str(), address_.size() + 1);
    len = sizeof sa;
  }
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&sa), len) != 0) Die("bind");
}

NotifyListener::~NotifyListener() {
  ::close(fd_);
  if (!dir_.empty()) {
    ::unlink(address_.c_str());
    ::rmdir(dir_.c_str());
  }
}

std::optional<std::string> NotifyListener::Receive(std::chrono::milliseconds timeout) {
  // Fixed once, so that retries do not extend the wait.
  const auto end = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end - std::chrono::steady_clock::now());
    pollfd p{fd_, POLLIN, 0};
    // Clamped at 0 because poll() takes a negative timeout as waiting forever.
    const int r = ::poll(&p, 1, static_cast<int>(std::max<int64_t>(left.count(), 0)));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return std::nullopt;
    char buf[4096];
    const ssize_t n = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
    // An empty datagram gives an empty string, distinct from nullopt; one longer than the buffer
    // is cut to 4096 bytes.
    if (n >= 0) return std::string(buf, static_cast<size_t>(n));
    if (errno != EAGAIN && errno != EINTR) return std::nullopt;
  }
}

}  // namespace testsupport
