// The client side of the load tool: opens tunnels through a proxy (or straight to the origin)
// and measures throughput, set-up latency, CPU time per GiB, memory per idle tunnel and a burst of
// tunnels during a dial of the proxy's; and sends plain HTTP requests through it on keep-alive
// connections.
#include "bench.h"

#include "proxy/socks5.h"

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <string_view>

namespace bench {
namespace {

using asio::awaitable;
using asio::use_awaitable;
namespace http = boost::beast::http;
using Clock = std::chrono::steady_clock;
constexpr auto kTuple = asio::as_tuple(use_awaitable);
constexpr size_t kChunk = 256 * 1024;
constexpr double kGiB = 1024.0 * 1024 * 1024;
constexpr double kMiB = 1024.0 * 1024;

// Put before every figure's name; set once by RunLoad.
std::string figurePrefix;

void Figure(const std::string& name, double value, const char* unit) {
  std::printf("%s%s %.3f %s\n", figurePrefix.c_str(), name.c_str(), value, unit);
  std::fflush(stdout);
}

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// With a relay that far away (cfg.relayRttMs), prints |ms| as "<name>_rtt": in relay round trips.
void RoundTrips(const LoadConfig& cfg, const std::string& name, double ms) {
  if (cfg.relayRttMs > 0) Figure(name + "_rtt", ms / cfg.relayRttMs, "rtt");
}

// Bounds for one tunnel: opening it or one echo, and one bulk transfer.
constexpr auto kStepLimit = std::chrono::seconds(10);
constexpr auto kTransferLimit = std::chrono::seconds(600);

// Writes |out| and reads exactly |want| back; false when anything else comes.
awaitable<bool> Exchange(tcp::socket& s, const std::string& out, const std::string& want) {
  auto [wec, w] = co_await asio::async_write(s, asio::buffer(out), kTuple);
  if (wec) co_return false;
  std::string got(want.size(), '\0');
  auto [rec, r] = co_await asio::async_read(s, asio::buffer(got), kTuple);
  co_return !rec && got == want;
}

// The SOCKS5 exchange as a client such as curl has it: the greeting and its answer, then the
// CONNECT and its reply.
awaitable<bool> Socks5Connect(tcp::socket& s, const LoadConfig& cfg) {
  namespace socks5 = proxy::socks5;
  const std::string greeting = socks5::EncodeGreeting({{0x00}});
  if (!co_await Exchange(s, greeting, socks5::EncodeMethodChoice(socks5::Method::kNoAuth))) {
    co_return false;
  }
  const std::string request = socks5::EncodeRequest(
      socks5::Request::To(socks5::Command::kConnect, cfg.originHost, cfg.originPort));
  co_return co_await Exchange(s, request, socks5::EncodeReply(socks5::Reply::kSucceeded));
}

// Connects to the proxy, or straight to the origin without one. Returns no socket on failure.
awaitable<std::optional<tcp::socket>> Dial(const LoadConfig& cfg) {
  auto ex = co_await asio::this_coro::executor;
  tcp::socket s(ex);
  Deadline deadline(s, kStepLimit);
  bool direct = cfg.proxyPort == 0;
  tcp::endpoint ep(asio::ip::make_address(direct ? cfg.originHost : cfg.proxyHost),
                   direct ? cfg.originPort : cfg.proxyPort);
  auto [ec] = co_await s.async_connect(ep, kTuple);
  if (ec) co_return std::nullopt;
  s.set_option(tcp::no_delay(true));
  co_return std::move(s);
}

// Opens one tunnel to the origin: TCP to the proxy, CONNECT, the 200 answer (or the SOCKS5
// exchange). Returns no socket on any failure.
awaitable<std::optional<tcp::socket>> OpenTunnel(const LoadConfig& cfg) {
  auto dialed = co_await Dial(cfg);
  if (!dialed || cfg.proxyPort == 0) co_return dialed;
  tcp::socket s = std::move(*dialed);
  Deadline deadline(s, kStepLimit);
  if (cfg.socks5) {
    if (!co_await Socks5Connect(s, cfg)) co_return std::nullopt;
    co_return std::move(s);
  }
  std::string target = cfg.originHost + ":" + std::to_string(cfg.originPort);
  std::string req = "CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n\r\n";
  auto [wec, w] = co_await asio::async_write(s, asio::buffer(req), kTuple);
  if (wec) co_return std::nullopt;
  // Nothing follows the answer before the first command, so reading past the head loses nothing.
  std::string head;
  char buf[512];
  while (head.find("\r\n\r\n") == std::string::npos) {
    auto [rec, n] = co_await s.async_read_some(asio::buffer(buf), kTuple);
    if (rec || head.size() > 8192) co_return std::nullopt;
    head.append(buf, n);
  }
  if (head.compare(0, 12, "HTTP/1.1 200") != 0 && head.compare(0, 12, "HTTP/1.0 200") != 0) {
    co_return std::nullopt;
  }
  co_return std::move(s);
}

std::array<char, 9> Command(char cmd, uint64_t count) {
  std::array<char, 9> b{};
  b[0] = cmd;
  for (int i = 8; i >= 1; --i, count >>= 8) b[i] = static_cast<char>(count & 0xff);
  return b;
}

awaitable<bool> Download(tcp::socket& s, uint64_t count) {
  Deadline deadline(s, kTransferLimit);
  auto cmd = Command(kDownload, count);
  auto [wec, w] = co_await asio::async_write(s, asio::buffer(cmd), kTuple);
  if (wec) co_return false;
  std::vector<char> buf(kChunk);
  while (count > 0) {
    auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), kTuple);
    if (ec) co_return false;
    count -= n < count ? n : count;
  }
  co_return true;
}

