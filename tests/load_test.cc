// Load and descriptor exhaustion with the proxy, the development relay and an echo origin as
// child processes, the way a user runs them: thousands of tunnels held open at the same time
// and then closed; and a proxy out of descriptors that logs each failed accept, pauses between
// attempts instead of spinning, and serves again once descriptors are free.
#include "support/process.h"
#include "support/proxy_process.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testsupport::CpuSeconds;
using testsupport::FdSummary;
using testsupport::OpenFds;
using testsupport::Process;
using testsupport::ProxyOptions;
using testsupport::ProxyProcess;
using testsupport::RelayProcess;
using testsupport::RssKiB;
using testsupport::SocketsToPort;

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
const std::string kOk = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";
constexpr char kToken[] = "load-token";

// ---------------------------------------------------------------------------------------------
// Reading a child process from /proc.

// Waits (bounded) until |done| holds, polling.
bool PollUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  const auto end = Clock::now() + timeout;
  while (!done()) {
    if (Clock::now() >= end) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

// The records of |log| that hold |needle|.
std::vector<std::string> LinesWith(const std::string& log, const std::string& needle) {
  std::vector<std::string> out;
  std::istringstream in(log);
  for (std::string line; std::getline(in, line);) {
    if (line.find(needle) != std::string::npos) out.push_back(line);
  }
  return out;
}

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Whether something accepts connections on 127.0.0.1:|port|.
bool Accepts(int port) {
  asio::io_context io;
  tcp::socket s(io);
  boost::system::error_code ec;
  s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<uint16_t>(port)), ec);
  return !ec;
}

// The proxy's descriptors other than its connections to the relay, once it has finished
// starting: its status endpoint listens (the last step before the accept loop), and the
// connections made to find that out have been closed again. -1 when that did not happen.
int StartedBaseline(const ProxyProcess& proxy, int relayPort) {
  const int pid = proxy.proc->pid();
  const auto clientFds = [&] { return OpenFds(pid) - SocketsToPort(pid, relayPort); };
  if (!PollUntil([&] { return Accepts(proxy.statusPort); }, 10s)) return -1;
  int last = clientFds();
  const bool steady = PollUntil(
      [&] {
        std::this_thread::sleep_for(100ms);
        const int now = clientFds();
        return std::exchange(last, now) == now;
      },
      5s);
  return steady ? last : -1;
}

// Raises this process's descriptor limit to its hard limit; returns the new soft limit.
rlim_t RaiseOwnNofile() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return 0;
  lim.rlim_cur = lim.rlim_max;
  if (::setrlimit(RLIMIT_NOFILE, &lim) != 0) return 0;
  return lim.rlim_cur;
}

// The echo origin as a child process with its own descriptor limit. |port| stays 0 when it did
// not report its listening address in time.
struct EchoOriginProcess {
  std::unique_ptr<Process> proc;
  int port = 0;

  explicit EchoOriginProcess(int nofile = 0) {
    proc = std::make_unique<Process>(
        testsupport::WithNofile(nofile, {ECHO_ORIGIN_BIN, "--host", "127.0.0.1", "--port", "0"}));
    if (!proc->WaitForStdout("\n", 10s)) return;
    std::smatch m;
    const std::string out = proc->Stdout();
    if (std::regex_search(out, m, std::regex(R"(listening on [^ ]*:(\d+))"))) {
      port = std::stoi(m[1]);
    }
  }

  // The origin hangs up on every connection it holds, as a server ending its side does.
  void EndAll() const { ::kill(proc->pid(), SIGUSR1); }
};

// ---------------------------------------------------------------------------------------------
// Clients driven by coroutines on one io_context of the test thread.

// Writes |out| and reads back exactly |want|; the failure as text, empty on success.
asio::awaitable<std::string> Exchange(tcp::socket& s, std::string out, std::string want) {
  auto [wec, written] = co_await asio::async_write(s, asio::buffer(out), kTuple);
  if (wec) co_return "write: " + wec.message();
  std::string got(want.size(), '\0');
  auto [rec, n] = co_await asio::async_read(s, asio::buffer(got), kTuple);
  if (rec) co_return "read: " + rec.message() + " after " + std::to_string(n) + " bytes";
  if (got != want) co_return "read \"" + got + "\", want \"" + want + "\"";
  co_return std::string();
}

