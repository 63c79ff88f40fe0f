// The pool gives back what it does not need: connections beyond the one spare that have held no
// stream for the idle time, connections whose relay allows no stream, and connections the
// relay ended while they were idle. The relay client against the in-process development relay
// and a loopback echo origin, with the idle time lowered through the client's test hook.
#include "dev_relay/relay.h"
#include "http2/client.h"
#include "http2/tunnel_stream.h"
#include "support/fake_h2_conn.h"
#include "support/h2_conn_fixture.h"
#include "support/origin_server.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testsupport::OriginServer;
using testsupport::RunFor;
using testsupport::RunTask;
using testsupport::RunUntil;

// The idle time the tests give the pool instead of kIdleConnTimeout.
constexpr auto kIdle = 4s;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Counts the pool's dials, and how many run at the same time, around the real dial hook.
struct DialCounter {
  int total = 0;
  int inFlight = 0;
  int maxInFlight = 0;
};

asio::awaitable<std::pair<http2::TlsConn, base::Error>> CountedDial(http2::DialHook inner,
                                                                    DialCounter* counter) {
  ++counter->total;
  counter->maxInFlight = std::max(counter->maxInFlight, ++counter->inFlight);
  auto result = co_await inner();
  --counter->inFlight;
  co_return result;
}

// One tunnel opened in the background: its stream, or the error that ended the attempt.
struct Attempt {
  bool done = false;
  std::shared_ptr<http2::TunnelStream> conn;
  base::Error err;
  bool echoed = false;  // a few bytes went to the origin and came back
};

asio::awaitable<void> OpenAndEcho(std::shared_ptr<http2::Client> client, std::string dest,
                                  Attempt* out) {
  auto [conn, err] = co_await client->CreateTCPStream(dest);
  out->conn = conn;
  out->err = err;
  if (conn) {
    const std::string probe = "probe";
    base::IoResult w = co_await conn->Write(asio::buffer(probe));
    std::string back(probe.size(), '\0');
    size_t got = 0;
    while (!w.err && got < back.size()) {
      base::IoResult r = co_await conn->Read(asio::buffer(back.data() + got, back.size() - got));
      got += r.n;
      if (r.err) break;
    }
    out->echoed = got == back.size() && back == probe;
  }
  out->done = true;
}

asio::awaitable<void> CloseConn(std::shared_ptr<http2::TunnelStream> conn, int* closed) {
  conn->Close();
  ++*closed;
  co_return;
}

class PoolUpkeep : public ::testing::Test {
 protected:
  void Start(devrelay::RelayOptions o = testsupport::RelayOpts(),
             const std::function<void(devrelay::DevRelay&)>& beforeClient = nullptr) {
    relay_ = std::make_unique<devrelay::DevRelay>(std::move(o));
    ASSERT_FALSE(relay_->error()) << relay_->error().Text();
    if (beforeClient) beforeClient(*relay_);
    http2::ClientConfig cfg;
    cfg.ProxyAddr = "127.0.0.1:" + std::to_string(relay_->port());
    cfg.AuthToken = testsupport::kRelayToken;
    cfg.IgnoreCert = true;
    cfg.Logger = base::NewTextLogger([this](std::string_view line) { log_.append(line); },
                                     base::Level::kInfo);
    cfg.IdleConnTimeout = kIdle;
    client_ = http2::NewClient(io_.get_executor(), cfg);
    base::Error err = RunTask(io_, client_->ConnectToProxy());
    ASSERT_FALSE(err) << err.Text();
    http2::DialHook inner = client_->h2Transport->dial;
    client_->h2Transport->dial = [inner, counter = &dials_] { return CountedDial(inner, counter); };
  }

  void TearDown() override {
    client_.reset();
    relay_.reset();
  }

  // Pooled connections that are not closed.
  int LiveConns() const {
    int n = 0;
    for (const auto& c : client_->pool().Connections()) n += c->State().closed ? 0 : 1;
    return n;
  }
  // Connections the relay still holds open (the start-up connection among them).
  int RelayConnsOpen() const {
    int n = 0;
    for (const auto& c : relay_->connections()) n += c.closed ? 0 : 1;
    return n;
  }

