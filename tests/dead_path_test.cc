// A path to the relay that goes silent (no FIN, no RST): in a private network namespace with
// only loopback, a packet filter drops every packet to and from the relay's port while tunnels
// carry data. The proxy must notice within seconds (its relay connection fails with ETIMEDOUT),
// every tunnel's client must see its connection reset, and once the packets pass again (the
// whole path, or only new connections while the old ones stay dead) a new tunnel must work
// without a restart. The development relay, the proxy process and the echo
// origin all live in the namespace, so no packet leaves it.
//
// Needs root (a network namespace of its own) and nft or iptables; skips with a message
// otherwise. Set RELAY_PROXY_BIN to measure another build of the proxy the same way.
#include "dev_relay/relay.h"
#include "support/origin_server.h"
#include "support/process.h"
#include "support/proxy_process.h"
#include "support/tcp_client.h"
#include "support/tls_certs.h"

#include <gtest/gtest.h>

#include <net/if.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testsupport::ConnectThrough;
using testsupport::Echoes;
using testsupport::OriginServer;
using testsupport::Process;
using testsupport::SeededPattern;
using testsupport::TcpClient;

constexpr char kToken[] = "dead-path-token";
constexpr int kTunnels = 10;
constexpr size_t kChunk = 16384;
// Generous bounds; the expected figures are about 20 s to notice and a second to recover.
constexpr auto kNoticeBound = 60s;
constexpr auto kRecoverBound = 60s;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Moves this thread (and so every thread and process it starts from now on) into a network
// namespace of its own with loopback up; the failure's text, or empty.
std::string EnterPrivateNetwork() {
  if (::unshare(CLONE_NEWNET) != 0) {
    return std::string("unshare(CLONE_NEWNET): ") + std::strerror(errno) +
           " (a network namespace of its own needs root)";
  }
  const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) return std::string("socket: ") + std::strerror(errno);
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  std::string err;
  if (::ioctl(s, SIOCGIFFLAGS, &ifr) != 0) {
    err = std::string("SIOCGIFFLAGS lo: ") + std::strerror(errno);
  } else {
    ifr.ifr_flags |= IFF_UP;
    if (::ioctl(s, SIOCSIFFLAGS, &ifr) != 0) err = std::string("lo up: ") + std::strerror(errno);
  }
  ::close(s);
  return err;
}

// Runs |argv|; its exit status (-1 when it did not end in 10 s) and its error output.
int Run(const std::vector<std::string>& argv, std::string* err = nullptr) {
  Process p(argv);
  const int status = p.Wait(10s).value_or(-1);
  if (err != nullptr) *err = p.Stderr();
  return status;
}

// Drops every TCP packet to or from one port, in this namespace, with nft or else iptables.
class PortDrop {
 public:
  // Finds a packet filter that works here; |why| says what is missing when none does.
  bool Available(std::string* why) {
    std::string err;
    if (::access(kNft, X_OK) == 0) {
      if (Run({kNft, "add", "table", "inet", kTable}, &err) == 0) {
        Run({kNft, "delete", "table", "inet", kTable});
        tool_ = kNft;
        return true;
      }
      *why = std::string("nft does not work here: ") + err;
    }
    if (::access(kIptables, X_OK) == 0) {
      if (Run({kIptables, "-w", "-L", "OUTPUT"}, &err) == 0) {
        tool_ = kIptables;
        return true;
      }
      *why += std::string(" iptables does not work here: ") + err;
    }
    if (why->empty()) *why = "neither nft nor iptables is installed";
    return false;
  }

  // Drops what goes to or comes from |port|: every connection to the relay.
  ::testing::AssertionResult Start(int port) { return Add(kTable, port); }
  // Passes |port| again.
  ::testing::AssertionResult Stop(int port) { return Remove(kTable, port); }
  // Keeps dropping the connections that process |pid| holds to |port| now, for good: a path
  // that is gone for the connections that used it (a network change, an expired NAT entry)
  // while new connections get through.
  ::testing::AssertionResult DropForGood(int pid, int port) {
    for (const auto& sock : testsupport::TcpSocketsOf(pid)) {
      if (sock.remotePort != port) continue;
      if (auto r = Add(kOldTable, sock.localPort); !r) return r;
    }
    return ::testing::AssertionSuccess();
  }

 private:
  static constexpr const char* kNft = "/usr/sbin/nft";
  static constexpr const char* kIptables = "/usr/sbin/iptables";
  static constexpr const char* kTable = "relaydrop";
  static constexpr const char* kOldTable = "olddrop";