std::string ConnectRequest(int originPort) {
  const std::string target = "127.0.0.1:" + std::to_string(originPort);
  return "CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n\r\n";
}

// Connects |s| to the proxy, opens a tunnel to the origin and checks that |probe| comes back.
asio::awaitable<std::string> OpenTunnel(tcp::socket& s, tcp::endpoint proxy, int originPort,
                                        std::string probe) {
  auto [cec] = co_await s.async_connect(proxy, kTuple);
  if (cec) co_return "connect: " + cec.message();
  std::string err = co_await Exchange(s, ConnectRequest(originPort), kOk);
  if (!err.empty()) co_return "CONNECT answer: " + err;
  err = co_await Exchange(s, probe, probe);
  if (!err.empty()) co_return "echo: " + err;
  co_return std::string();
}

// Runs |io| until |done| holds or |timeout| passes; whether |done| holds.
bool RunUntil(asio::io_context& io, const std::function<bool()>& done,
              std::chrono::milliseconds timeout) {
  const auto end = Clock::now() + timeout;
  while (!done()) {
    if (Clock::now() >= end) return false;
    if (io.stopped()) io.restart();
    if (io.run_one_until(end) == 0) std::this_thread::sleep_for(5ms);
  }
  return true;
}

// The outcome of one client task started with Start().
struct Outcome {
  bool done = false;
  std::string err;
};

std::shared_ptr<Outcome> Start(asio::io_context& io, asio::awaitable<std::string> task) {
  auto out = std::make_shared<Outcome>();
  asio::co_spawn(io, std::move(task), [out](std::exception_ptr e, std::string err) {
    out->done = true;
    out->err = e ? "ended by an exception" : std::move(err);
  });
  return out;
}

// Many tunnels, one socket each, worked through by a fixed number of worker tasks.
struct Tunnels {
  explicit Tunnels(int count) { sockets.reserve(count); }

  asio::io_context io{1};
  std::vector<tcp::socket> sockets;  // after |io|: closed before it goes
  tcp::endpoint proxy;
  int originPort = 0;

  // One step on tunnel i; its failure as text, empty on success.
  using Step = asio::awaitable<std::string> (*)(Tunnels&, int);

  int failures = 0;
  std::string firstFailure;

  // Runs |step| on every tunnel with at most |width| steps in flight. False when |timeout|
  // passed first (the unfinished steps are then cut short by closing every socket).
  bool RunAll(Step step, int width, std::chrono::milliseconds timeout) {
    next_ = 0;
    finishedWorkers_ = 0;
    for (int w = 0; w < width; ++w) {
      asio::co_spawn(io, worker(step), [this](std::exception_ptr e) {
        ++finishedWorkers_;
        if (e) fail(-1, "worker ended by an exception");
      });
    }
    const auto allDone = [&] { return finishedWorkers_ == width; };
    if (RunUntil(io, allDone, timeout)) return true;
    next_ = static_cast<int>(sockets.size());
    CloseAll();
    RunUntil(io, allDone, 10s);
    return false;
  }

  void CloseAll() {
    for (auto& s : sockets) {
      boost::system::error_code ignored;
      s.close(ignored);
    }
  }

 private:
  asio::awaitable<void> worker(Step step) {
    while (next_ < static_cast<int>(sockets.size())) {
      const int i = next_++;
      std::string err = co_await step(*this, i);
      if (!err.empty()) fail(i, err);
    }
  }

  void fail(int i, const std::string& err) {
    if (failures++ == 0) firstFailure = "tunnel " + std::to_string(i) + ": " + err;
  }

  int next_ = 0;
  int finishedWorkers_ = 0;
};

std::string Probe(const char* what, int i) {
  return std::string(what) + " " + std::to_string(i) + "\n";
}

asio::awaitable<std::string> OpenStep(Tunnels& t, int i) {
  return OpenTunnel(t.sockets[i], t.proxy, t.originPort, Probe("open", i));
}

asio::awaitable<std::string> EchoStep(Tunnels& t, int i) {
  return Exchange(t.sockets[i], Probe("again", i), Probe("again", i));
}

// ---------------------------------------------------------------------------------------------
// Many tunnels at once.

#if defined(__SANITIZE_ADDRESS__)
constexpr int kLoadTunnels = 1000;  // the sanitizers make each tunnel several times dearer
constexpr int kRepeatTunnels = 300;
#else
constexpr int kLoadTunnels = 10000;
constexpr int kRepeatTunnels = 2000;
#endif
constexpr int kRepeatRounds = 3;
constexpr int kOpenWidth = 200;  // tunnels being opened at the same moment
constexpr int kRelayMaxStreams = 250;
constexpr int kChildNofile = 20000;