awaitable<bool> Upload(tcp::socket& s, uint64_t count) {
  Deadline deadline(s, kTransferLimit);
  auto cmd = Command(kUpload, count);
  auto [wec, w] = co_await asio::async_write(s, asio::buffer(cmd), kTuple);
  if (wec) co_return false;
  static const std::vector<char> data(kChunk, 'u');
  while (count > 0) {
    size_t n = count < kChunk ? static_cast<size_t>(count) : kChunk;
    auto [ec, m] = co_await asio::async_write(s, asio::buffer(data.data(), n), kTuple);
    if (ec) co_return false;
    count -= m;
  }
  char k = 0;
  auto [rec, n] = co_await asio::async_read(s, asio::buffer(&k, 1), kTuple);
  co_return !rec && k == 'K';
}

awaitable<bool> EchoOne(tcp::socket& s, char e = kEcho) {
  Deadline deadline(s, kStepLimit);
  auto [wec, w] = co_await asio::async_write(s, asio::buffer(&e, 1), kTuple);
  if (wec) co_return false;
  char r = 0;
  auto [rec, n] = co_await asio::async_read(s, asio::buffer(&r, 1), kTuple);
  co_return !rec && r == e;
}

// Tells the origin that the job is done (it closes on that) and closes this side.
awaitable<void> Finish(tcp::socket& s) {
  char done = kDone;
  co_await asio::async_write(s, asio::buffer(&done, 1), kTuple);
  boost::system::error_code ignored;
  s.close(ignored);
}

awaitable<bool> DownloadAndFinish(tcp::socket& s, uint64_t count) {
  bool ok = co_await Download(s, count);
  co_await Finish(s);
  co_return ok;
}

// CPU seconds of the proxy and of the relay, read around a measured piece of work.
struct CpuMark {
  double proxy = -1, relay = -1;
  static CpuMark Now(const LoadConfig& cfg) {
    // Straight to the origin the relay carries nothing, so its time is not read.
    bool direct = cfg.proxyPort == 0;
    return {cfg.pid && !direct ? CpuSeconds(cfg.pid) : -1,
            cfg.relayPid && !direct ? CpuSeconds(cfg.relayPid) : -1};
  }
};

