// The proxy process notices relay connections that can no longer serve and stops handing them
// out: a relay that wedges on its open connections (TCP stays up, nothing is read or written)
// and a relay that ends connections once they are idle. Against the in-process development
// relay, with clients as a user's program makes them.
#include "dev_relay/relay.h"
#include "support/h2_conn_fixture.h"
#include "support/origin_server.h"
#include "support/proxy_process.h"
#include "support/tcp_client.h"
#include "support/tls_certs.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <iterator>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testsupport::ConnectThrough;
using testsupport::Echoes;
using testsupport::OriginServer;
using testsupport::SeededPattern;
using testsupport::TcpClient;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Local ports of the proxy's sockets to the relay.
std::set<int> RelaySocketPorts(int pid, int relayPort) {
  std::set<int> out;
  for (const auto& s : testsupport::TcpSocketsOf(pid)) {
    if (s.remotePort == relayPort) out.insert(s.localPort);
  }
  return out;
}

// An echo origin, the in-process relay and the proxy process pinned to its certificate.
struct Rig {
  explicit Rig(devrelay::RelayOptions o)
      : relay(std::move(o)),
        pin(testcerts::WriteTempFile(testsupport::RelayCert().certPem)),
        proxy(
            testsupport::ProxyOptions{relay.port(), pin.path(), testsupport::kRelayToken, {}, 0}) {}

  ::testing::AssertionResult Ready() const {
    if (relay.port() == 0) return ::testing::AssertionFailure() << relay.error().Text();
    if (!proxy.ready) return ::testing::AssertionFailure() << proxy.proc->Stdout();
    return ::testing::AssertionSuccess();
  }
  int pid() const { return proxy.proc->pid(); }

  // A new tunnel opens and echoes within |within|, trying again while earlier tries fail.
  ::testing::AssertionResult NewTunnelWorks(std::chrono::milliseconds within) {
    const auto end = Clock::now() + within;
    std::string last;
    for (int i = 0; i < 100 && Clock::now() < end; ++i) {
      auto c = ConnectThrough(proxy.listenPort, echo.address());
      const auto r = Echoes(*c, SeededPattern(20000, 900 + i));
      if (r) return r;
      last = r.message();
      std::this_thread::sleep_for(200ms);
    }
    return ::testing::AssertionFailure() << "no tunnel worked: " << last;
  }

  OriginServer echo{OriginServer::Mode::kEcho};
  OriginServer web{OriginServer::Mode::kHttp};
  devrelay::DevRelay relay;
  testcerts::TempFile pin;
  testsupport::ProxyProcess proxy;
};

// Writes to |c| without blocking until the proxy takes nothing more for a second or closes the
// connection; the bytes it took.
size_t FillUntilStalled(TcpClient& c, std::chrono::milliseconds bound) {
  const std::string chunk = SeededPattern(65536, 12);
  size_t sent = 0;
  const auto start = Clock::now();
  auto lastProgress = start;
  while (Clock::now() - lastProgress < 1s && Clock::now() - start < bound) {
    ssize_t n = ::send(c.fd(), chunk.data(), chunk.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<size_t>(n);
      lastProgress = Clock::now();
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd p{c.fd(), POLLOUT, 0};
      ::poll(&p, 1, 100);
    } else {
      break;
    }
  }
  return sent;
}

