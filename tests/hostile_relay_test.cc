// The proxy process against a relay that misbehaves: broken frames, floods, a header-block
// bomb, GOAWAY, stream resets, a relay that stops reading, a relay killed with tunnels open and
// a relay that refuses new connections. In each case the proxy keeps running and serving, a
// healthy tunnel on another connection (or stream) carries every byte, and once the tunnels are
// closed its descriptors are back to where they were and its memory within a generous bound.
#include "dev_relay/relay.h"
#include "support/origin_server.h"
#include "support/process.h"
#include "support/proxy_process.h"
#include "support/tcp_client.h"
#include "support/tls_certs.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using devrelay::DevRelay;
using devrelay::HostileMode;
using devrelay::RelayOptions;
using devrelay::ResetMode;
using Clock = std::chrono::steady_clock;
using testsupport::OriginServer;
using testsupport::TcpClient;

constexpr char kToken[] = "hostile-relay-token";
// The answer when a tunnel cannot be opened.
constexpr std::string_view kRefused = "HTTP/1.1 401 Unauthorized\r\nContent-Length: 0\r\n\r\n";

constexpr int kKilledTunnels = 100;
#if defined(__SANITIZE_ADDRESS__)
// The sanitizer keeps up to 256 MiB of freed memory in quarantine, so resident memory says
// little there.
constexpr long kRssSlackKiB = 384 * 1024;
#else
// Generous: the header-block bomb is decoded up to the 10 MiB header-list limit before it is
// refused, and the allocator may keep such a peak resident after it is freed.
constexpr long kRssSlackKiB = 16 * 1024;
#endif

// Bytes that differ from one tunnel and offset to the next; clients and tunnels as a user's
// program makes them.
constexpr auto& Pattern = testsupport::SeededPattern;
std::unique_ptr<TcpClient> Connect(int proxyPort, const std::string& dest) {
  return testsupport::ConnectThrough(proxyPort, dest);
}
using testsupport::Echoes;

// Keeps bytes moving through one tunnel on a thread of its own until stopped, checking every
// byte that comes back.
class Pump {
 public:
  Pump(TcpClient& c, uint32_t seed)
      : thread_([this, &c, seed] {
          const auto end = Clock::now() + 60s;
          for (uint32_t i = 0; !stop_.load() && Clock::now() < end; ++i) {
            if (!Echoes(c, Pattern(16384, seed + i))) {
              failed_ = true;
              return;
            }
            rounds_.fetch_add(1);
          }
        }) {}
  ~Pump() { Stop(); }
  // Stops once at least |minRounds| rounds went through (bounded); true when every byte came
  // back as sent.
  bool Stop(int minRounds = 0) {
    const auto end = Clock::now() + 20s;
    while (rounds_.load() < minRounds && !failed_.load() && Clock::now() < end) {
      std::this_thread::sleep_for(5ms);
    }
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    return !failed_.load() && rounds_.load() >= minRounds;
  }
  int rounds() const { return rounds_.load(); }

 private:
  std::atomic<bool> stop_{false}, failed_{false};
  std::atomic<int> rounds_{0};
  std::thread thread_;
};

// Waits (bounded) until the descriptor count of |pid| has not changed for a while.
int SettledFds(int pid) {
  int last = testsupport::OpenFds(pid);
  const auto end = Clock::now() + 5s;
  auto stableSince = Clock::now();
  while (Clock::now() < end && Clock::now() - stableSince < 300ms) {
    std::this_thread::sleep_for(20ms);
    int n = testsupport::OpenFds(pid);
    if (n != last) {
      last = n;
      stableSince = Clock::now();
    }
  }
  return last;
}

const testcerts::Cert& RelayCert() {
  static const testcerts::Cert cert = testcerts::MakeSelfSigned({"localhost", "127.0.0.1"});
  return cert;
}

RelayOptions Options(uint32_t maxStreams) {
  RelayOptions o;
  o.certPem = RelayCert().certPem;
  o.keyPem = RelayCert().keyPem;
  o.token = kToken;
  o.maxConcurrentStreams = maxStreams;
  o.record = true;
  return o;
}

// An echo origin, a web origin, an in-process relay and the proxy process pinned to the
// relay's certificate. Start() warms the proxy up with one tunnel, drops the relay connections
// and takes the baselines: descriptors with no tunnel and no relay connection, and memory.
struct Rig {
  static constexpr size_t kBody = 200000;