// How CPU time is given: per GiB moved, or per request.
struct CpuPer {
  const char* suffix;  // of the figure's name
  const char* unit;
  double scale;  // from CPU seconds per unit of work to |unit|
};
constexpr CpuPer kPerGiB{"_s_per_GiB", "s/GiB", 1};
constexpr CpuPer kPerRequest{"_us_per_req", "us", 1e6};

// Prints "<prefix>_cpu<per>" for the proxy and "<prefix>_relay_cpu<per>" for the relay: the CPU
// time spent between |a| and |b| divided by |work| (GiB or requests).
void CpuFigures(const std::string& prefix, const LoadConfig& cfg, CpuMark a, CpuMark b, double work,
                const CpuPer& per) {
  if (work <= 0) return;
  if (cfg.pid && a.proxy >= 0 && b.proxy >= 0) {
    Figure(prefix + "_cpu" + per.suffix, (b.proxy - a.proxy) / work * per.scale, per.unit);
  }
  if (cfg.relayPid && a.relay >= 0 && b.relay >= 0) {
    Figure(prefix + "_relay_cpu" + per.suffix, (b.relay - a.relay) / work * per.scale, per.unit);
  }
}

awaitable<void> Bulk(const LoadConfig& cfg, bool down) {
  std::string name = down ? "download" : "upload";
  auto s = co_await OpenTunnel(cfg);
  if (!s) {
    Figure(name + "_errors", 1, "count");
    co_return;
  }
  auto cpu0 = CpuMark::Now(cfg);
  auto t0 = Clock::now();
  bool ok = false;
  if (down) {
    ok = co_await Download(*s, cfg.bulkBytes);
  } else {
    ok = co_await Upload(*s, cfg.bulkBytes);
  }
  double secs = Seconds(Clock::now() - t0);
  auto cpu1 = CpuMark::Now(cfg);
  co_await Finish(*s);
  if (!ok) {
    Figure(name + "_errors", 1, "count");
    co_return;
  }
  Figure(name + "_MiB_s", static_cast<double>(cfg.bulkBytes) / kMiB / secs, "MiB/s");
  CpuFigures(name, cfg, cpu0, cpu1, static_cast<double>(cfg.bulkBytes) / kGiB, kPerGiB);
}

awaitable<void> Latency(const LoadConfig& cfg) {
  std::vector<double> us;
  int errors = 0;
  for (int i = -20; i < cfg.latencyCount; ++i) {  // the first 20 warm the relay connection
    auto t0 = Clock::now();
    auto s = co_await OpenTunnel(cfg);
    // No co_await inside && or ?: (g++ 12 gets those wrong).
    bool ok = false;
    if (s) ok = co_await EchoOne(*s, kPing);
    double t = Seconds(Clock::now() - t0) * 1e6;
    if (s) co_await Finish(*s);
    if (!ok) {
      ++errors;
    } else if (i >= 0) {
      us.push_back(t);
    }
  }
  if (us.empty()) {
    Figure("latency_errors", errors, "count");
    co_return;
  }
  std::sort(us.begin(), us.end());
  auto pct = [&](double p) {
    return us[std::min(us.size() - 1, static_cast<size_t>(p * us.size()))];
  };
  for (auto [name, p] : {std::pair{"p50", 0.50}, {"p90", 0.90}, {"p99", 0.99}}) {
    Figure(std::string("latency_") + name + "_us", pct(p), "us");
    RoundTrips(cfg, std::string("latency_") + name, pct(p) / 1000);
  }
  if (errors) Figure("latency_errors", errors, "count");
}