// The relay wedges on the connections it holds: TCP stays up and its kernel still acknowledges,
// but nothing is read or written. A tunnel with bytes to send fills the connection until writes
// make no progress; the write timeout (3 s) then ends that connection and the tunnel on it, the
// proxy keeps no socket to it, and new tunnels go to a new connection.
TEST(RelayLiveness, WedgedRelayConnectionEndsByTheWriteTimeoutAndNewTunnelsWork) {
  devrelay::RelayOptions o = testsupport::RelayOpts();
  // Windows far beyond what the sockets buffer: the wedge shows as writes that make no
  // progress, not as a closed flow-control window.
  o.initialWindowSize = 1u << 30;
  o.connectionWindowSize = 1u << 30;
  Rig rig(std::move(o));
  ASSERT_TRUE(rig.Ready());
  auto busy = ConnectThrough(rig.proxy.listenPort, rig.echo.address());
  ASSERT_TRUE(Echoes(*busy, SeededPattern(100000, 1)));
  const std::set<int> before = RelaySocketPorts(rig.pid(), rig.relay.port());
  ASSERT_EQ(before.size(), 2u) << "the start-up connection and the tunnel's";

  rig.relay.freezeOpenConnections();
  const auto frozen = Clock::now();
  const size_t taken = FillUntilStalled(*busy, 30s);
  EXPECT_GT(taken, size_t{1} << 20) << "the wedge began before the tunnel carried anything";
  // What a client sees: its connection ends, without its sending anything more.
  const TcpClient::End end = busy->WaitEnd(30s);
  EXPECT_NE(end, TcpClient::End::kTimeout) << "the tunnel on the wedged connection was not ended";
  const double endedAfter = Seconds(Clock::now() - frozen);
  EXPECT_GE(endedAfter, 2.5);

  EXPECT_TRUE(rig.NewTunnelWorks(20s));
  const std::set<int> after = RelaySocketPorts(rig.pid(), rig.relay.port());
  std::vector<int> kept;
  std::set_intersection(before.begin(), before.end(), after.begin(), after.end(),
                        std::back_inserter(kept));
  // The start-up connection carries nothing, so nothing shows it wedged; the tunnel's
  // connection is gone.
  EXPECT_LE(kept.size(), 1u) << "the proxy still holds the wedged tunnel connection";
  EXPECT_TRUE(rig.proxy.proc->Running());
  std::printf(
      "[ figures  ] wedged relay: %zu bytes taken, the tunnel ended %.1f s after the wedge\n",
      taken, endedAfter);
}

class RelayIdleEnd : public ::testing::TestWithParam<bool> {};

// The relay ends every connection that holds no stream for 2 s (with GOAWAY first, or by a bare
// close): the start-up connection and the pool's connection after its tunnel ended. Within a
// few seconds the proxy holds no socket to the relay at all, none of them in CLOSE-WAIT, and the
// next tunnel works on a new connection.
TEST_P(RelayIdleEnd, NoSocketLeftInCloseWaitAndTheNextTunnelWorks) {
  constexpr auto kRelayIdle = 2s;
  devrelay::RelayOptions o = testsupport::RelayOpts();
  o.idleTimeout = kRelayIdle;
  o.idleGoaway = GetParam();
  Rig rig(std::move(o));
  ASSERT_TRUE(rig.Ready());
  {
    // A whole exchange with an origin that closes after its answer: the tunnel ends.
    auto c = ConnectThrough(rig.proxy.listenPort, rig.web.address());
    c->Send("GET / HTTP/1.1\r\nHost: " + rig.web.address() + "\r\n\r\n");
    EXPECT_EQ(c->Read(rig.web.httpResponse.size(), 10s), rig.web.httpResponse);
    ::shutdown(c->fd(), SHUT_WR);
    ASSERT_TRUE(c->ReadToEnd(10s)) << "the tunnel did not end";
  }
  const auto tunnelEnded = Clock::now();
  const int relayPort = rig.relay.port();
  const auto bound = tunnelEnded + kRelayIdle + 10s;
  bool none = false;
  while (!none && Clock::now() < bound) {
    std::this_thread::sleep_for(50ms);
    none = RelaySocketPorts(rig.pid(), relayPort).empty();
  }
  const double goneAfter = Seconds(Clock::now() - tunnelEnded);
  EXPECT_TRUE(none) << testsupport::SocketsToPort(rig.pid(), relayPort, testsupport::kCloseWait)
                    << " sockets to the relay in CLOSE-WAIT, "
                    << testsupport::SocketsToPort(rig.pid(), relayPort) << " in all";
  EXPECT_TRUE(rig.NewTunnelWorks(10s));
  EXPECT_EQ(testsupport::SocketsToPort(rig.pid(), relayPort, testsupport::kCloseWait), 0);
  std::printf(
      "[ figures  ] relay idle %.0f s (%s): %s socket to the relay %.1f s after the tunnel "
      "ended\n",
      std::chrono::duration<double>(kRelayIdle).count(), GetParam() ? "GOAWAY" : "close",
      none ? "no" : "still a", goneAfter);
}

INSTANTIATE_TEST_SUITE_P(Cases, RelayIdleEnd, ::testing::Bool(), [](const auto& info) {
  return std::string(info.param ? "Goaway" : "Close");
});

}  // namespace