  ::testing::AssertionResult Add(const char* table, int port) {
    const std::string p = std::to_string(port);
    std::vector<std::vector<std::string>> cmds;
    if (tool_ == kNft) {
      cmds = {
          {kNft, "add", "table", "inet", table},
          {kNft, "add", "chain", "inet", table, "out", "{ type filter hook output priority 0 ; }"},
          {kNft, "add", "rule", "inet", table, "out", "tcp", "dport", p, "drop"},
          {kNft, "add", "rule", "inet", table, "out", "tcp", "sport", p, "drop"}};
    } else {
      for (const char* dir : {"--dport", "--sport"}) {
        cmds.push_back({kIptables, "-w", "-A", "OUTPUT", "-p", "tcp", dir, p, "-j", "DROP"});
      }
    }
    return RunAll(cmds);
  }

  ::testing::AssertionResult Remove(const char* table, int port) {
    const std::string p = std::to_string(port);
    if (tool_ == kNft) return RunAll({{kNft, "delete", "table", "inet", table}});
    std::vector<std::vector<std::string>> cmds;
    for (const char* dir : {"--dport", "--sport"}) {
      cmds.push_back({kIptables, "-w", "-D", "OUTPUT", "-p", "tcp", dir, p, "-j", "DROP"});
    }
    return RunAll(cmds);
  }

  static ::testing::AssertionResult RunAll(const std::vector<std::vector<std::string>>& cmds) {
    for (const auto& c : cmds) {
      std::string err;
      if (Run(c, &err) != 0) return ::testing::AssertionFailure() << c[0] << " failed: " << err;
    }
    return ::testing::AssertionSuccess();
  }

  std::string tool_;
};

// Keeps an echo exchange going through one tunnel on a thread of its own: a chunk out, the
// same chunk back, again. Once the echo stops coming, it only waits, sending nothing more, and
// notes how the connection ends: a reset, an end of stream, or not within the bound.
class Pump {
 public:
  Pump(std::unique_ptr<TcpClient> c, uint32_t seed)
      : client_(std::move(c)), thread_([this, seed] { Run(seed); }) {}
  ~Pump() {
    stop_ = true;
    thread_.join();
  }

  int rounds() const { return rounds_.load(); }
  bool ended() const { return ended_.load(); }
  // An echo came back other than it was sent.
  bool corrupt() const { return corrupt_.load(); }
  // The errno of the end (0: end of stream); meaningful once ended().
  int endErrno() const { return endErrno_.load(); }
  Clock::time_point endedAt() const { return Clock::time_point(Clock::duration(endedAt_.load())); }

 private:
  void Run(uint32_t seed) {
    const int fd = client_->fd();
    const auto bound = Clock::now() + 3 * (kNoticeBound + kRecoverBound);
    for (uint32_t i = 0; !stop_ && Clock::now() < bound; ++i) {
      const std::string chunk = SeededPattern(kChunk, seed + i);
      if (!client_->Send(chunk)) return End(errno);
      size_t got = 0;
      char buf[kChunk];
      while (got < chunk.size()) {
        if (stop_ || Clock::now() >= bound) return;
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0) continue;
        const ssize_t n = ::recv(fd, buf, chunk.size() - got, 0);
        if (n == 0) return End(0);
        if (n < 0) {
          if (errno == EINTR || errno == EAGAIN) continue;
          return End(errno);
        }
        if (std::memcmp(buf, chunk.data() + got, static_cast<size_t>(n)) != 0) {
          corrupt_ = true;
          return End(EILSEQ);
        }
        got += static_cast<size_t>(n);
      }
      rounds_.fetch_add(1);
    }
  }
  void End(int err) {
    endErrno_ = err;
    endedAt_ = Clock::now().time_since_epoch().count();
    ended_ = true;
  }

  std::unique_ptr<TcpClient> client_;
  std::atomic<bool> stop_{false}, ended_{false}, corrupt_{false};
  std::atomic<int> rounds_{0}, endErrno_{0};
  std::atomic<Clock::rep> endedAt_{0};
  std::thread thread_;
};

// Whether |log| holds |needle| at or after position |from|.
bool LogHas(const std::string& log, size_t from, const std::string& needle) {
  return log.find(needle, from) != std::string::npos;
}

// What comes back once the drop on the relay's port is lifted.
enum class PathBack {
  kWhole,     // the very same path: the old connections could even carry on
  kNewFlows,  // only new connections: the old ones stay dead for good
};

void PrintTo(PathBack b, std::ostream* os) {
  *os << (b == PathBack::kWhole ? "Whole" : "NewFlows");
}

class DeadPath : public ::testing::TestWithParam<PathBack> {
 protected:
  void SetUp() override {
    if (std::string err = EnterPrivateNetwork(); !err.empty()) GTEST_SKIP() << err;
    std::string why;
    if (!drop_.Available(&why)) {
      GTEST_SKIP() << why << " (scripts/install-deps.sh test installs nftables)";
    }
  }

