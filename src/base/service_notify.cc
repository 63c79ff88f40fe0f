/*
 * Sends one datagram to a Unix socket and reports failure as an Error that names the address.
 * NotifyServiceManager takes the address from the environment and passes it to
 * NotifyServiceManagerAt, which opens a socket for this one send and closes it again, so no state
 * is kept between calls.
 */
#include "base/service_notify.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <string>

namespace base {

namespace {

Error notifyError(std::string_view address, const std::string& what) {
  return Error::New("notify socket " + std::string(address) + ": " + what);
}

Error notifySystemError(std::string_view address, const char* op, int errnum) {
  const Error err = Error::FromErrno(errnum);
  return Error::Wrap(
      "notify socket " + std::string(address) + ": " + op + ": " + SystemText(err.Code()), err);
}

}  // namespace

Error NotifyServiceManagerAt(std::string_view address, std::string_view state) {
  if (address.empty()) return Error();
  if (address[0] != '/' && address[0] != '@') {
    return notifyError(address, "not an absolute path or an abstract name");
  }
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  // A path is written with its terminating NUL; an abstract name starts with a NUL byte in
  // place of the "@" and is as long as the address says.
  const bool abstract = address[0] == '@';
  // A path gives up one byte to its NUL: with the 108 bytes of Linux, 107 remain for a path and
  // 108 for an abstract name.
  const size_t room = sizeof sa.sun_path - (abstract ? 0 : 1);
  if (address.size() > room) return notifyError(address, "address too long");
  std::memcpy(sa.sun_path, address.data(), address.size());
  if (abstract) sa.sun_path[0] = '\0';
  // For "/a" the length counts 3 bytes of sun_path, the NUL coming from the zeroed sa. For "@a" it
  // counts 2, since a further NUL would become part of the name.
  const socklen_t len =
      static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + address.size() + (abstract ? 0 : 1));

  const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return notifySystemError(address, "socket", errno);
  ssize_t n;
  do {
    n = ::sendto(fd, state.data(), state.size(), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&sa),
                 len);
  } while (n < 0 && errno == EINTR);
  // Saved because close may overwrite errno.
  const int sendErrno = errno;
  ::close(fd);
  if (n < 0) return notifySystemError(address, "sendto", sendErrno);
  return Error();
}

Error NotifyServiceManager(std::string_view state) {
  const char* address = std::getenv("NOTIFY_SOCKET");
  return NotifyServiceManagerAt(address != nullptr ? address : "", state);
}

}  // namespace base