  // Starts |n| tunnels at once toward the echo origin.
  std::vector<std::unique_ptr<Attempt>> StartTunnels(size_t n) {
    std::vector<std::unique_ptr<Attempt>> out;
    for (size_t i = 0; i < n; ++i) {
      out.push_back(std::make_unique<Attempt>());
      asio::co_spawn(io_, OpenAndEcho(client_, echo_.address(), out.back().get()), asio::detached);
    }
    return out;
  }
  static bool AllDone(const std::vector<std::unique_ptr<Attempt>>& as) {
    return std::all_of(as.begin(), as.end(), [](const auto& a) { return a->done; });
  }
  // Closes every tunnel that opened; true once all are closed (bounded).
  bool CloseAll(const std::vector<std::unique_ptr<Attempt>>& as) {
    int want = 0, closed = 0;
    for (const auto& a : as) {
      if (!a->conn) continue;
      ++want;
      asio::co_spawn(io_, CloseConn(a->conn, &closed), asio::detached);
    }
    return RunUntil(
        io_, [&] { return closed == want; }, 30s);
  }
  // One more tunnel, start to end: it opens and echoes.
  ::testing::AssertionResult OneTunnelWorks() {
    auto one = StartTunnels(1);
    if (!RunUntil(
            io_, [&] { return AllDone(one); }, 20s)) {
      return ::testing::AssertionFailure() << "the tunnel neither opened nor failed";
    }
    if (!one[0]->echoed) {
      return ::testing::AssertionFailure() << "no echo: " << one[0]->err.Text() << "\n" << log_;
    }
    CloseAll(one);
    return ::testing::AssertionSuccess();
  }

  asio::io_context io_;
  std::string log_;
  OriginServer echo_{OriginServer::Mode::kEcho};
  std::unique_ptr<devrelay::DevRelay> relay_;
  std::shared_ptr<http2::Client> client_;
  DialCounter dials_;
};

// Raises this process's descriptor limit toward |want|; returns the new soft limit.
rlim_t RaiseOwnNofile(rlim_t want) {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return 0;
  lim.rlim_cur = std::max(lim.rlim_cur, std::min(want, lim.rlim_max));
  if (::setrlimit(RLIMIT_NOFILE, &lim) != 0) return 0;
  return lim.rlim_cur;
}

// A burst of tunnels spreads over many connections; once they have all ended, the pool keeps
// them for the idle time and then closes all but one spare.
TEST_F(PoolUpkeep, AfterABurstOnlyTheSpareOutlivesTheIdleTime) {
  constexpr size_t kBurst = 1000;
  // Each tunnel holds the relay's socket to the origin and the origin's own, in this process.
  const rlim_t nofile = RaiseOwnNofile(4 * kBurst + 512);
  if (nofile < 2 * kBurst + 256) GTEST_SKIP() << "descriptor limit " << nofile << " too low";
  Start();
  auto burst = StartTunnels(kBurst);
  ASSERT_TRUE(RunUntil(
      io_, [&] { return AllDone(burst); }, 120s));
  const size_t echoed =
      std::count_if(burst.begin(), burst.end(), [](const auto& a) { return a->echoed; });
  ASSERT_EQ(echoed, kBurst) << log_.substr(0, 4000);
  const int atPeak = LiveConns();
  ASSERT_GT(atPeak, 2) << "the burst did not need more than two connections";
  EXPECT_EQ(dials_.maxInFlight, 1) << "dials run one at a time";

  const auto closing = Clock::now();
  ASSERT_TRUE(CloseAll(burst));
  burst.clear();
  const auto ended = Clock::now();
  // Not before the idle time: the connections are still there right after the burst.
  if (ended - closing < kIdle / 2) {
    EXPECT_EQ(LiveConns(), atPeak);
  }
  ASSERT_TRUE(RunUntil(
      io_, [&] { return LiveConns() <= 1; }, kIdle + 10s))
      << LiveConns() << " connections left";
  const double closedAfter = Seconds(Clock::now() - ended);
  EXPECT_GE(closedAfter, Seconds(kIdle) - Seconds(ended - closing) - 0.5);
  EXPECT_LE(client_->pool().Connections().size(), 2u);
  // What the relay sees: the spare and the start-up connection.
  EXPECT_TRUE(RunUntil(
      io_, [&] { return RelayConnsOpen() <= 2; }, 5s))
      << RelayConnsOpen();
  // The spare stays beyond the idle time, and serves the next tunnel without a dial.
  RunFor(io_, kIdle);
  EXPECT_EQ(LiveConns(), 1);
  const int dialsBefore = dials_.total;
  EXPECT_TRUE(OneTunnelWorks());
  EXPECT_EQ(dials_.total, dialsBefore);
  std::printf(
      "[ figures  ] %zu tunnels used %d relay connections (%d dials, at most %d at once); "
      "%.1f s after the last ended the pool held %d\n",
      kBurst, atPeak, dials_.total, dials_.maxInFlight, closedAfter, LiveConns());
}