  PortDrop drop_;
};

// The origins, the development relay and the proxy process pinned to its certificate, all in
// the test's namespace.
struct Parts {
  static devrelay::RelayOptions RelayOptions(const testcerts::Cert& cert) {
    devrelay::RelayOptions o;
    o.certPem = cert.certPem;
    o.keyPem = cert.keyPem;
    o.token = kToken;
    o.record = false;
    return o;
  }

  ::testing::AssertionResult Ready() const {
    if (relay.port() == 0) return ::testing::AssertionFailure() << relay.error().Text();
    if (!proxy.ready) return ::testing::AssertionFailure() << proxy.proc->Stdout();
    return ::testing::AssertionSuccess();
  }

  // Tries new tunnels until one opens and echoes; how long that took, or none within |bound|
  // (with the last failure in |why|).
  std::optional<double> NewTunnelWithin(std::chrono::seconds bound, std::string* why) {
    const auto start = Clock::now();
    for (int i = 0; i < 120 && Clock::now() - start < bound; ++i) {
      auto c = ConnectThrough(proxy.listenPort, echo.address());
      const auto r = Echoes(*c, SeededPattern(kChunk, 500 + i));
      if (r) return Seconds(Clock::now() - start);
      *why = r.message();
      std::this_thread::sleep_for(500ms);
    }
    return std::nullopt;
  }

  const testcerts::Cert cert = testcerts::MakeSelfSigned({"localhost", "127.0.0.1"});
  OriginServer echo{OriginServer::Mode::kEcho};
  OriginServer web{OriginServer::Mode::kHttp};
  devrelay::DevRelay relay{RelayOptions(cert)};
  const testcerts::TempFile pin = testcerts::WriteTempFile(cert.certPem);
  testsupport::ProxyProcess proxy{{relay.port(), pin.path(), kToken, {}, 0}};
};

std::string Fmt(const std::optional<double>& v) {
  std::ostringstream os;
  if (v) {
    os.precision(1);
    os << std::fixed << *v << " s";
  } else {
    os << "not seen";
  }
  return os.str();
}

TEST_P(DeadPath, SilentRelayPathIsNoticedTunnelsAreResetAndANewTunnelWorksOnceItPasses) {
  Parts parts;
  ASSERT_TRUE(parts.Ready());
  auto& [cert, echo, web, relay, pin, proxy] = parts;
  const int pid = proxy.proc->pid();

  std::vector<std::unique_ptr<Pump>> pumps;
  for (int i = 0; i < kTunnels; ++i) {
    auto c = ConnectThrough(proxy.listenPort, echo.address());
    ASSERT_TRUE(Echoes(*c, SeededPattern(kChunk, 7000 + i))) << "tunnel " << i;
    pumps.push_back(std::make_unique<Pump>(std::move(c), 1000 * (i + 1)));
  }
  const auto flowing = [&] {
    for (const auto& p : pumps) {
      if (p->rounds() < 3 || p->ended()) return false;
    }
    return true;
  };
  for (int i = 0; i < 200 && !flowing(); ++i) std::this_thread::sleep_for(50ms);
  ASSERT_TRUE(flowing()) << "data does not flow through every tunnel";
  ASSERT_GE(testsupport::SocketsToPort(pid, relay.port()), 2);

  // The path goes silent.
  const size_t logFrom = proxy.proc->Stdout().size();
  ASSERT_TRUE(drop_.Start(relay.port()));
  if (GetParam() == PathBack::kNewFlows) {
    ASSERT_TRUE(drop_.DropForGood(pid, relay.port()));
  }
  const auto dropped = Clock::now();
  std::optional<double> timedOutAfter, relaySocketsGoneAfter;
  const auto allEnded = [&] {
    for (const auto& p : pumps) {
      if (!p->ended()) return false;
    }
    return true;
  };
  while (Clock::now() - dropped < kNoticeBound &&
         !(timedOutAfter && relaySocketsGoneAfter && allEnded())) {
    std::this_thread::sleep_for(100ms);
    const double now = Seconds(Clock::now() - dropped);
    if (!timedOutAfter && LogHas(proxy.proc->Stdout(), logFrom, "Connection timed out")) {
      timedOutAfter = now;
    }
    if (!relaySocketsGoneAfter && testsupport::SocketsToPort(pid, relay.port()) == 0) {
      relaySocketsGoneAfter = now;
    }
  }
  // What the proxy shows: the relay connection failed with ETIMEDOUT, and it holds no socket to
  // the relay any more (the start-up connection included).
  EXPECT_TRUE(timedOutAfter) << "no relay connection failed with ETIMEDOUT:\n"
                             << proxy.proc->Stdout().substr(logFrom, 4000);
  EXPECT_TRUE(relaySocketsGoneAfter)
      << testsupport::SocketsToPort(pid, relay.port()) << " sockets to the relay left";
  // What each client sees, without sending anything more: its connection reset.
  int resets = 0, ends = 0;
  std::optional<double> firstEnd;
  for (const auto& p : pumps) {
    EXPECT_FALSE(p->corrupt());
    if (!p->ended()) continue;
    ++ends;
    resets += p->endErrno() == ECONNRESET;
    const double at = Seconds(p->endedAt() - dropped);
    firstEnd = firstEnd ? std::min(*firstEnd, at) : at;
  }
  EXPECT_EQ(ends, kTunnels) << "tunnels whose client saw no end within " << Seconds(kNoticeBound)
                            << " s";
  EXPECT_EQ(resets, kTunnels) << "tunnels whose client saw a reset";

  // The packets pass again: a new tunnel works, with the same proxy process.
  ASSERT_TRUE(drop_.Stop(relay.port()));
  std::string lastFailure;
  const std::optional<double> recoveredAfter = parts.NewTunnelWithin(kRecoverBound, &lastFailure);
  EXPECT_TRUE(recoveredAfter) << "no new tunnel worked within " << Seconds(kRecoverBound)
                              << " s: " << lastFailure;
  EXPECT_TRUE(proxy.proc->Running());

  std::printf(
      "[ figures  ] silent relay path, %d tunnels: ETIMEDOUT logged after %s, relay sockets gone "
      "after %s, first client end after %s (%d of %d ended, %d reset); once %s passed again a "
      "new tunnel worked after %s\n",
      kTunnels, Fmt(timedOutAfter).c_str(), Fmt(relaySocketsGoneAfter).c_str(),
      Fmt(firstEnd).c_str(), ends, kTunnels, resets,
      GetParam() == PathBack::kWhole ? "the whole path" : "new connections",
      Fmt(recoveredAfter).c_str());
  std::fflush(stdout);
}

