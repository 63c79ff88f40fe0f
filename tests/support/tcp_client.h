// A blocking loopback TCP client for tests that talk to a proxy process the way a user's client
// does; every wait is bounded.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace testsupport {

class TcpClient {
 public:
  // Connects to 127.0.0.1:|port|; ok() tells whether that worked.
  explicit TcpClient(int port);
  ~TcpClient();
  TcpClient(const TcpClient&) = delete;
  TcpClient& operator=(const TcpClient&) = delete;

  bool ok() const { return fd_ >= 0; }
  int fd() const { return fd_; }

  // Sends all of |bytes|; false when the connection fails first.
  bool Send(std::string_view bytes);
  // Reads exactly |n| bytes; fewer when the peer ends, fails or |timeout| passes.
  std::string Read(size_t n, std::chrono::milliseconds timeout);
  // Reads until the peer ends the connection (end of stream or reset): true, with what came in
  // |out|; false when |timeout| passed first.
  bool ReadToEnd(std::chrono::milliseconds timeout, std::string* out = nullptr);

  // How a connection ended, as its reader sees it.
  enum class End { kEof, kReset, kOtherError, kTimeout };
  // Reads until the peer ends the connection and tells how; every byte read goes to |out|
  // when given (unbounded).
  End WaitEnd(std::chrono::milliseconds timeout, std::string* out = nullptr);
  // Ends the sending side (a FIN); the connection can still receive.
  void ShutdownWrite();
  // Closes the connection with a reset (SO_LINGER with no time).
  void ResetClose();

 private:
  int fd_ = -1;
};

// The 200 answer that opens a tunnel.
inline constexpr std::string_view kTunnelOpen = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";

// Connects to the proxy at |proxyPort|, sends "CONNECT |dest|" with |headers| (each line ended
// by CR LF) and reads as many bytes as the 200 answer has into |answer|. The client is returned
// whether or not the answer was the 200 one; null when the connection failed.
std::unique_ptr<TcpClient> ConnectThrough(int proxyPort, const std::string& dest,
                                          const std::string& headers, std::string* answer);
// The same without further fields; an answer other than the 200 one is a test failure.
std::unique_ptr<TcpClient> ConnectThrough(int proxyPort, const std::string& dest);

// Sends |bytes| through an echo tunnel in pieces, reading each piece back before the next.
::testing::AssertionResult Echoes(TcpClient& c, const std::string& bytes, size_t piece = 32768);

// Bytes that differ from one seed and offset to the next, so a lost, repeated or misplaced
// byte shows.
std::string SeededPattern(size_t n, uint32_t seed);

}  // namespace testsupport