// Opens tunnels into |out| until it holds |target|, |width| at a time; with |echo| each one is
// proven end to end by one echoed byte. Returns the number of failures.
awaitable<int> OpenMany(const LoadConfig& cfg, std::vector<tcp::socket>& out, size_t target,
                        bool echo, int width) {
  int errors = 0;
  size_t claimed = out.size();      // tunnels open or being opened
  size_t failuresAllowed = target;  // bounds the loop when every attempt fails
  auto worker = [&]() -> awaitable<void> {
    while (claimed < target && failuresAllowed > 0) {
      ++claimed;
      auto s = co_await OpenTunnel(cfg);
      bool ok = s.has_value();
      if (ok && echo) ok = co_await EchoOne(*s);
      if (ok) {
        out.push_back(std::move(*s));
      } else {
        --claimed;
        ++errors;
        --failuresAllowed;
      }
    }
  };
  auto ex = co_await asio::this_coro::executor;
  int running = width;
  asio::steady_timer done(ex, Clock::time_point::max());
  for (int i = 0; i < width; ++i) {
    asio::co_spawn(ex, worker(), [&](std::exception_ptr) {
      if (--running == 0) done.cancel();
    });
  }
  co_await done.async_wait(kTuple);
  co_return errors;
}

awaitable<void> Parallel(const LoadConfig& cfg, int n) {
  std::string name = "parallel" + std::to_string(n);
  std::vector<tcp::socket> tunnels;
  int errors = co_await OpenMany(cfg, tunnels, n, false, std::min(n, 100));
  uint64_t each = cfg.parallelBytes / n;
  auto ex = co_await asio::this_coro::executor;
  int running = static_cast<int>(tunnels.size());
  int failed = 0;
  asio::steady_timer done(ex, Clock::time_point::max());
  auto cpu0 = CpuMark::Now(cfg);
  auto t0 = Clock::now();
  for (auto& s : tunnels) {
    asio::co_spawn(ex, DownloadAndFinish(s, each), [&](std::exception_ptr e, bool ok) {
      if (e || !ok) ++failed;
      if (--running == 0) done.cancel();
    });
  }
  if (running > 0) co_await done.async_wait(kTuple);
  double secs = Seconds(Clock::now() - t0);
  auto cpu1 = CpuMark::Now(cfg);
  double bytes = static_cast<double>(each) * static_cast<double>(tunnels.size() - failed);
  Figure(name + "_MiB_s", bytes / kMiB / secs, "MiB/s");
  CpuFigures(name, cfg, cpu0, cpu1, bytes / kGiB, kPerGiB);
  if (errors + failed) Figure(name + "_errors", errors + failed, "count");
}

awaitable<void> Idle(const LoadConfig& cfg) {
  std::vector<tcp::socket> tunnels;
  auto ex = co_await asio::this_coro::executor;
  // One tunnel first so the relay connection exists before the baseline.
  {
    auto s = co_await OpenTunnel(cfg);
    if (s) co_await EchoOne(*s);
  }
  long base = -1, last = -1;
  size_t lastCount = 0;
  int errors = 0;
  for (int target : cfg.idle) {
    errors += co_await OpenMany(cfg, tunnels, target, true, cfg.idleWidth);
    asio::steady_timer settle(ex, std::chrono::seconds(2));
    co_await settle.async_wait(kTuple);
    if (!cfg.pid) continue;
    long rss = RssKiB(cfg.pid);
    Figure("idle" + std::to_string(target) + "_rss_KiB", static_cast<double>(rss), "KiB");
    if (target == 0 || base < 0) base = rss;
    last = rss;
    lastCount = tunnels.size();
  }
  Figure("idle_tunnels_open", static_cast<double>(tunnels.size()), "count");
  if (base >= 0 && lastCount > 0) {
    Figure("idle_KiB_per_tunnel", static_cast<double>(last - base) / static_cast<double>(lastCount),
           "KiB");
  }
  Figure("idle_errors", errors, "count");
}

// Closes |s| with a reset (no lingering FIN), as a client that gives up does: the proxy resets
// the tunnel's stream at once, whatever the relay does with a stream's end.
void Abort(tcp::socket& s) {
  boost::system::error_code ignored;
  s.set_option(asio::socket_base::linger(true, 0), ignored);
  s.close(ignored);
}

// Opens cfg.burst tunnels at once, each proven by one echoed byte; returns the milliseconds
// until the last of them has its byte back, and adds the failures to |errors|.
awaitable<double> BurstOnce(const LoadConfig& cfg, std::vector<tcp::socket>& out, int& errors) {
  auto t0 = Clock::now();
  errors += co_await OpenMany(cfg, out, cfg.burst, true, cfg.burst);
  co_return Seconds(Clock::now() - t0) * 1e3;
}

