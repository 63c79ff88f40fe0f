// relay-bench: a load tool for HTTP proxies with its own origin on loopback.
#pragma once

#include <boost/asio.hpp>

#include <cstdint>
#include <functional>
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
// A connection that starts with "CONNECT " asks the origin to be its own HTTP/1.1 proxy: the
// origin answers 200 and serves the connection as above from the next byte on.
constexpr char kConnect = 'C';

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

// Opens a listening socket on |host|:|port| (0: any free port) and prints "|what| listening on
// HOST:PORT".
tcp::acceptor Listen(asio::io_context& io, const std::string& host, uint16_t port,
                     const char* what);

// Accepts connections on |acc| for good and hands each to |serve|; after a failed accept (out of
// descriptors, say) it waits 10 ms rather than spin.
asio::awaitable<void> AcceptForever(tcp::acceptor& acc, std::function<void(tcp::socket)> serve);

// Origin mode: serves the commands and HTTP on |port| (0: any free port) until killed. Prints
// "origin listening on HOST:PORT" once it listens.
int RunOrigin(const std::string& host, uint16_t port);

// Delay mode: forwards every connection on 127.0.0.1:|port| (0: any free port) to
// 127.0.0.1:|targetPort|, each byte |delayUs| after it arrived, each way; the first bytes a
// client sends on each connection wait |dialExtraMs| more. Prints "delay listening on
// HOST:PORT" once it listens, then "connection accepted" for each connection; runs until killed.
int RunDelay(uint16_t port, uint16_t targetPort, int delayUs, int dialExtraMs);

// TLS front mode: terminates TLS on 127.0.0.1:|port| (0: any free port) with the certificate
// and key in the PEM files, and passes each connection's plaintext on to 127.0.0.1:|targetPort|.
// Prints "tls front listening on HOST:PORT" once it listens; runs until killed.
int RunTlsFront(uint16_t port, uint16_t targetPort, const std::string& certFile,
                const std::string& keyFile);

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
  // Put before every figure's name (after it, "socks5_" when socks5 is set).
  std::string prefix;
  // The relay's round trip as the delaying forwarder makes it; when set, set-up and burst
  // times are also given in round trips ("_rtt" figures).
  double relayRttMs = 0;
  // The burst test: tunnels opened at once; tunnels held first (the last of them makes the
  // proxy dial a spare connection), of which burstClose are reset before the burst; the wait
  // before the burst, and before the second burst (for the dial to finish).
  int burst = 50;
  int burstHold = 82;
  int burstClose = 60;
  int burstSettleMs = 100;
  int burstSpareWaitMs = 3000;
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
