// The receiving end of the service manager's notify protocol, for tests: a Unix datagram socket
// bound to a fresh socket path or abstract name, whose address a child gets as NOTIFY_SOCKET.
#pragma once

#include <chrono>
#include <optional>
#include <string>

namespace testsupport {

class NotifyListener {
 public:
  // |abstract|: an abstract name (the address starts with "@"); otherwise a path in a fresh
  // temporary directory. Aborts the test process when the socket cannot be made.
  explicit NotifyListener(bool abstract);
  ~NotifyListener();  // closes the socket and removes the path and its directory
  NotifyListener(const NotifyListener&) = delete;
  NotifyListener& operator=(const NotifyListener&) = delete;

  // The address as NOTIFY_SOCKET holds it: "/tmp/.../notify" or "@relay-proxy-test/...".
  const std::string& address() const { return address_; }
  int fd() const { return fd_; }

  // The next datagram, waiting up to |timeout| (zero: only one already queued).
  std::optional<std::string> Receive(std::chrono::milliseconds timeout);

 private:
  int fd_ = -1;
  std::string address_;
  std::string dir_;  // the temporary directory of a socket path
};

}  // namespace testsupport