INSTANTIATE_TEST_SUITE_P(Cases, DeadPath, ::testing::Values(PathBack::kWhole, PathBack::kNewFlows),
                         [](const auto& info) {
                           std::ostringstream os;
                           PrintTo(info.param, &os);
                           return os.str();
                         });

// No tunnel is open when the path goes silent: the pooled connection is idle (and the start-up
// connection always is), so nothing is written that could go unacknowledged. Keep-alive
// probes find the path dead, the connections fail, and the next tunnel once new connections
// pass again dials anew instead of being handed a dead connection.
TEST_F(DeadPath, IdleRelayConnectionsOnASilentPathAreDroppedAndTheNextTunnelDialsAnew) {
  Parts parts;
  ASSERT_TRUE(parts.Ready());
  auto& [cert, echo, web, relay, pin, proxy] = parts;
  const int pid = proxy.proc->pid();
  {
    // A whole exchange with an origin that closes after its answer: the tunnel ends and its
    // relay connection stays in the pool, idle.
    auto c = ConnectThrough(proxy.listenPort, web.address());
    c->Send("GET / HTTP/1.1\r\nHost: " + web.address() + "\r\n\r\n");
    EXPECT_EQ(c->Read(web.httpResponse.size(), 10s), web.httpResponse);
    ::shutdown(c->fd(), SHUT_WR);
    ASSERT_TRUE(c->ReadToEnd(10s)) << "the tunnel did not end";
  }
  ASSERT_EQ(testsupport::SocketsToPort(pid, relay.port()), 2) << "start-up and pooled";

  ASSERT_TRUE(drop_.Start(relay.port()));
  ASSERT_TRUE(drop_.DropForGood(pid, relay.port()));
  const auto dropped = Clock::now();
  std::optional<double> goneAfter;
  while (!goneAfter && Clock::now() - dropped < kNoticeBound) {
    std::this_thread::sleep_for(100ms);
    if (testsupport::SocketsToPort(pid, relay.port()) == 0) {
      goneAfter = Seconds(Clock::now() - dropped);
    }
  }
  EXPECT_TRUE(goneAfter) << testsupport::SocketsToPort(pid, relay.port())
                         << " idle sockets to the relay left";

  ASSERT_TRUE(drop_.Stop(relay.port()));
  std::string lastFailure;
  const std::optional<double> recoveredAfter = parts.NewTunnelWithin(kRecoverBound, &lastFailure);
  EXPECT_TRUE(recoveredAfter) << "no new tunnel worked within " << Seconds(kRecoverBound)
                              << " s: " << lastFailure;
  std::printf(
      "[ figures  ] silent relay path, idle connections: relay sockets gone after %s; once new "
      "connections passed again a new tunnel worked after %s\n",
      Fmt(goneAfter).c_str(), Fmt(recoveredAfter).c_str());
  std::fflush(stdout);
}

}  // namespace