awaitable<void> Sleep(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(kTuple);
}

// A burst of tunnels while the proxy dials a spare relay connection, and the same burst once
// that connection is up. cfg.burstHold tunnels are opened and held, the last one alone: with a
// relay that takes 100 streams per connection, relay-proxy dials a spare connection when a
// selection leaves fewer than 20 free, so the 82nd starts the dial. cfg.burstClose of them are
// reset again so that the connection in use has room for the whole burst, and the burst is
// opened at once while the dial is still on (the delaying forwarder holds every dial long;
// bench/run.sh). Then the burst is reset, the dial is given time to finish, and
// the same burst is opened again.
awaitable<void> Burst(const LoadConfig& cfg) {
  const std::string name = "burst" + std::to_string(cfg.burst);
  {
    auto s = co_await OpenTunnel(cfg);
    if (s) co_await EchoOne(*s);
    if (s) Abort(*s);
  }
  std::vector<tcp::socket> held, burst;
  int errors = co_await OpenMany(cfg, held, std::max(0, cfg.burstHold - 1), true, 10);
  errors += co_await OpenMany(cfg, held, cfg.burstHold, true, 1);
  for (int i = 0; i < cfg.burstClose && !held.empty(); ++i) {
    Abort(held.back());
    held.pop_back();
  }
  co_await Sleep(std::chrono::milliseconds(cfg.burstSettleMs));
  const double dial = co_await BurstOnce(cfg, burst, errors);
  for (auto& s : burst) Abort(s);
  burst.clear();
  co_await Sleep(std::chrono::milliseconds(cfg.burstSpareWaitMs));
  const double noDial = co_await BurstOnce(cfg, burst, errors);
  for (auto& s : burst) Abort(s);
  for (auto& s : held) Abort(s);
  Figure(name + "_dial_ms", dial, "ms");
  Figure(name + "_nodial_ms", noDial, "ms");
  RoundTrips(cfg, name + "_dial", dial);
  RoundTrips(cfg, name + "_nodial", noDial);
  if (noDial > 0) Figure(name + "_dial_over_nodial", dial / noDial, "ratio");
  if (errors) Figure(name + "_errors", errors, "count");
}

// One keep-alive HTTP client connection and what it has read past the last response.
struct HttpClient {
  tcp::socket s;
  boost::beast::flat_buffer buf;
};

// The GET sent again and again: in absolute form to a proxy, in origin form to the origin.
std::string KeepaliveRequest(const LoadConfig& cfg) {
  const std::string host = cfg.originHost + ":" + std::to_string(cfg.originPort);
  const std::string target = cfg.proxyPort == 0 ? "/keepalive" : "http://" + host + "/keepalive";
  return "GET " + target + " HTTP/1.1\r\nHost: " + host + "\r\n\r\n";
}

// Sends |request| |count| times on |c|, each once the previous response has come whole (status
// 200 and the origin's body). Stops at the first failure; returns how many came whole.
awaitable<int> GetMany(HttpClient& c, const std::string& request, int count) {
  for (int i = 0; i < count; ++i) {
    Deadline deadline(c.s, kStepLimit);
    auto [wec, w] = co_await asio::async_write(c.s, asio::buffer(request), kTuple);
    if (wec) co_return i;
    http::response_parser<http::string_body> parser;
    auto [rec, r] = co_await http::async_read(c.s, c.buf, parser, kTuple);
    if (rec || parser.get().result_int() != 200 || parser.get().body().size() != kHttpBodySize) {
      co_return i;
    }
  }
  co_return count;
}

// Requests sent on the keep-alive connections before the clock starts, over all of them.
constexpr int kKeepaliveWarmup = 20;

