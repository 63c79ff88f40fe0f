// The relay client follows the machine's network: connections leaving from an address that
// went away (removed, or its link down) are closed at once and the others stay; after a resume
// from sleep, fed to the clock check through its hook, the idle connections are made anew
// while the ones with tunnels stay.
#include "dev_relay/relay.h"
#include "http2/client.h"
#include "http2/tunnel_stream.h"
#include "support/fake_h2_conn.h"
#include "support/h2_conn_fixture.h"
#include "support/origin_server.h"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <boost/asio/buffer.hpp>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using http2::LostAddresses;
using testsupport::FakeH2Conn;
using testsupport::RunTask;
using testsupport::RunUntil;

std::vector<std::string> InfoLines(const std::string& log) {
  std::vector<std::string> out;
  for (const std::string& line : testsupport::LogLines(log)) {
    if (line.rfind("level=INFO", 0) == 0) out.push_back(line);
  }
  return out;
}

TEST(PoolNetwork, LostAddressesCloseTheConnectionsLeavingFromThem) {
  struct Case {
    const char* name;
    LostAddresses lost;
    std::vector<int> closed;  // of connections leaving from .1, .2, .3
    std::vector<std::string> info;
  };
  const auto a = [](const char* t) { return asio::ip::make_address(t); };
  const std::vector<Case> cases = {
      {"AddressRemoved",
       {LostAddresses::Why::kAddressRemoved, "wlan0", {a("192.0.2.2")}},
       {0, 1, 0},
       {"level=INFO msg=\"Relay connections closed: their local address was removed\" "
        "addr=192.0.2.2 link=wlan0 n=1"}},
      {"LinkDown",
       {LostAddresses::Why::kLinkDown, "eth0", {a("192.0.2.1"), a("2001:db8::1"), a("192.0.2.3")}},
       {1, 0, 1},
       {"level=INFO msg=\"Relay connections closed: their network link went down\" link=eth0 "
        "n=2"}},
      {"NoneOfOurs",
       {LostAddresses::Why::kAddressRemoved, "eth1", {a("198.51.100.7")}},
       {0, 0, 0},
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::FakePoolClient h;
    std::vector<std::shared_ptr<FakeH2Conn>> conns;
    for (const char* local : {"192.0.2.1", "192.0.2.2", "192.0.2.3"}) {
      conns.push_back(std::make_shared<FakeH2Conn>(testsupport::Load(1, 0, 100)));
      conns.back()->localAddress = a(local);
      h.client->pool().Add(conns.back());
    }
    h.client->onAddressesLost(c.lost);
    std::vector<int> closed;
    for (const auto& conn : conns) closed.push_back(conn->closeCalls);
    EXPECT_EQ(closed, c.closed);
    EXPECT_EQ(InfoLines(h.log), c.info);
  }
}

// Where no netlink socket can be had (here: no descriptor left), one DEBUG record says so and
// nothing else happens.
TEST(PoolNetwork, WithoutANetlinkSocketOneDebugRecord) {
#if defined(__SANITIZE_ADDRESS__)
  // The sanitizers' own checks open descriptors (a pipe to probe memory), so they fail too.
  GTEST_SKIP() << "needs a process without sanitizers";
#endif
  asio::io_context io;
  std::string log;
  bool called = false;
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  const int lowestFree = ::dup(0);
  ASSERT_GE(lowestFree, 0);
  ::close(lowestFree);
  rlimit none = saved;
  none.rlim_cur = static_cast<rlim_t>(lowestFree);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &none), 0);
  auto watcher = http2::NetWatcher::Start(io.get_executor(), testsupport::CaptureLogger(log),
                                          [&called](const LostAddresses&) { called = true; });
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
  EXPECT_FALSE(watcher);
  testsupport::RunFor(io, 50ms);
  EXPECT_EQ(testsupport::LogLines(log),
            std::vector<std::string>{"level=DEBUG msg=\"Network changes are not watched\" "
                                     "err=\"rtnetlink: Too many open files\""});
  EXPECT_FALSE(called);
}

// A resume closes the idle spare and dials a new one; the connection with a tunnel keeps it. A
// gap under a few seconds is no resume.
TEST(PoolNetwork, ResumeFromSleepRenewsTheIdleConnections) {
  devrelay::RelayOptions o = testsupport::RelayOpts();
  o.maxConcurrentStreams = 10;  // the second tunnel leaves 9 free: a spare is dialled
  devrelay::DevRelay relay(o);
  ASSERT_FALSE(relay.error()) << relay.error().Text();
  testsupport::OriginServer echo(testsupport::OriginServer::Mode::kEcho);
  asio::io_context io;
  std::string log;
  std::chrono::nanoseconds suspended{0};
  http2::ClientConfig cfg;
  cfg.ProxyAddr = "127.0.0.1:" + std::to_string(relay.port());
  cfg.AuthToken = testsupport::kRelayToken;
  cfg.IgnoreCert = true;
  cfg.Logger = base::NewTextLogger([&log](std::string_view line) { log.append(line); },
                                   base::Level::kInfo, [] { return std::string("T"); });
  cfg.ResumeCheckInterval = 20ms;
  cfg.SuspendedTime = [&suspended] { return suspended; };
  auto client = http2::NewClient(io.get_executor(), cfg);
  ASSERT_FALSE(RunTask(io, client->ConnectToProxy()));

  auto open = [&] {
    auto [conn, err] = RunTask(io, client->CreateTCPStream(echo.address()));
    EXPECT_FALSE(err) << err.Text();
    return conn;
  };
  auto busy = open();
  ASSERT_TRUE(busy);
  ASSERT_TRUE(
      RunUntil(io, [&] { return client->pool().Connections()[0]->State().settingsReceived; }));
  auto second = open();
  ASSERT_TRUE(second);
  ASSERT_TRUE(RunUntil(
      io, [&] { return client->pool().Connections().size() == 2 && !client->pool().Dialling(); }));
  RunTask(io, testsupport::CloseStream(second));
  const auto conns = client->pool().Connections();
  ASSERT_EQ(conns[0]->State().activeStreams, 1u);
  const size_t relayConns = relay.connections().size();  // start-up, busy, spare

  suspended += 2s;
  testsupport::RunFor(io, 200ms);
  EXPECT_FALSE(conns[1]->State().closed) << "a 2 s gap taken for a resume";

  suspended += 10s;
  ASSERT_TRUE(RunUntil(io, [&] { return conns[1]->State().closed; }))
      << "the idle spare outlived the resume";
  EXPECT_TRUE(RunUntil(io, [&] {
    return relay.connections().size() == relayConns + 1 && !client->pool().Dialling();
  })) << "no new spare";
  EXPECT_FALSE(conns[0]->State().closed);
  EXPECT_TRUE(RunTask(io, testsupport::Echoes(busy, "still here")));
  const std::vector<std::string> info = InfoLines(log);
  ASSERT_EQ(info.size(), 1u) << log;
  EXPECT_EQ(
      info[0].rfind(
          "level=INFO msg=\"Relay connections closed: the machine resumed from sleep\" config=", 0),
      0u)
      << info[0];
  EXPECT_TRUE(info[0].ends_with(" n=1")) << info[0];
  RunTask(io, testsupport::CloseStream(busy));
}

}  // namespace