  explicit Rig(RelayOptions o)
      : relay(std::move(o)),
        pin(testcerts::WriteTempFile(RelayCert().certPem)),
        proxy(testsupport::ProxyOptions{relay.port(), pin.path(), kToken, {}, 0}) {
    web.httpResponse =
        "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(kBody) + "\r\n\r\n" + Body();
  }

  static std::string Body() { return Pattern(kBody, 77); }

  ::testing::AssertionResult Start() {
    if (relay.port() == 0) return ::testing::AssertionFailure() << relay.error().Text();
    if (!proxy.ready) return ::testing::AssertionFailure() << proxy.proc->Stdout();
    {
      auto warm = Connect(proxy.listenPort, origin->address());
      if (auto r = Echoes(*warm, Pattern(100000, 1)); !r) return r;
    }
    relay.dropConnections();
    baseFds = SettledFds(pid());
    baseRss = testsupport::RssKiB(pid());
    return ::testing::AssertionSuccess();
  }
  int pid() const { return proxy.proc->pid(); }

  // The proxy still runs and carries a whole exchange through a new tunnel; the tunnel ends
  // once the web origin has closed after its answer and the client has finished sending.
  ::testing::AssertionResult Serves() {
    if (!proxy.proc->Running()) {
      return ::testing::AssertionFailure() << "proxy ended:\n" << proxy.proc->Stdout();
    }
    auto c = Connect(proxy.listenPort, web.address());
    c->Send("GET / HTTP/1.1\r\nHost: " + web.address() + "\r\n\r\n");
    const std::string got = c->Read(web.httpResponse.size(), 20s);
    if (got != web.httpResponse) {
      return ::testing::AssertionFailure() << "answer differs: " << got.size() << " bytes";
    }
    ::shutdown(c->fd(), SHUT_WR);
    std::string more;
    if (!c->ReadToEnd(20s, &more)) return ::testing::AssertionFailure() << "tunnel did not end";
    if (!more.empty()) return ::testing::AssertionFailure() << "bytes after the answer";
    return ::testing::AssertionSuccess();
  }

  // Relay connections the relay still sees open.
  int RelayConnsOpen() const {
    int n = 0;
    for (const auto& c : relay.connections()) n += c.closed ? 0 : 1;
    return n;
  }

  // Once the echo origin closes, every tunnel still open ends; the proxy then holds its
  // baseline plus its pooled relay connections, and none beyond the baseline once the relay
  // drops those. Memory stays within the slack.
  void ExpectBackToBaseline() {
    origin.reset();
    const auto end = Clock::now() + 10s;
    int fds = testsupport::OpenFds(pid());
    while (fds > baseFds + RelayConnsOpen() && Clock::now() < end) {
      std::this_thread::sleep_for(20ms);
      fds = testsupport::OpenFds(pid());
    }
    EXPECT_LE(fds, baseFds + RelayConnsOpen()) << "descriptors of ended tunnels still open";
    relay.dropConnections();
    fds = testsupport::WaitFdsAtMost(pid(), baseFds, 10s);
    EXPECT_LE(fds, baseFds) << "descriptors did not return to the baseline";
    const long rss = testsupport::RssKiB(pid());
    EXPECT_LE(rss, baseRss + kRssSlackKiB) << "baseline " << baseRss << " KiB";
    ::testing::Test::RecordProperty("baseFds", baseFds);
    ::testing::Test::RecordProperty("fds", fds);
    ::testing::Test::RecordProperty("baseRssKiB", std::to_string(baseRss));
    ::testing::Test::RecordProperty("rssKiB", std::to_string(rss));
    EXPECT_TRUE(proxy.proc->Running()) << proxy.proc->Stdout();
  }

  std::unique_ptr<OriginServer> origin = std::make_unique<OriginServer>(OriginServer::Mode::kEcho);
  OriginServer web{OriginServer::Mode::kHttp};
  DevRelay relay;
  testcerts::TempFile pin;
  testsupport::ProxyProcess proxy;
  int baseFds = 0;
  long baseRss = 0;
};