// What one round of load showed.
struct Round {
  int tunnels = 0;
  double openSecs = 0, closeSecs = 0;
  int peakFds = 0, relayConns = 0, clientFdsAfter = 0;
  long peakRss = 0, rssAfter = 0;
  // CPU seconds spent while opening and while ending: proxy, relay, origin, this test.
  std::array<double, 4> cpuOpen{}, cpuClose{};
};

// The origin, relay and proxy processes with room for the load, and the clients.
class ManyTunnels : public ::testing::Test {
 protected:
  void SetUp() override {
    const rlim_t ownLimit = RaiseOwnNofile();
    if (ownLimit < static_cast<rlim_t>(kLoadTunnels + 256)) {
      GTEST_SKIP() << "this process may open only " << ownLimit << " descriptors";
    }
    origin_ = std::make_unique<EchoOriginProcess>(kChildNofile);
    ASSERT_NE(origin_->port, 0) << origin_->proc->Stderr();
    relay_ = std::make_unique<RelayProcess>(
        kToken, std::vector<std::string>{"--max-streams", std::to_string(kRelayMaxStreams)},
        kChildNofile);
    ASSERT_NE(relay_->port, 0) << relay_->proc->Stdout() << relay_->proc->Stderr();
    ProxyOptions po;
    po.relayPort = relay_->port;
    po.certFile = relay_->certFile.path();
    po.token = kToken;
    po.nofile = kChildNofile;
    proxy_ = std::make_unique<ProxyProcess>(po);
    ASSERT_TRUE(proxy_->ready) << proxy_->proc->Stdout();
    pid_ = proxy_->proc->pid();
    t_.proxy = tcp::endpoint(asio::ip::make_address("127.0.0.1"), proxy_->listenPort);
    t_.originPort = origin_->port;

    baseClientFds_ = StartedBaseline(*proxy_, relay_->port);
    ASSERT_GT(baseClientFds_, 0) << proxy_->proc->Stdout();
    baseOriginFds_ = OpenFds(origin_->proc->pid());
    // One tunnel first, so the pool holds its first relay connection before the baseline.
    tcp::socket warm(t_.io);
    auto out = Start(t_.io, OpenTunnel(warm, t_.proxy, t_.originPort, "warm\n"));
    ASSERT_TRUE(RunUntil(
        t_.io, [&] { return out->done; }, 10s));
    ASSERT_EQ(out->err, "");
    warm.close();
    origin_->EndAll();
    ASSERT_TRUE(PollUntil([&] { return ended(SocketsToPort(pid_, relay_->port)); }, 10s))
        << "the warm-up tunnel did not end: proxy " << clientFds() << " descriptors, origin "
        << OpenFds(origin_->proc->pid());
    baseRelayFds_ = OpenFds(relay_->proc->pid());
    baseRelayConns_ = SocketsToPort(pid_, relay_->port);
    baseRss_ = RssKiB(pid_);
  }

  std::array<double, 4> cpuNow() const {
    return {CpuSeconds(pid_), CpuSeconds(relay_->proc->pid()), CpuSeconds(origin_->proc->pid()),
            CpuSeconds(::getpid())};
  }
  std::array<double, 4> cpuSince(const std::array<double, 4>& then) const {
    auto now = cpuNow();
    for (size_t i = 0; i < now.size(); ++i) now[i] -= then[i];
    return now;
  }

  // The proxy's descriptors other than its pooled relay connections.
  int clientFds() const { return OpenFds(pid_) - SocketsToPort(pid_, relay_->port); }
  // Whether every tunnel has ended in the proxy and at the origin. |relayConns| bounds the
  // proxy's relay connections, so the dearer count of them is made only once that could hold.
  bool ended(int relayConns) const {
    if (OpenFds(origin_->proc->pid()) > baseOriginFds_) return false;
    if (OpenFds(pid_) > baseClientFds_ + relayConns) return false;
    return clientFds() <= baseClientFds_;
  }

