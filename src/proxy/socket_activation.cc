/*
 * Takes over listening sockets that a service manager opened, by the LISTEN_* environment
 * variables. takePassedSockets sorts the descriptors into the proxy and status slots and refuses
 * the whole set on the first misfit; adoptListeningSocket then wraps one accepted descriptor for
 * the event loop.
 */
#include "proxy/socket_activation.h"

#include "base/endpoint_text.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <vector>

namespace proxy {

namespace {

namespace asio = boost::asio;

// The first descriptor a service manager passes.
constexpr int kFirstPassedFd = 3;

// The whole text must be a decimal number in range: "3" passes, while "", "3x", " 3" and "+3"
// fail.
bool parseInt(const char* text, long& out) {
  if (text == nullptr || *text == '\0') return false;
  const std::string_view s(text);
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && end == s.data() + s.size();
}

// Empty names are kept so that positions still match the descriptors: "proxy::status" gives three
// names, and "" gives one empty name. Only an unset variable gives none.
std::vector<std::string> splitNames(const char* names) {
  std::vector<std::string> out;
  if (names == nullptr) return out;
  std::string_view rest(names);
  for (;;) {
    const size_t colon = rest.find(':');
    out.emplace_back(rest.substr(0, colon));
    if (colon == std::string_view::npos) return out;
    rest.remove_prefix(colon + 1);
  }
}

bool isLoopback(const sockaddr_storage& ss) {
  if (ss.ss_family == AF_INET) {
    const auto& sin = reinterpret_cast<const sockaddr_in&>(ss);
    return (ntohl(sin.sin_addr.s_addr) >> 24) == 127;
  }
  if (ss.ss_family == AF_INET6) {
    const auto& sin6 = reinterpret_cast<const sockaddr_in6&>(ss);
    if (IN6_IS_ADDR_LOOPBACK(&sin6.sin6_addr)) return true;
    return IN6_IS_ADDR_V4MAPPED(&sin6.sin6_addr) && sin6.sin6_addr.s6_addr[12] == 127;
  }
  return false;
}

// Empty when |fd| is a listening TCP socket on a loopback address; otherwise why not.
std::string whyUnfit(int fd) {
  int type = 0, listening = 0;
  socklen_t len = sizeof type;
  if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) != 0) {
    return "not a socket (" + base::SystemText(base::Error::FromErrno(errno).Code()) + ")";
  }
  // getsockopt writes the length back, so it is set anew before each call.
  len = sizeof listening;
  if (type != SOCK_STREAM || ::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &len) != 0 ||
      listening == 0) {
    return "not a listening TCP socket";
  }
  sockaddr_storage ss{};
  len = sizeof ss;
  // The family check also turns away Unix stream sockets, which pass the type and listening tests.
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0 ||
      (ss.ss_family != AF_INET && ss.ss_family != AF_INET6)) {
    return "not a listening TCP socket";
  }
  if (isLoopback(ss)) return "";
  asio::ip::tcp::endpoint ep;
  std::memcpy(ep.data(), &ss, std::min<size_t>(len, ep.capacity()));
  ep.resize(std::min<size_t>(len, ep.capacity()));
  return base::EndpointText(ep) + " is not a loopback address";
}

}  // namespace

std::pair<PassedSockets, base::Error> takePassedSockets() {
  long pid = 0, count = 0;
  // The variables can be inherited from a parent they were meant for, so they count only when
  // LISTEN_PID is this process.
  const bool forUs = parseInt(std::getenv("LISTEN_PID"), pid) && pid == ::getpid() &&
                     parseInt(std::getenv("LISTEN_FDS"), count) && count >= 1;
  const std::vector<std::string> names = splitNames(std::getenv("LISTEN_FDNAMES"));
  // Removed even when they were not for this process, so that no child inherits them. This comes
  // after the names are copied, since getenv's pointers do not survive it.
  for (const char* var : {"LISTEN_PID", "LISTEN_FDS", "LISTEN_FDNAMES"}) ::unsetenv(var);
  PassedSockets out;
  // Not being socket-activated is no error: the slots simply stay unfilled.
  if (!forUs) return {out, base::Error()};

  for (long i = 0; i < count; ++i) {
    const int fd = kFirstPassedFd + static_cast<int>(i);
    ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    // The list may be shorter than the count; a descriptor beyond it has no name.
    std::string name = i < static_cast<long>(names.size()) ? names[i] : "";
    const std::string which =
        "socket " + std::to_string(fd) + (name.empty() ? "" : " (" + name + ")");
    // A lone socket needs no particular name: anything but "status" makes it the proxy's. |which|
    // was built before, so messages show the name as it was given.
    if (count == 1 && name != "status") name = "proxy";
    int* slot = name == "proxy" ? &out.proxy : name == "status" ? &out.status : nullptr;
    if (slot == nullptr) {
      return {PassedSockets{},
              base::Error::New(which + ": unknown name, expected proxy or status")};
    }
    // A slot of -1 is still free; with two sockets both named "proxy", the second one ends here.
    if (*slot != -1)
      return {PassedSockets{}, base::Error::New(which + ": a second " + name + " socket")};
    if (const std::string why = whyUnfit(fd); !why.empty()) {
      return {PassedSockets{}, base::Error::New(which + ": " + why)};
    }
    *slot = fd;
  }
  return {out, base::Error()};
}

// The acceptor owns |fd| from here on and closes it when destroyed.
std::unique_ptr<asio::ip::tcp::acceptor> adoptListeningSocket(const asio::any_io_executor& ex,
                                                              int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  // The acceptor has to be told the socket's family, so it is read back from the bound address.
  const auto protocol = ss.ss_family == AF_INET6 ? asio::ip::tcp::v6() : asio::ip::tcp::v4();
  return std::make_unique<asio::ip::tcp::acceptor>(ex, protocol, fd);
}

}  // namespace proxy