// ---------------------------------------------------------------------------------------------
// One fault hits one tunnel (the victim); a healthy tunnel opened before keeps pumping bytes
// meanwhile. With one stream per relay connection the healthy tunnel is on a connection of its
// own; faults of a single stream share the healthy tunnel's connection instead.

struct FaultCase {
  std::string name;
  uint32_t maxStreams;
  HostileMode hostile;
  ResetMode reset;
  uint32_t resetCode;
  // The code of the GOAWAY the proxy must send on the victim's connection before it closes it,
  // when the fault is one it cannot read past.
  std::optional<uint32_t> goaway = std::nullopt;
};

void PrintTo(const FaultCase& tc, std::ostream* os) { *os << tc.name; }

// Switches the fault on for one tunnel (the victim) and off again: the victim's client must be
// closed without a byte back, and the destination never reached.
void ExpectVictimEnds(Rig& rig, const FaultCase& tc) {
  SCOPED_TRACE(tc.name);
  const size_t originConns = rig.origin->Connections();
  rig.relay.setHostile(tc.hostile);
  rig.relay.setResetStreams(tc.reset, tc.resetCode);
  {
    auto victim = Connect(rig.proxy.listenPort, rig.origin->address());
    victim->Send("bytes for a tunnel that never opens");
    std::string rest;
    EXPECT_TRUE(victim->ReadToEnd(20s, &rest)) << "the victim's client was not closed";
    // Either the tunnel failed to open (401) or it opened and was reset: nothing came back.
    EXPECT_TRUE(rest.empty() || rest == kRefused) << rest;
  }
  rig.relay.setHostile(HostileMode::kNone);
  rig.relay.setResetStreams(ResetMode::kNone, 0x8);
  EXPECT_EQ(rig.origin->Connections(), originConns) << "the victim reached the destination";
  if (tc.goaway) {
    const size_t conn = rig.relay.streams().back().conn;
    bool told = false;
    for (const auto end = Clock::now() + 10s; !told && Clock::now() < end;) {
      for (const auto& f : rig.relay.frames()) {
        told = told || (f.conn == conn && f.type == devrelay::kGoaway && f.errorCode == *tc.goaway);
      }
      if (!told) std::this_thread::sleep_for(10ms);
    }
    EXPECT_TRUE(told) << "no GOAWAY with code " << *tc.goaway << " before the close";
  }
}

class HostileRelayFault : public ::testing::TestWithParam<FaultCase> {};

TEST_P(HostileRelayFault, VictimEndsOthersCarryOnResourcesReturn) {
  const FaultCase& tc = GetParam();
  Rig rig(Options(tc.maxStreams));
  ASSERT_TRUE(rig.Start());

  auto healthy = Connect(rig.proxy.listenPort, rig.origin->address());
  ASSERT_TRUE(Echoes(*healthy, Pattern(65536, 7)));
  Pump pump(*healthy, 1000);

  ExpectVictimEnds(rig, tc);

  EXPECT_TRUE(pump.Stop(pump.rounds() + 3)) << "the healthy tunnel lost or changed bytes";
  EXPECT_TRUE(Echoes(*healthy, Pattern(300000, 8)));
  EXPECT_TRUE(rig.Serves());
  healthy.reset();
  rig.ExpectBackToBaseline();
}

constexpr uint32_t kCancel = 0x8, kFrameSizeError = 0x6, kEnhanceYourCalm = 0xb;