  // Opens |count| tunnels, holds them all, echoes through each once more, then ends them.
  void RunRound(int count, Round& r) {
    r.tunnels = count;
    t_.sockets.clear();
    t_.failures = 0;
    for (int i = 0; i < count; ++i) t_.sockets.emplace_back(t_.io);
    const auto cpu0 = cpuNow();
    const auto openStart = Clock::now();
    const bool opened = t_.RunAll(&OpenStep, kOpenWidth, 60s);
    r.openSecs = Seconds(Clock::now() - openStart);
    r.cpuOpen = cpuSince(cpu0);
    ASSERT_TRUE(opened) << "opening timed out; " << t_.failures << " failed, first "
                        << t_.firstFailure;
    ASSERT_EQ(t_.failures, 0) << t_.firstFailure;

    r.peakFds = OpenFds(pid_);
    r.relayConns = SocketsToPort(pid_, relay_->port);
    r.peakRss = RssKiB(pid_);
    std::this_thread::sleep_for(1s);
    const bool echoed = t_.RunAll(&EchoStep, kOpenWidth, 30s);
    ASSERT_TRUE(echoed) << "echo round timed out; " << t_.failures << " failed, first "
                        << t_.firstFailure;
    ASSERT_EQ(t_.failures, 0) << t_.firstFailure;
    r.peakRss = std::max(r.peakRss, RssKiB(pid_));
    EXPECT_GE(r.peakFds, baseClientFds_ + count);
    // A connection is filled up to one below the relay's limit; a spare may come on top.
    EXPECT_LE(r.relayConns, 2 * (count / (kRelayMaxStreams - 1) + 1) + 2);

    // A tunnel ends once both sides have: half the clients leave before the origin hangs up on
    // every connection, the other half after.
    const auto cpu1 = cpuNow();
    const auto closeStart = Clock::now();
    for (int i = 0; i < count; i += 2) t_.sockets[i].close();
    origin_->EndAll();
    t_.CloseAll();
    const bool settled = PollUntil([&] { return ended(r.relayConns + 2); }, 45s);
    r.closeSecs = Seconds(Clock::now() - closeStart);
    r.cpuClose = cpuSince(cpu1);
    r.clientFdsAfter = clientFds();
    EXPECT_TRUE(settled) << r.clientFdsAfter << " proxy descriptors besides relay connections, "
                         << baseClientFds_ << " before the load; origin "
                         << OpenFds(origin_->proc->pid()) << ", " << baseOriginFds_ << " before";
    // The relay keeps the proxy's pooled connections, and nothing else.
    const int relayLimit = baseRelayFds_ + SocketsToPort(pid_, relay_->port) - baseRelayConns_;
    EXPECT_LE(testsupport::WaitFdsAtMost(relay_->proc->pid(), relayLimit, 30s), relayLimit);
    std::this_thread::sleep_for(500ms);
    r.rssAfter = RssKiB(pid_);
  }

  void Print(const std::string& name, const Round& r) {
    std::printf(
        "[ figures  ] %s: %d tunnels open at once in %.2f s over %d relay connections; proxy "
        "descriptors %d -> %d -> %d, all ended %.2f s after the close; proxy RSS %ld KiB before, "
        "%ld KiB at peak, %ld KiB after\n",
        name.c_str(), r.tunnels, r.openSecs, r.relayConns, baseClientFds_, r.peakFds,
        r.clientFdsAfter, r.closeSecs, baseRss_, r.peakRss, r.rssAfter);
    std::printf(
        "[ figures  ] %s: CPU seconds opening / ending: proxy %.2f / %.2f, relay %.2f / %.2f, "
        "origin %.2f / %.2f, test %.2f / %.2f\n",
        name.c_str(), r.cpuOpen[0], r.cpuClose[0], r.cpuOpen[1], r.cpuClose[1], r.cpuOpen[2],
        r.cpuClose[2], r.cpuOpen[3], r.cpuClose[3]);
    std::fflush(stdout);
    const std::string& prefix = name;
    RecordProperty(prefix + "_open_ms", static_cast<int>(r.openSecs * 1000));
    RecordProperty(prefix + "_relay_connections", r.relayConns);
    RecordProperty(prefix + "_proxy_rss_peak_kib", static_cast<int>(r.peakRss));
    RecordProperty(prefix + "_proxy_rss_after_kib", static_cast<int>(r.rssAfter));
  }

