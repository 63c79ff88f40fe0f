// relay-bench: a load tool for HTTP proxies with its own origin on loopback.
#pragma once

#include <boost/asio.hpp>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace bench {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// The first byte a client sends to the origin picks what the origin does with the connection.
// 'D' and 'U' are followed by an 8-byte big-endian count.
constexpr char kDownload = 'D';  // origin sends count bytes
constexpr char kUpload = 'U';    // origin reads count bytes, then answers one 'K'
constexpr char kEcho = 'E';      // origin echoes this byte and everything after it
constexpr char kPing = 'P';      // origin echoes this byte
// A connection that starts with "GET " is an HTTP/1.1 keep-alive client: the origin answers
// each request head (requests carry no body) with a 200 and a body of kHttpBodySize bytes,
// and keeps the connection until the client closes it.
constexpr char kHttpGet = 'G';
constexpr size_t kHttpBodySize = 100;
// After D, U and P the client sends kDone and closes; the origin closes once the close comes
// through (nghttpx keeps its stream to the relay open for good when the origin closes first).
constexpr char kDone = 'C';

// Closes |s| when |limit| passes while the guard lives, so that a peer that never answers fails
// the operation waiting on it instead of stalling the run.
class Deadline {
 public:
  Deadline(tcp::socket& s, asio::steady_timer::duration limit)
      : timer_(s.get_executor(), limit), alive_(std::make_shared<bool>(true)) {
    timer_.async_wait([&s, alive = alive_](const boost::system::error_code& ec) {
      if (ec || !*alive) return;
      boost::system::error_code ignored;
      s.close(ignored);
    });
  }
  ~Deadline() {
    *alive_ = false;
    timer_.cancel();
  }
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;

 private:
  asio::steady_timer timer_;
  std::shared_ptr<bool> alive_;
};

// Origin mode: serves the commands and HTTP on |port| (0: any free port) until killed. Prints
// "origin listening on HOST:PORT" once it listens.
int RunOrigin(const std::string& host, uint16_t port);

struct LoadConfig {
  std::string proxyHost = "127.0.0.1";
  uint16_t proxyPort = 0;  // 0: connect to the origin directly (the ceiling)
  std::string originHost = "127.0.0.1";
  uint16_t originPort = 0;
  int pid = 0;       // proxy process whose CPU time and memory are read; 0: none
  int relayPid = 0;  // relay process whose CPU time is read as well; 0: none
  uint64_t bulkBytes = 2ull << 30;
  uint64_t parallelBytes = 1ull << 30;  // total over all tunnels of a parallel run
  std::vector<int> parallel{50, 500};
  int latencyCount = 2000;
  int keepaliveCount = 1000;               // GETs measured per keep-alive figure ...
  std::vector<int> keepaliveConns{1, 20};  // ... spread over this many connections
  std::vector<int> idle{0, 1000, 10000};
  int idleWidth = 200;  // idle tunnels opened at once
  // Tunnels are opened with SOCKS5 (greeting, then CONNECT, each awaiting its reply) instead of
  // an HTTP CONNECT; every figure's name then starts with "socks5_".
  bool socks5 = false;
  std::vector<std::string> tests{"download", "upload", "latency", "parallel"};
};

// Runs the configured tests in order; prints one "name value unit" line per figure.
int RunLoad(const LoadConfig& cfg);

// CPU seconds (user + system) used so far by |pid|; negative when it cannot be read.
double CpuSeconds(int pid);
// Resident set size of |pid| in KiB; negative when it cannot be read.
long RssKiB(int pid);
// Raises the descriptor soft limit to the hard limit.
void RaiseNofile();

}  // namespace bench