// A relay at capacity (a stream limit of 0) that raises its limit to 100 a while later: the
// CONNECTs wait for room instead of dialling one connection after another, no connection is
// handed out beyond the streams it can take, and every tunnel opens once the relay makes room.
TEST_F(PoolUpkeep, RelayAtCapacityThenRaisedLeavesFewConnections) {
  constexpr size_t kTunnels = 40;
  constexpr auto kAtCapacity = 1500ms;
  Start(testsupport::RelayOpts(), [](devrelay::DevRelay& r) { r.setMaxConcurrentStreams(0); });
  auto attempts = StartTunnels(kTunnels);
  RunFor(io_, kAtCapacity);
  const int liveAtZero = LiveConns();
  EXPECT_LE(liveAtZero, 2);
  EXPECT_FALSE(std::any_of(attempts.begin(), attempts.end(), [](const auto& a) { return a->done; }))
      << "a CONNECT gave up while the relay was at capacity";
  relay_->setMaxConcurrentStreams(100);
  const auto raised = Clock::now();
  ASSERT_TRUE(RunUntil(
      io_, [&] { return AllDone(attempts); }, 60s));
  const double openedAfter = Seconds(Clock::now() - raised);
  const size_t opened =
      std::count_if(attempts.begin(), attempts.end(), [](const auto& a) { return a->echoed; });
  EXPECT_EQ(opened, kTunnels) << log_.substr(0, 4000);
  const size_t relayConns = relay_->connections().size();
  EXPECT_LE(relayConns, 3u) << "relay connections made, the start-up one among them";
  EXPECT_EQ(dials_.maxInFlight, 1);
  ASSERT_TRUE(CloseAll(attempts));
  attempts.clear();
  EXPECT_TRUE(OneTunnelWorks());
  EXPECT_LE(LiveConns(), 2);
  std::printf(
      "[ figures  ] %zu CONNECTs at a stream limit of 0 raised to 100 after %.1f s: %zu opened "
      "(the last %.2f s after the raise), %zu relay connections with the start-up one, %d dials "
      "(at most %d at once), %d live pool connections just before the raise\n",
      kTunnels, Seconds(kAtCapacity), opened, openedAfter, relayConns, dials_.total,
      dials_.maxInFlight, liveAtZero);
}

// How the relay ends a connection that holds no stream.
enum class RelayEnd { kIdleGoaway, kIdleClose, kDrop };

void PrintTo(RelayEnd e, std::ostream* os) {
  *os << (e == RelayEnd::kIdleGoaway  ? "IdleGoaway"
          : e == RelayEnd::kIdleClose ? "IdleClose"
                                      : "Drop");
}

class PoolRelayEnd : public PoolUpkeep, public ::testing::WithParamInterface<RelayEnd> {};

// The reader notices the end while no stream is open: the connection is closed and leaves the
// pool at once, without waiting for a selection, and so does the start-up connection; the next
// tunnel dials anew.
TEST_P(PoolRelayEnd, IdleConnectionEndedByTheRelayLeavesThePoolAtOnce) {
  devrelay::RelayOptions o = testsupport::RelayOpts();
  if (GetParam() != RelayEnd::kDrop) {
    o.idleTimeout = 1500ms;
    o.idleGoaway = GetParam() == RelayEnd::kIdleGoaway;
  }
  Start(o);
  ASSERT_TRUE(OneTunnelWorks());
  ASSERT_EQ(client_->pool().Connections().size(), 1u);
  ASSERT_TRUE(client_->tlsConn && client_->tlsConn->stream);
  if (GetParam() == RelayEnd::kDrop) relay_->dropConnections();

  EXPECT_TRUE(RunUntil(
      io_, [&] { return client_->pool().Connections().empty(); }, 10s))
      << client_->pool().Connections().size() << " connections still pooled";
  EXPECT_TRUE(RunUntil(
      io_, [&] { return !client_->tlsConn->stream->lowest_layer().is_open(); }, 10s))
      << "the start-up connection is still open";
  const int dialsBefore = dials_.total;
  EXPECT_TRUE(OneTunnelWorks());
  EXPECT_EQ(dials_.total, dialsBefore + 1);
}

INSTANTIATE_TEST_SUITE_P(Cases, PoolRelayEnd,
                         ::testing::Values(RelayEnd::kIdleGoaway, RelayEnd::kIdleClose,
                                           RelayEnd::kDrop),
                         [](const auto& info) {
                           std::ostringstream os;
                           PrintTo(info.param, &os);
                           return os.str();
                         });

}  // namespace