  std::unique_ptr<EchoOriginProcess> origin_;
  std::unique_ptr<RelayProcess> relay_;
  std::unique_ptr<ProxyProcess> proxy_;
  int pid_ = 0;
  Tunnels t_{kLoadTunnels};
  int baseClientFds_ = 0, baseOriginFds_ = 0, baseRelayFds_ = 0, baseRelayConns_ = 0;
  long baseRss_ = 0;
};

TEST_F(ManyTunnels, TenThousandHeldAtOnceThenEndedLeaveNoDescriptorsBehind) {
  Round r;
  RunRound(kLoadTunnels, r);
  ASSERT_FALSE(HasFatalFailure());
  Print("load", r);
  RecordProperty("tunnels", kLoadTunnels);
  RecordProperty("proxy_rss_before_kib", static_cast<int>(baseRss_));

  const auto errors = LinesWith(proxy_->proc->Stdout(), "level=ERROR");
  EXPECT_TRUE(errors.empty()) << errors.size() << " ERROR records, first: " << errors.front();
  EXPECT_TRUE(proxy_->proc->Running());
}

// The allocator keeps what a round of tunnels freed for reuse rather than handing it back to the
// system, so the resident set stays near its peak; later rounds of the same load must find that
// memory instead of growing.
TEST_F(ManyTunnels, LaterRoundsReuseTheMemoryOfTheFirst) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the address sanitizer holds freed memory back from reuse (its quarantine)";
#endif
  std::vector<Round> rounds(kRepeatRounds);
  for (int i = 0; i < kRepeatRounds; ++i) {
    RunRound(kRepeatTunnels, rounds[i]);
    ASSERT_FALSE(HasFatalFailure()) << "round " << i;
    Print("round" + std::to_string(i + 1), rounds[i]);
  }
  const Round& first = rounds.front();
  const Round& last = rounds.back();
  const long perRound = std::max(first.peakRss - baseRss_, 1L);
  EXPECT_LE(last.peakRss - first.peakRss, perRound / 4)
      << "the last round took " << last.peakRss - first.peakRss << " KiB more at its peak than "
      << "the first, which took " << perRound << " KiB";
  EXPECT_LE(last.rssAfter - first.rssAfter, perRound / 4)
      << "the last round left " << last.rssAfter - first.rssAfter << " KiB more behind than the "
      << "first, which took " << perRound << " KiB";
  EXPECT_TRUE(proxy_->proc->Running());
}

// ---------------------------------------------------------------------------------------------
// Out of descriptors.

constexpr int kLowNofile = 64;
constexpr int kMaxClients = 2 * kLowNofile;  // the proxy cannot hold this many
constexpr int kPendingClients = 3;
// How long the exhausted proxy is watched for its log rate and CPU use.
constexpr auto kExhaustedWatch = 3s;

