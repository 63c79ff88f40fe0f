#include "support/tcp_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace testsupport {

namespace {

using Clock = std::chrono::steady_clock;

bool WaitReadable(int fd, Clock::time_point end) {
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    const int r = ::poll(&p, 1, static_cast<int>(left.count()));
    if (r > 0) return true;
    if (r < 0 && errno != EINTR) return false;
  }
}

}  // namespace

TcpClient::TcpClient(int port) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (fd_ >= 0 && ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd_);
    fd_ = -1;
  }
  timeval tv{10, 0};
  if (fd_ >= 0) ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

TcpClient::~TcpClient() {
  if (fd_ >= 0) ::close(fd_);
}

bool TcpClient::Send(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

std::string TcpClient::Read(size_t n, std::chrono::milliseconds timeout) {
  std::string out;
  const auto end = Clock::now() + timeout;
  char buf[65536];
  while (out.size() < n) {
    if (!WaitReadable(fd_, end)) break;
    const ssize_t k = ::recv(fd_, buf, std::min(sizeof buf, n - out.size()), 0);
    if (k <= 0) break;
    out.append(buf, static_cast<size_t>(k));
  }
  return out;
}

bool TcpClient::ReadToEnd(std::chrono::milliseconds timeout, std::string* out) {
  const auto end = Clock::now() + timeout;
  char buf[65536];
  while (WaitReadable(fd_, end)) {
    const ssize_t k = ::recv(fd_, buf, sizeof buf, 0);
    if (k == 0 || (k < 0 && errno != EINTR && errno != EAGAIN)) return true;
    if (k > 0 && out != nullptr && out->size() < (1u << 20)) out->append(buf, size_t(k));
  }
  return false;
}

TcpClient::End TcpClient::WaitEnd(std::chrono::milliseconds timeout, std::string* out) {
  const auto end = Clock::now() + timeout;
  char buf[65536];
  while (WaitReadable(fd_, end)) {
    const ssize_t k = ::recv(fd_, buf, sizeof buf, 0);
    if (k == 0) return End::kEof;
    if (k < 0 && errno == ECONNRESET) return End::kReset;
    if (k < 0 && errno != EINTR && errno != EAGAIN) return End::kOtherError;
    if (k > 0 && out != nullptr) out->append(buf, static_cast<size_t>(k));
  }
  return End::kTimeout;
}

void TcpClient::ShutdownWrite() { ::shutdown(fd_, SHUT_WR); }

void TcpClient::ResetClose() {
  const linger l{1, 0};
  ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  ::close(fd_);
  fd_ = -1;
}

std::unique_ptr<TcpClient> ConnectThrough(int proxyPort, const std::string& dest,
                                          const std::string& headers, std::string* answer) {
  auto c = std::make_unique<TcpClient>(proxyPort);
  if (!c->ok()) return nullptr;
  c->Send("CONNECT " + dest + " HTTP/1.1\r\nHost: " + dest + "\r\n" + headers + "\r\n");
  *answer = c->Read(kTunnelOpen.size(), std::chrono::seconds(10));
  return c;
}

std::unique_ptr<TcpClient> ConnectThrough(int proxyPort, const std::string& dest) {
  std::string answer;
  auto c = ConnectThrough(proxyPort, dest, "", &answer);
  if (!c) return std::make_unique<TcpClient>(-1);
  EXPECT_EQ(answer, kTunnelOpen);
  return c;
}

::testing::AssertionResult Echoes(TcpClient& c, const std::string& bytes, size_t piece) {
  for (size_t off = 0; off < bytes.size(); off += piece) {
    const std::string_view part = std::string_view(bytes).substr(off, piece);
    if (!c.Send(part)) return ::testing::AssertionFailure() << "send failed at " << off;
    const std::string back = c.Read(part.size(), std::chrono::seconds(10));
    if (back != part) {
      return ::testing::AssertionFailure() << "echo differs at offset " << off << ": got "
                                           << back.size() << " of " << part.size() << " bytes";
    }
  }
  return ::testing::AssertionSuccess();
}

std::string SeededPattern(size_t n, uint32_t seed) {
  std::string out(n, '\0');
  uint32_t x = seed * 2654435761u + 1;
  for (size_t i = 0; i < n; ++i) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    out[i] = static_cast<char>(x & 0xff);
  }
  return out;
}

}  // namespace testsupport
