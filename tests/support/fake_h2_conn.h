// Crafted HTTP/2 connections for pool and stream tests: a connection whose state report the
// test sets, with the reservation rule of a real one and a scripted round trip; and helpers
// that run a coroutine to completion on a test's io_context.
#pragma once

#include "base/error.h"
#include "base/log.h"
#include "base/wake_slot.h"
#include "http2/client.h"
#include "http2/h2_conn.h"
#include "http2/pool.h"
#include "support/memory_stream.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace testsupport {

// A connection whose state report is |state|. ReserveNewRequest follows the real rule (not
// closed or closing; active + reserved + 1 within the limit, 100 before SETTINGS). Open fails
// with each error of |roundTripErrors| in turn, then succeeds (the stream stays on no session).
class FakeH2Conn : public http2::H2Conn {
 public:
  // A state without a last idle time gets the time of its making, as a real connection has.
  explicit FakeH2Conn(http2::ConnState s = {}) : state(s) {
    if (state.lastIdle == std::chrono::steady_clock::time_point{}) {
      state.lastIdle = std::chrono::steady_clock::now();
    }
  }

  http2::ConnState state;
  boost::asio::ip::address localAddress;
  int reserveCalls = 0;
  int closeCalls = 0;
  int goAwayCalls = 0;
  std::function<void()> idleHandler;
  std::deque<base::Error> roundTripErrors;
  std::vector<http2::TunnelRequest> requests;                 // every attempt's request
  std::vector<std::shared_ptr<http2::TunnelStream>> streams;  // and its stream

  http2::ConnState State() const override { return state; }
  boost::asio::ip::address LocalAddress() const override { return localAddress; }

  bool ReserveNewRequest() override {
    ++reserveCalls;
    if (state.closed || state.closing) return false;
    uint32_t limit = state.peerMaxConcurrentStreams ? state.peerMaxConcurrentStreams : 100;
    if (uint64_t{state.activeStreams} + state.reservedSlots + 1 > limit) return false;
    ++state.reservedSlots;
    return true;
  }

  boost::asio::awaitable<base::Error> Open(const http2::TunnelRequest& req,
                                           std::shared_ptr<http2::TunnelStream> stream) override {
    requests.push_back(req);
    streams.push_back(stream);
    if (state.reservedSlots > 0) --state.reservedSlots;
    if (!roundTripErrors.empty()) {
      base::Error err = roundTripErrors.front();
      roundTripErrors.pop_front();
      co_return err;
    }
    ++state.activeStreams;
    co_return base::Error{};
  }

  void Close() override {
    ++closeCalls;
    state.closed = true;
  }
  // Closing at once, and closed when it holds no stream.
  void GoAway() override {
    ++goAwayCalls;
    state.closing = true;
    if (state.activeStreams == 0 && state.reservedSlots == 0) state.closed = true;
  }
  void SetIdleHandler(std::function<void()> handler) override { idleHandler = std::move(handler); }
};

// A state report: |active| streams, |reserved| slots, peer limit |limit| (0: no SETTINGS yet).
inline http2::ConnState Load(uint32_t active, uint32_t reserved, uint32_t limit) {
  http2::ConnState s;
  s.activeStreams = active;
  s.reservedSlots = reserved;
  s.peerMaxConcurrentStreams = limit;
  return s;
}
inline http2::ConnState Closed() {
  http2::ConnState s;
  s.closed = true;
  return s;
}
inline http2::ConnState Closing(uint32_t active, uint32_t limit) {
  http2::ConnState s = Load(active, 0, limit);
  s.closing = true;
  return s;
}

// Runs |task| on |ctx| until it finishes (at most |limit|), then runs whatever else is ready
// (tasks it started) until the context is idle. Rethrows the task's exception.
template <typename T>
T RunTask(boost::asio::io_context& ctx, boost::asio::awaitable<T> task,
          std::chrono::seconds limit = std::chrono::seconds(10)) {
  std::optional<T> result;
  std::exception_ptr error;
  boost::asio::co_spawn(ctx, std::move(task), [&](std::exception_ptr e, T v) {
    error = e;
    if (!e) result.emplace(std::move(v));
  });
  ctx.restart();
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!result && !error && std::chrono::steady_clock::now() < deadline) {
    ctx.run_for(std::chrono::milliseconds(50));
    if (ctx.stopped()) ctx.restart();
  }
  ctx.run_for(std::chrono::milliseconds(50));
  if (error) std::rethrow_exception(error);
  if (!result) throw std::runtime_error("task did not finish in time");
  return std::move(*result);
}