TEST(LoadTest, OutOfDescriptorsTheAcceptLoopLogsEachFailurePausesAndServesAgainOnceSomeAreFree) {
#if defined(__SANITIZE_ADDRESS__)
  // The undefined-behaviour checker tells a live object from a bad one through a pipe it opens;
  // with no descriptor free it takes objects of types it has not yet seen for bad ones, and
  // stops the proxy over a fault that is not there.
  GTEST_SKIP() << "the sanitizers' own checks need free descriptors";
#endif
  EchoOriginProcess origin;
  ASSERT_NE(origin.port, 0) << origin.proc->Stderr();
  RelayProcess relay(kToken);
  ASSERT_NE(relay.port, 0) << relay.proc->Stdout() << relay.proc->Stderr();
  ProxyOptions po;
  po.relayPort = relay.port;
  po.certFile = relay.certFile.path();
  po.token = kToken;
  po.nofile = kLowNofile;
  ProxyProcess proxy(po);
  ASSERT_TRUE(proxy.ready) << proxy.proc->Stdout();
  const int pid = proxy.proc->pid();
  const auto clientFds = [&] { return OpenFds(pid) - SocketsToPort(pid, relay.port); };
  const int baseClientFds = StartedBaseline(proxy, relay.port);
  ASSERT_GT(baseClientFds, 0) << proxy.proc->Stdout();

  asio::io_context io(1);
  std::vector<std::unique_ptr<tcp::socket>> held;  // after |io|: closed before it goes
  const tcp::endpoint proxyEp(asio::ip::make_address("127.0.0.1"), proxy.listenPort);
  const auto open = [&](const std::string& probe) {
    held.push_back(std::make_unique<tcp::socket>(io));
    return Start(io, OpenTunnel(*held.back(), proxyEp, origin.port, probe));
  };

  // Open tunnels one by one until the proxy takes no more: the first one not answered in time
  // waits in the listening queue.
  std::vector<std::shared_ptr<Outcome>> pending;
  for (int i = 0; i < kMaxClients && pending.empty(); ++i) {
    auto out = open(Probe("held", i));
    if (!RunUntil(
            io, [&] { return out->done; }, 2s)) {
      pending.push_back(out);
      break;
    }
    ASSERT_EQ(out->err, "") << "tunnel " << i;
  }
  ASSERT_EQ(pending.size(), 1u) << "the proxy served " << kMaxClients << " tunnels at a limit of "
                                << kLowNofile << " descriptors";
  const int served = static_cast<int>(held.size()) - 1;
  EXPECT_GE(served, kLowNofile / 2) << "the proxy ran out of descriptors early";
  for (int i = 1; i < kPendingClients; ++i) pending.push_back(open(Probe("pending", i)));

  // Out of descriptors, the proxy still carries the tunnels it holds.
  auto still = Start(io, Exchange(*held.front(), "still here\n", "still here\n"));
  EXPECT_TRUE(RunUntil(
      io, [&] { return still->done; }, 10s));
  EXPECT_EQ(still->err, "");
  for (const auto& p : pending) EXPECT_FALSE(p->done) << p->err;

  const std::string kFailed = "msg=\"Couldn't accept client connection\"";
  std::string log = proxy.proc->Stdout();
  const auto failed = LinesWith(log, kFailed);
  ASSERT_FALSE(failed.empty()) << log.substr(0, 4000);
  EXPECT_THAT(failed.front(),
              ::testing::MatchesRegex(
                  R"(time=[^ ]+ level=ERROR msg="Couldn't accept client connection" err=.+)"));

  // While the waiting clients cannot be accepted, each attempt fails and is logged, but the
  // attempts are paused: a few records a second and next to no CPU, not a spin.
  const size_t recordsBefore = LinesWith(proxy.proc->Stdout(), kFailed).size();
  const double cpuBefore = CpuSeconds(pid);
  const auto watchStart = Clock::now();
  std::this_thread::sleep_for(kExhaustedWatch);
  const double watched = Seconds(Clock::now() - watchStart);
  const double recordRate =
      static_cast<double>(LinesWith(proxy.proc->Stdout(), kFailed).size() - recordsBefore) /
      watched;
  const double cpuShare = (CpuSeconds(pid) - cpuBefore) / watched;
  EXPECT_LT(recordRate, 20.0) << "failed accepts logged per second";
  EXPECT_LT(cpuShare, 0.25) << "share of a core used while out of descriptors";
  for (const auto& p : pending) EXPECT_FALSE(p->done) << p->err;

  // End the held tunnels (their clients leave, then the origin hangs up): the waiting clients
  // are served once descriptors are free, and so is a new one.
  const auto freed = Clock::now();
  for (int i = 0; i < served; ++i) held[i]->close();
  origin.EndAll();
  EXPECT_TRUE(RunUntil(
      io,
      [&] { return std::all_of(pending.begin(), pending.end(), [](auto& p) { return p->done; }); },
      10s));
  for (const auto& p : pending) EXPECT_EQ(p->err, "");
  auto fresh = open("fresh\n");
  EXPECT_TRUE(RunUntil(
      io, [&] { return fresh->done; }, 10s));
  EXPECT_EQ(fresh->err, "");
  const double recoverSecs = Seconds(Clock::now() - freed);
  // The longest pause between attempts is 1 s.
  EXPECT_LT(recoverSecs, 2.0);
  ASSERT_TRUE(proxy.proc->Running()) << proxy.proc->Stderr().substr(0, 8000);

  for (auto& s : held) s->close();
  origin.EndAll();
  EXPECT_TRUE(PollUntil([&] { return clientFds() <= baseClientFds; }, 10s))
      << clientFds() << " descriptors besides relay connections, " << baseClientFds
      << " at the start:" << FdSummary(pid);
  std::printf(
      "[ figures  ] at %d descriptors the proxy held %d tunnels; out of descriptors it logged "
      "%.1f failed accepts a second at %.1f%% of a core, and served again %.3f s after "
      "descriptors were freed\n",
      kLowNofile, served, recordRate, 100 * cpuShare, recoverSecs);
  std::fflush(stdout);
}

}  // namespace