// Runs GetMany on every client at once, client i sending counts[i] requests; returns how many
// came whole on each.
awaitable<std::vector<int>> GetManyAtOnce(std::vector<HttpClient>& clients,
                                          const std::string& request,
                                          const std::vector<int>& counts) {
  auto ex = co_await asio::this_coro::executor;
  std::vector<int> answered(clients.size(), 0);
  size_t running = clients.size();
  asio::steady_timer done(ex, Clock::time_point::max());
  for (size_t i = 0; i < clients.size(); ++i) {
    asio::co_spawn(ex, GetMany(clients[i], request, counts[i]),
                   [&, i](std::exception_ptr e, int n) {
                     answered[i] = e ? 0 : n;
                     if (--running == 0) done.cancel();
                   });
  }
  if (running > 0) co_await done.async_wait(kTuple);
  co_return answered;
}

// cfg.keepaliveCount GETs spread over |conns| keep-alive connections, each connection sending
// its share one request after another, all connections at once, after a warm-up run the same
// way (so that everything the requests pass through is open before the clock starts). Returns
// the requests that failed: on a failure, the rest of that connection's share counts as failed
// too.
awaitable<int> Keepalive(const LoadConfig& cfg, int conns) {
  const std::string name = "keepalive" + std::to_string(conns);
  const std::string request = KeepaliveRequest(cfg);
  std::vector<HttpClient> clients;
  std::vector<int> shares;
  int errors = 0;
  for (int i = 0; i < conns; ++i) {
    const int share = cfg.keepaliveCount / conns + (i < cfg.keepaliveCount % conns ? 1 : 0);
    auto s = co_await Dial(cfg);
    if (!s) {
      errors += share;
      continue;
    }
    clients.push_back(HttpClient{std::move(*s), {}});
    shares.push_back(share);
  }
  const int warmup = std::max(1, kKeepaliveWarmup / conns);
  std::vector<int> warm =
      co_await GetManyAtOnce(clients, request, std::vector<int>(clients.size(), warmup));
  for (size_t i = clients.size(); i-- > 0;) {
    if (warm[i] == warmup) continue;
    errors += shares[i];
    clients.erase(clients.begin() + static_cast<std::ptrdiff_t>(i));
    shares.erase(shares.begin() + static_cast<std::ptrdiff_t>(i));
  }
  auto cpu0 = CpuMark::Now(cfg);
  auto t0 = Clock::now();
  std::vector<int> answered = co_await GetManyAtOnce(clients, request, shares);
  double secs = Seconds(Clock::now() - t0);
  auto cpu1 = CpuMark::Now(cfg);
  int whole = 0;
  for (size_t i = 0; i < clients.size(); ++i) {
    whole += answered[i];
    errors += shares[i] - answered[i];
  }
  if (whole > 0) {
    Figure(name + "_req_s", whole / secs, "req/s");
    CpuFigures(name, cfg, cpu0, cpu1, whole, kPerRequest);
  }
  co_return errors;
}

awaitable<void> Run(const LoadConfig& cfg) {
  for (const auto& t : cfg.tests) {
    if (t == "download") co_await Bulk(cfg, true);
    if (t == "upload") co_await Bulk(cfg, false);
    if (t == "latency") co_await Latency(cfg);
    if (t == "parallel") {
      for (int n : cfg.parallel) co_await Parallel(cfg, n);
    }
    if (t == "idle") co_await Idle(cfg);
    if (t == "burst") co_await Burst(cfg);
    if (t == "keepalive") {
      int errors = 0;
      for (int conns : cfg.keepaliveConns) errors += co_await Keepalive(cfg, std::max(1, conns));
      Figure("keepalive_errors", errors, "count");
    }
  }
}

}  // namespace

int RunLoad(const LoadConfig& cfg) {
  RaiseNofile();
  figurePrefix = cfg.prefix + (cfg.socks5 ? "socks5_" : "");
  asio::io_context io(1);
  int status = 0;
  asio::co_spawn(io, Run(cfg), [&](std::exception_ptr e) {
    if (!e) return;
    status = 1;
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      std::fprintf(stderr, "relay-bench: %s\n", ex.what());
    }
  });
  io.run();
  return status;
}

}  // namespace bench