// A logger with the fixed time "T" that appends every record to |out|.
inline base::Logger CaptureLogger(std::string& out) {
  return base::NewTextLogger([&out](std::string_view line) { out += line; }, base::Level::kDebug,
                             [] { return std::string("T"); });
}

// The records of |out| without their "time=T " prefix, one per element.
inline std::vector<std::string> LogLines(const std::string& out) {
  std::vector<std::string> lines;
  size_t pos = 0;
  while (pos < out.size()) {
    size_t nl = out.find('\n', pos);
    if (nl == std::string::npos) nl = out.size();
    std::string line = out.substr(pos, nl - pos);
    if (line.rfind("time=T ", 0) == 0) line.erase(0, 7);
    lines.push_back(line);
    pos = nl + 1;
  }
  return lines;
}

// A fake network for the pool: counted dials that can be held or made to fail, and
// connections that report no SETTINGS yet and fail their first round trips with
// |roundTripErrors|. Records go to |log|.
struct FakeNetwork {
  boost::asio::io_context ctx;
  std::string log;
  int dials = 0;
  bool dialFails = false;  // the dial fails with "connection refused"
  int failFirstDials = 0;  // so do the first this many dials
  // While set, a dial waits (as one on a slow network) until the test calls OpenDials().
  bool holdDials = false;
  bool connStartFails = false;  // the connection start fails with "broken pipe"
  std::deque<base::Error> roundTripErrors;
  std::vector<std::shared_ptr<FakeH2Conn>> dialed;

  void OpenDials() {
    holdDials = false;
    dialGate.Wake();
  }

  boost::asio::awaitable<std::pair<http2::TlsConn, base::Error>> Dial() {
    ++dials;
    // A real dial always waits for the network.
    const int n = ++dialsStarted;
    co_await boost::asio::post(co_await boost::asio::this_coro::executor,
                               boost::asio::use_awaitable);
    while (holdDials) co_await dialGate.Wait();
    if (dialFails || n <= failFirstDials) {
      co_return std::pair{http2::TlsConn{}, base::Error::New("connection refused")};
    }
    co_return std::pair{http2::TlsConn{}, base::Error{}};
  }

  boost::asio::awaitable<http2::ConnResult> StartConn() {
    if (connStartFails) {
      co_return http2::ConnResult{nullptr, base::Error::New("broken pipe")};
    }
    auto conn = std::make_shared<FakeH2Conn>();
    conn->roundTripErrors = roundTripErrors;
    dialed.push_back(conn);
    co_return http2::ConnResult{conn, base::Error{}};
  }

  // A dial and a connection start, as the pool's dial.
  boost::asio::awaitable<http2::ConnResult> DialConn() {
    auto [tls, err] = co_await Dial();
    if (err) co_return http2::ConnResult{nullptr, err};
    co_return co_await StartConn();
  }

 private:
  int dialsStarted = 0;
  base::WakeSlot dialGate;
};

// A pool on the fake network, logging to |log|. A selection waits at most |roomWait| for a
// relay that allows no stream.
struct FakePool : FakeNetwork {
  std::shared_ptr<http2::Pool> pool;

  explicit FakePool(std::chrono::milliseconds roomWait = std::chrono::milliseconds(300))
      : pool(std::make_shared<http2::Pool>(http2::PoolConfig{
            .executor = ctx.get_executor(),
            .logger = CaptureLogger(log),
            .dial = [this] { return DialConn(); },
            .roomWaitLimit = roomWait,
        })) {}
};

// A relay client on the fake network: its dial hook and connection factory are the fakes',
// and it logs to |log| without the "config" attribute (so that lines compare whole).
struct FakePoolClient : FakeNetwork {
  std::shared_ptr<http2::Client> client;

  explicit FakePoolClient(std::string token = "secret",
                          std::vector<std::string> lowLatencyAddrs = {}) {
    http2::ClientConfig config;
    config.ProxyAddr = "relay.test:443";
    config.AuthToken = std::move(token);
    config.LowLatencyAddrs = std::move(lowLatencyAddrs);
    config.Logger = CaptureLogger(log);
    client = http2::NewClient(ctx.get_executor(), config);
    client->logger = CaptureLogger(log);
    http2::TransportSettings transport;
    transport.dial = [this] { return Dial(); };
    client->h2Transport = transport;
    client->setH2ConnFactory(
        [this](http2::TlsConn, const http2::TransportSettings&) { return StartConn(); });
  }
};

}  // namespace testsupport
