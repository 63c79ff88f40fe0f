// The front end's counters: plain integers owned by the event-loop thread, bumped where the
// events already happen; the metrics page (metrics_page.h) renders them on request. Nothing
// here allocates, looks anything up or takes a lock.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>

namespace proxy {

// The road a client connection or a tunnel took.
enum class Road : uint8_t {
  kConnect,  // an HTTP CONNECT request
  kForward,  // a forwarded absolute-form request
  kSocks5,   // a SOCKS5 CONNECT
  kNone,     // connections only: it ended before its first request was read
};
inline constexpr size_t kRoads = 3;      // the roads of tunnels
inline constexpr size_t kConnRoads = 4;  // the roads of connections, kNone included

// Why no tunnel was set up.
enum class SetupFailure : uint8_t {
  kRefusedPort,      // the destination does not split, or its port is refused
  kNoTunnel,         // the relay client could not open the stream
  kRelayStatus,      // the relay answered with a status above 299
  kResponseTimeout,  // the relay's response headers did not come in time
  kClientLeft,       // the client closed or reset its connection before the relay answered
};
inline constexpr size_t kSetupFailures = 5;

enum class AuthFailure : uint8_t { kMissing, kWrong };
inline constexpr size_t kAuthFailures = 2;

// A histogram of seconds with fixed buckets.
class Histogram {
 public:
  // Upper bounds of the buckets, in seconds; the "+Inf" bucket follows.
  static constexpr std::array<double, 14> kBounds = {0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1,
                                                     0.25,  0.5,    1,     2.5,  5,     10,   30};
  void Observe(std::chrono::steady_clock::duration d);

  // Observations at or below kBounds[i] (cumulative), and all of them.
  uint64_t CumulativeCount(size_t i) const;
  uint64_t Count() const { return count_; }
  double Sum() const { return sum_; }

 private:
  std::array<uint64_t, kBounds.size()> buckets_{};  // observations in each bucket alone
  uint64_t count_ = 0;
  double sum_ = 0;
};

struct Metrics {
  std::array<uint64_t, kConnRoads> connectionsAccepted{};
  std::array<int64_t, kConnRoads> connectionsOpen{};
  std::array<uint64_t, kRoads> tunnelsOpened{};
  std::array<int64_t, kRoads> tunnelsOpen{};
  std::array<uint64_t, kSetupFailures> setupFailures{};
  std::array<std::array<uint64_t, kAuthFailures>, kRoads> authFailures{};
  uint64_t bytesToDestinations = 0;
  uint64_t bytesToClients = 0;
  Histogram setupSeconds;  // request read to the relay's response headers
  uint64_t acceptErrors = 0;
  uint64_t guardResets = 0;  // tunnels the half-closed guard reset
  uint64_t accessLogDropped = 0;
};

// The process's counters.
Metrics& metrics();

inline size_t index(Road r) { return static_cast<size_t>(r); }
inline size_t index(SetupFailure f) { return static_cast<size_t>(f); }
inline size_t index(AuthFailure f) { return static_cast<size_t>(f); }

}  // namespace proxy