std::vector<FaultCase> FaultCases() {
  std::vector<FaultCase> cases = {
      {"GarbageOnStream", 1, HostileMode::kGarbageOnStream, ResetMode::kNone, kCancel},
      {"OversizedFrame", 1, HostileMode::kOversizedFrame, ResetMode::kNone, kCancel,
       kFrameSizeError},
      {"SettingsFlood", 1, HostileMode::kSettingsFlood, ResetMode::kNone, kCancel,
       kEnhanceYourCalm},
      {"HpackBomb", 1, HostileMode::kHpackBomb, ResetMode::kNone, kCancel, kEnhanceYourCalm},
      {"DataOnUnknownStream", 1, HostileMode::kDataOnUnknownStream, ResetMode::kNone, kCancel},
      {"CloseMidFrame", 1, HostileMode::kCloseMidFrame, ResetMode::kNone, kCancel},
      {"AnsweredThenResetCancel", 100, HostileMode::kNone, ResetMode::kAfterAnswer, kCancel},
      {"AnsweredThenResetNoError", 100, HostileMode::kNone, ResetMode::kAfterAnswer, 0x0},
      {"AnsweredThenResetProtocolError", 100, HostileMode::kNone, ResetMode::kAfterAnswer, 0x1},
  };
  // RST_STREAM instead of an answer, with every error code there is (and one there is not).
  // clang-format off
  static const char* const kCodeNames[] = {
      "NoError",      "ProtocolError",    "InternalError", "FlowControlError", "SettingsTimeout",
      "StreamClosed", "FrameSizeError",   "RefusedStream", "Cancel",           "CompressionError",
      "ConnectError", "EnhanceYourCalm", "InadequateSecurity", "Http11Required"};
  // clang-format on
  for (uint32_t code = 0; code < std::size(kCodeNames); ++code) {
    cases.push_back({std::string("ResetInsteadOfAnswer") + kCodeNames[code], 100,
                     HostileMode::kNone, ResetMode::kInsteadOfAnswer, code});
  }
  cases.push_back({"ResetInsteadOfAnswerUnknownCode", 100, HostileMode::kNone,
                   ResetMode::kInsteadOfAnswer, 0xbad});
  return cases;
}

INSTANTIATE_TEST_SUITE_P(Cases, HostileRelayFault, ::testing::ValuesIn(FaultCases()),
                         [](const auto& info) { return info.param.name; });

// Every fault in turn against one proxy process, while one healthy tunnel stays open across
// the whole series. Two streams per relay connection: the pool never picks a connection with a
// single free slot, so the victims never share the healthy tunnel's connection, and idle
// connections are reused instead of piling up (with a limit of one, every tunnel dials a
// connection that then stays idle until the relay closes it).
TEST(HostileRelay, OneProxySurvivesEveryFaultInTurn) {
  Rig rig(Options(2));
  ASSERT_TRUE(rig.Start());
  auto healthy = Connect(rig.proxy.listenPort, rig.origin->address());
  ASSERT_TRUE(Echoes(*healthy, Pattern(65536, 50)));
  Pump pump(*healthy, 5000);
  // Two passes: memory is compared with its level after the first, so what the second adds
  // shows growth per fault rather than a peak the allocator kept.
  for (int pass = 0; pass < 2; ++pass) {
    for (const FaultCase& tc : FaultCases()) {
      ExpectVictimEnds(rig, tc);
      EXPECT_TRUE(rig.Serves()) << tc.name;
    }
    if (pass == 0) rig.baseRss = testsupport::RssKiB(rig.pid());
  }
  EXPECT_TRUE(pump.Stop(pump.rounds() + 3)) << "the healthy tunnel lost or changed bytes";
  EXPECT_TRUE(Echoes(*healthy, Pattern(300000, 51)));
  healthy.reset();
  rig.ExpectBackToBaseline();
}

// What became of a tunnel that was asked to echo a few bytes.
enum class Outcome { kServed, kClosed, kHung };

Outcome Try(TcpClient& c, const std::string& payload) {
  if (!c.Send(payload)) return c.ReadToEnd(10s) ? Outcome::kClosed : Outcome::kHung;
  const std::string back = c.Read(payload.size(), 10s);
  if (back == payload) return Outcome::kServed;
  std::string rest = back;
  if (!c.ReadToEnd(10s, &rest)) return Outcome::kHung;
  EXPECT_TRUE(rest.empty() || rest == kRefused) << rest;
  return Outcome::kClosed;
}

// GOAWAY naming the stream it follows: that stream stays open and keeps carrying bytes to its
// end, while every later tunnel goes to a newly dialed connection.
TEST(HostileRelay, GoawayWithStreamsOpenKeepsThemServing) {
  RelayOptions o = Options(100);
  o.goawayAfterStreams = 1;
  Rig rig(std::move(o));
  ASSERT_TRUE(rig.Start());
  const size_t connsBefore = rig.relay.connections().size();

  std::vector<std::unique_ptr<TcpClient>> open;
  for (uint32_t i = 0; i < 3; ++i) {
    open.push_back(Connect(rig.proxy.listenPort, rig.origin->address()));
    ASSERT_TRUE(Echoes(*open.back(), Pattern(50000, 100 + i)));
  }
  // All three got their GOAWAY with the stream open; they still carry every byte.
  for (uint32_t i = 0; i < open.size(); ++i) {
    EXPECT_TRUE(Echoes(*open[i], Pattern(300000, 200 + i))) << "tunnel " << i;
  }
  std::vector<size_t> conns;
  for (const auto& st : rig.relay.streams()) conns.push_back(st.conn);
  std::sort(conns.begin(), conns.end());
  EXPECT_EQ(std::adjacent_find(conns.begin(), conns.end()), conns.end())
      << "a connection that sent GOAWAY got another stream";
  EXPECT_GE(rig.relay.connections().size(), connsBefore + 3);

  EXPECT_TRUE(rig.Serves());
  open.clear();
  rig.ExpectBackToBaseline();
}

