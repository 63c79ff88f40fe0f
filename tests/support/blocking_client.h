// A blocking loopback TCP client for tests that talk to the proxy process as a user's program
// would, every wait bounded; and the CONNECT tunnels and echo exchanges made with it.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace testsupport {

class BlockingClient {
 public:
  // Connects to 127.0.0.1:|port|; ok() tells whether that worked.
  explicit BlockingClient(int port);
  ~BlockingClient();
  BlockingClient(const BlockingClient&) = delete;
  BlockingClient& operator=(const BlockingClient&) = delete;

  bool ok() const { return fd_ >= 0; }
  int fd() const { return fd_; }

  // Sends all of |bytes| (each send bounded by 10 s); false when the connection failed.
  bool Send(std::string_view bytes);
  // Reads exactly |n| bytes; fewer when the peer ends, fails or |timeout| passes.
  std::string Read(size_t n, std::chrono::milliseconds timeout);
  // Reads until the peer closes the connection (end of stream or reset): true, with what came
  // in |out|; false when |timeout| passed first.
  bool ReadToEnd(std::chrono::milliseconds timeout, std::string* out = nullptr);
  // Reads, dropping what comes, until the connection ends: 0 for an end of stream, the errno
  // of the failure (ECONNRESET for a reset); none when |timeout| passed first.
  std::optional<int> WaitEnd(std::chrono::milliseconds timeout);

 private:
  bool WaitReadable(std::chrono::steady_clock::time_point end);

  int fd_ = -1;
};

// Sends a CONNECT for |dest| through the proxy on |proxyPort| and reads its immediate 200
// answer (a test failure when another answer comes).
std::unique_ptr<BlockingClient> ConnectThrough(int proxyPort, const std::string& dest);

// Sends |bytes| through an echo tunnel in pieces, reading each piece back before the next.
::testing::AssertionResult Echoes(BlockingClient& c, const std::string& bytes,
                                  size_t piece = 32768);

// Bytes that differ from one seed and offset to the next, so a lost, repeated or misplaced
// byte shows.
std::string SeededPattern(size_t n, uint32_t seed);

}  // namespace testsupport