// A relay that stops reading: the victim's tunnel fills the connection until writes make no
// progress, and the write timeout (3 s) ends that connection with its tunnel. A healthy
// tunnel on another connection keeps carrying bytes all along.
TEST(HostileRelay, StalledRelayEndsStuckTunnelsByTheWriteTimeout) {
  RelayOptions o = Options(1);
  // Windows far beyond what the sockets buffer: the stall shows as writes that make no
  // progress, not as a closed flow-control window.
  o.initialWindowSize = 1u << 30;
  o.connectionWindowSize = 1u << 30;
  Rig rig(std::move(o));
  ASSERT_TRUE(rig.Start());

  auto healthy = Connect(rig.proxy.listenPort, rig.origin->address());
  ASSERT_TRUE(Echoes(*healthy, Pattern(65536, 11)));
  Pump pump(*healthy, 2000);

  rig.relay.setStallNewStreams(true);
  auto victim = Connect(rig.proxy.listenPort, rig.origin->address());
  const auto start = Clock::now();
  // Write until the proxy stops taking bytes for a second (or closes the connection).
  const std::string chunk = Pattern(65536, 12);
  size_t sent = 0;
  auto lastProgress = Clock::now();
  bool peerClosed = false;
  while (Clock::now() - lastProgress < 1s && Clock::now() - start < 30s) {
    ssize_t n = ::send(victim->fd(), chunk.data(), chunk.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<size_t>(n);
      lastProgress = Clock::now();
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd p{victim->fd(), POLLOUT, 0};
      ::poll(&p, 1, 100);
    } else {
      peerClosed = true;
      break;
    }
  }
  EXPECT_GT(sent, size_t{1} << 20) << "the stall began before the tunnel carried anything";
  if (!peerClosed) {
    EXPECT_TRUE(victim->ReadToEnd(30s)) << "the stuck tunnel was not ended";
  }
  const auto took = Clock::now() - start;
  ::testing::Test::RecordProperty(
      "stallEndedAfterMs",
      static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
  ::testing::Test::RecordProperty("bytesTakenBeforeStall", std::to_string(sent));
  EXPECT_GE(took, 2500ms);
  EXPECT_LE(took, 30s);
  rig.relay.setStallNewStreams(false);

  EXPECT_TRUE(pump.Stop(pump.rounds() + 3)) << "the healthy tunnel lost or changed bytes";
  EXPECT_TRUE(rig.Serves());
  victim.reset();
  healthy.reset();
  rig.ExpectBackToBaseline();
}

// A relay that accepts TCP connections and drops them: tunnels that need a new connection
// fail cleanly, those already open keep serving, and serving resumes once it accepts again.
TEST(HostileRelay, RefusedNewConnectionsLeaveExistingOnesServing) {
  Rig rig(Options(1));
  ASSERT_TRUE(rig.Start());

  auto healthy = Connect(rig.proxy.listenPort, rig.origin->address());
  ASSERT_TRUE(Echoes(*healthy, Pattern(65536, 21)));
  Pump pump(*healthy, 3000);

  rig.relay.setRefuseNewConnections(true);
  // One stream per connection: each new tunnel needs a connection of its own. A spare made
  // before the refusal may serve one; after that they fail.
  std::vector<std::unique_ptr<TcpClient>> served;
  int closed = 0;
  for (uint32_t i = 0; i < 4; ++i) {
    auto c = Connect(rig.proxy.listenPort, rig.origin->address());
    switch (Try(*c, Pattern(1000, 30 + i))) {
      case Outcome::kServed:
        served.push_back(std::move(c));
        break;
      case Outcome::kClosed:
        ++closed;
        break;
      case Outcome::kHung:
        ADD_FAILURE() << "tunnel " << i << " neither served nor closed";
        break;
    }
  }
  EXPECT_LE(served.size(), 1u);
  EXPECT_GE(closed, 3);
  for (auto& c : served) EXPECT_TRUE(Echoes(*c, Pattern(100000, 40)));
  EXPECT_TRUE(pump.Stop(pump.rounds() + 3)) << "the healthy tunnel lost or changed bytes";

  rig.relay.setRefuseNewConnections(false);
  EXPECT_TRUE(rig.Serves());
  served.clear();
  healthy.reset();
  rig.ExpectBackToBaseline();
}

// The relay process killed with many tunnels open: every tunnel ends and its client is closed;
// while no relay listens a tunnel fails cleanly; a relay restarted on the same port (same
// certificate) gets a newly dialed connection for the next tunnel.
TEST(HostileRelay, KilledRelayEndsAllTunnelsAndTheNextDialsAnew) {
  OriginServer origin(OriginServer::Mode::kEcho);
  auto relay = std::make_unique<testsupport::RelayProcess>(kToken);
  ASSERT_NE(relay->port, 0) << relay->proc->Stderr();
  const int relayPort = relay->port;
  const std::string certPath = relay->certFile.path(), keyPath = relay->keyFile.path();
  testsupport::ProxyProcess proxy({relayPort, certPath, kToken, {}, 0});
  ASSERT_TRUE(proxy.ready) << proxy.proc->Stdout();
  const int pid = proxy.proc->pid();
  const int baseFds = SettledFds(pid);
  const long baseRss = testsupport::RssKiB(pid);

  std::vector<std::unique_ptr<TcpClient>> tunnels;
  for (uint32_t i = 0; i < kKilledTunnels; ++i) {
    tunnels.push_back(Connect(proxy.listenPort, origin.address()));
    ASSERT_TRUE(Echoes(*tunnels.back(), Pattern(4096, 500 + i))) << "tunnel " << i;
  }
  relay->proc->Kill(SIGKILL);

  // A tunnel's two directions end on their own: the relay side fails at once, the client side
  // at the client's next bytes. So each client keeps sending a byte now and then until the
  // proxy closes it.
  const auto end = Clock::now() + 20s;
  int ended = 0;
  for (auto& t : tunnels) {
    while (Clock::now() < end) {
      if (!t->Send("x") || t->ReadToEnd(100ms)) {
        ++ended;
        break;
      }
    }
  }
  EXPECT_EQ(ended, kKilledTunnels) << "tunnels left open after the relay died";
  tunnels.clear();
  ASSERT_TRUE(proxy.proc->Running()) << proxy.proc->Stdout();
  // No tunnel and no relay connection left: the proxy holds at most what it held at start.
  const int noRelayFds = testsupport::WaitFdsAtMost(pid, baseFds, 10s);
  EXPECT_LE(noRelayFds, baseFds);
  ::testing::Test::RecordProperty("baseFds", baseFds);
  ::testing::Test::RecordProperty("noRelayFds", noRelayFds);

  {  // Nobody listens: the tunnel fails and its client is closed.
    auto c = Connect(proxy.listenPort, origin.address());
    EXPECT_EQ(Try(*c, "no relay"), Outcome::kClosed);
  }

  relay = std::make_unique<testsupport::RelayProcess>(
      kToken, std::vector<std::string>{"--port", std::to_string(relayPort), "--cert", certPath,
                                       "--key", keyPath});
  ASSERT_EQ(relay->port, relayPort) << relay->proc->Stderr();
  {
    auto c = Connect(proxy.listenPort, origin.address());
    EXPECT_TRUE(Echoes(*c, Pattern(200000, 600)));
  }
  relay->proc->Kill(SIGKILL);
  EXPECT_LE(testsupport::WaitFdsAtMost(pid, noRelayFds, 10s), noRelayFds);
  EXPECT_LE(testsupport::RssKiB(pid), baseRss + kRssSlackKiB) << "baseline " << baseRss;
  EXPECT_TRUE(proxy.proc->Running()) << proxy.proc->Stdout();
}

}  // namespace
