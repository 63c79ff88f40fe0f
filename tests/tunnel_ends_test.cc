// How tunnels end, end to end: each side's FIN and reset reach the other side as a TCP
// connection's would, at once and without RST_STREAM after a clean end both ways. The proxy's
// front end in-process with the development relay, loopback origins and blocking clients.
#include "dev_relay/relay.h"
#include "support/frontend_fixture.h"
#include "support/origin_server.h"
#include "support/proxy_process.h"
#include "support/tcp_client.h"

#include <gtest/gtest.h>

#include <dirent.h>

#include <chrono>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using testsupport::OriginServer;
using testsupport::TcpClient;
using End = TcpClient::End;

constexpr uint8_t kData = 0x0, kRst = 0x3;
constexpr uint8_t kEndStream = 0x1;
constexpr uint32_t kConnectError = 0xa;

std::string Pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; i++) s[i] = static_cast<char>((i * 131 + i / 4093) & 0xff);
  return s;
}

const char* EndName(End e) {
  switch (e) {
    case End::kEof:
      return "EOF";
    case End::kReset:
      return "reset";
    case End::kOtherError:
      return "other error";
    case End::kTimeout:
      return "timeout";
  }
  return "?";
}

// Descriptors this process holds.
int OwnFds() {
  int n = 0;
  if (DIR* d = ::opendir("/proc/self/fd")) {
    while (::readdir(d) != nullptr) ++n;
    ::closedir(d);
  }
  return n;
}

class TunnelEnds : public testsupport::FrontendFixture {
 protected:
  // A tunnel to |dest| whose 200 answer has been read.
  std::unique_ptr<TcpClient> Open(const std::string& dest) {
    std::string answer;
    auto c = testsupport::ConnectThrough(proxyPort_, dest, "", &answer);
    EXPECT_TRUE(c);
    EXPECT_EQ(answer, testsupport::kTunnelOpen);
    return c;
  }

  // The frames the relay received on the stream of |dest| (the first one to it).
  std::vector<devrelay::RecordedFrame> StreamFrames(const std::string& dest) {
    int32_t id = 0;
    size_t conn = 0;
    for (const auto& st : relay_->streams()) {
      for (const auto& [name, value] : st.headers) {
        if (name == ":authority" && value == dest && id == 0) {
          id = st.streamId;
          conn = st.conn;
        }
      }
    }
    std::vector<devrelay::RecordedFrame> out;
    for (const auto& f : relay_->frames()) {
      if (f.conn == conn && f.streamId == id) out.push_back(f);
    }
    return out;
  }

  // Waits until |n| transfers have written their closing record.
  bool WaitTransfersEnded(size_t n) {
    return WaitFor([&] {
      return log_.Find("Successfully transfered").size() + log_.Find("during io.Copy").size() +
                 log_.Find("Error calling io.Copy").size() >=
             n;
    });
  }

  bool WaitFor(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(10ms);
    }
    return true;
  }
};

// ---- The client closes first ----

class EchoAfterClientEnd : public TunnelEnds, public ::testing::WithParamInterface<size_t> {};

// An echo destination waits for its client's end before it closes: the client's FIN must reach
// it as END_STREAM after the last byte, and its own end must come back as the client's EOF.
TEST_P(EchoAfterClientEnd, EveryByteBackThenEof) {
  StartFrontend();
  OriginServer origin(OriginServer::Mode::kEcho);
  auto c = Open(origin.address());
  const std::string data = Pattern(GetParam());
  ASSERT_TRUE(c->Send(data));
  c->ShutdownWrite();
  std::string back;
  EXPECT_EQ(EndName(c->WaitEnd(30s, &back)), std::string("EOF"));
  EXPECT_EQ(back.size(), data.size());
  EXPECT_TRUE(back == data);
  // A client that ends before sending anything may do so before the relay answered: that ends
  // the attempt instead, and the wire shows a reset. It sees the same end.
  if (data.empty()) return;

  // On the wire: DATA, END_STREAM on the last one (or an empty one), and no reset after both
  // sides ended.
  ASSERT_TRUE(WaitTransfersEnded(2)) << log_.Text();
  auto frames = StreamFrames(origin.address());
  size_t bytes = 0, ends = 0;
  for (size_t i = 0; i < frames.size(); ++i) {
    const auto& f = frames[i];
    EXPECT_NE(f.type, kRst) << "no RST_STREAM after both sides ended";
    if (f.type != kData) continue;
    bytes += f.length;
    if (f.flags & kEndStream) {
      ++ends;
      EXPECT_EQ(bytes, data.size()) << "END_STREAM after every byte";
    }
  }
  EXPECT_EQ(ends, 1u);
  EXPECT_EQ(log_.Find("Successfully transfered").size(), 2u) << log_.Text();
  EXPECT_TRUE(log_.Find("level=ERROR").empty()) << log_.Text();
}

INSTANTIATE_TEST_SUITE_P(Sizes, EchoAfterClientEnd,
                         ::testing::Values(0, 1, 100 * 1024, 10 * 1024 * 1024),
                         [](const auto& info) { return "Bytes" + std::to_string(info.param); });

// ---- The destination closes first ----

TEST_F(TunnelEnds, DestinationEndReachesASilentClientAsEof) {
  StartFrontend();
  OriginServer origin(OriginServer::Mode::kHttp);
  origin.httpResponse = "HTTP/1.0 200 OK\r\n\r\n" + Pattern(1 << 20);  // ends with its close
  auto c = Open(origin.address());
  ASSERT_TRUE(c->Send("GET / HTTP/1.0\r\n\r\n"));
  std::string back;
  EXPECT_EQ(EndName(c->WaitEnd(30s, &back)), std::string("EOF"));
  EXPECT_TRUE(back == origin.httpResponse) << back.size();
  // The client can still send after the destination's end; then it closes too.
  EXPECT_TRUE(c->Send("bye"));
  c->ShutdownWrite();
  ASSERT_TRUE(WaitTransfersEnded(2)) << log_.Text();
  for (const auto& f : StreamFrames(origin.address())) EXPECT_NE(f.type, kRst);
}

// ---- Resets ----

TEST_F(TunnelEnds, ClientResetResetsTheStreamAndTheDestination) {
  StartFrontend();
  OriginServer origin(OriginServer::Mode::kEcho);
  auto c = Open(origin.address());
  ASSERT_TRUE(c->Send("hello"));
  ASSERT_EQ(c->Read(5, 10s), "hello");
  c->ResetClose();
  ASSERT_TRUE(WaitFor([&] {
    auto s = relay_->streams();
    return !s.empty() && s[0].clientReset;
  })) << log_.Text();
  EXPECT_EQ(relay_->streams()[0].clientResetCode, kConnectError);
  EXPECT_TRUE(origin.WaitForEnd(0, 10s)) << "the destination's connection ends too";
  ASSERT_TRUE(WaitTransfersEnded(2));
  EXPECT_TRUE(log_.Find("level=ERROR").empty()) << log_.Text();
}

// A stream the relay resets in the middle of a download is a reset for the client, not an end
// it could take for a complete download; it learns of it without writing.
TEST_F(TunnelEnds, RelayResetReachesTheClientAsAReset) {
  StartFrontend("", [](devrelay::RelayOptions& o) {
    o.resetStreams = devrelay::ResetMode::kAfterAnswer;
    o.resetCode = 0x2;  // INTERNAL_ERROR
  });
  auto c = Open("127.0.0.1:9");
  EXPECT_EQ(EndName(c->WaitEnd(10s)), std::string("reset"));
}

TEST_F(TunnelEnds, LostRelayConnectionResetsEveryClientAtOnce) {
  StartFrontend();
  OriginServer origin(OriginServer::Mode::kEcho);
  std::vector<std::unique_ptr<TcpClient>> clients;
  for (int i = 0; i < 20; ++i) {
    clients.push_back(Open(origin.address()));
    ASSERT_TRUE(clients.back()->Send("x"));
    ASSERT_EQ(clients.back()->Read(1, 10s), "x");
  }
  relay_->dropConnections();
  for (auto& c : clients) EXPECT_EQ(EndName(c->WaitEnd(5s)), std::string("reset"));
}

// ---- The tunnel is still being set up ----

TEST_F(TunnelEnds, ClientLeavingWhileTheRelayIsSilentGivesItsConnectionBack) {
  StartFrontend("", [](devrelay::RelayOptions& o) { o.delaySettings = 60s; });
  OriginServer origin(OriginServer::Mode::kEcho);
  // The first tunnel brings up the relay connection that never answers.
  auto first = Open(origin.address());
  ASSERT_TRUE(WaitFor([&] { return !relay_->streams().empty(); }, 10s));
  const int base = OwnFds();
  std::vector<std::unique_ptr<TcpClient>> clients;
  for (int i = 0; i < 50; ++i) clients.push_back(Open(origin.address()));
  for (auto& c : clients) c.reset();  // each closes while its CONNECT waits
  first->ResetClose();
  ASSERT_TRUE(WaitFor([&] { return active_ == 0; })) << "handlers still waiting for the relay";
  EXPECT_TRUE(WaitFor([&] { return OwnFds() <= base; })) << OwnFds() << " > " << base;
}

// ---- A relay that does not pass an end on ----

TEST_F(TunnelEnds, HalfClosedTunnelWhoseOtherSideStaysSilentIsReset) {
  frontend_.halfClosedIdleLimit = 300ms;
  StartFrontend();
  OriginServer origin(OriginServer::Mode::kRecord);
  origin.holdAfterPeerEnd = true;
  auto c = Open(origin.address());
  ASSERT_TRUE(c->Send("request"));
  c->ShutdownWrite();
  ASSERT_TRUE(origin.WaitForEnd(0, 10s)) << "the destination saw the end";
  EXPECT_EQ(EndName(c->WaitEnd(10s)), std::string("reset"));
  ASSERT_TRUE(WaitTransfersEnded(2));
}

// Without the lowered bound, the same tunnel stays open: a half-closed tunnel is not cut early.
TEST_F(TunnelEnds, HalfClosedTunnelStaysOpenWithinTheBound) {
  StartFrontend();
  OriginServer origin(OriginServer::Mode::kRecord);
  origin.holdAfterPeerEnd = true;
  auto c = Open(origin.address());
  ASSERT_TRUE(c->Send("request"));
  c->ShutdownWrite();
  ASSERT_TRUE(origin.WaitForEnd(0, 10s));
  EXPECT_EQ(EndName(c->WaitEnd(1s)), std::string("timeout"));
  c->ResetClose();
}

// ---- Many tunnels whose clients close first, against the proxy process ----

// The lines of the proxy's log that tell of relay connections: dials, failures, ends.
std::string RelayConnectionRecords(const std::string& log) {
  static const std::regex kWanted("slower path|slowest path|RoundTrip|http2:|ERROR");
  std::istringstream lines(log);
  std::string line, out;
  for (int kept = 0; std::getline(lines, line) && kept < 40;) {
    if (!std::regex_search(line, kWanted)) continue;
    out += line.substr(0, 600) + "\n";
    ++kept;
  }
  return out;
}

// Each of 1,000 tunnels in turn: a byte through an echo destination, then the client ends its
// side and reads the end. Afterwards the proxy holds what it held after the first one (nothing
// piles up), and no more than two relay connections.
TEST(TunnelEndsProcess, ThousandClientsClosingFirstLeaveNothingBehind) {
  constexpr char kToken[] = "tunnel-ends-token";
  OriginServer origin(OriginServer::Mode::kEcho);
  testsupport::RelayProcess relay(kToken);
  ASSERT_NE(relay.port, 0) << relay.proc->Stderr();
  // At DEBUG, so that a failure can show how each relay connection came about.
  testsupport::ProxyProcess proxy({relay.port, relay.certFile.path(), kToken, {"-verbose"}});
  ASSERT_TRUE(proxy.ready) << proxy.proc->Stdout();
  const int pid = proxy.proc->pid();

  auto oneTunnel = [&](int i) {
    std::string answer;
    auto c = testsupport::ConnectThrough(proxy.listenPort, origin.address(), "", &answer);
    if (!c || answer != testsupport::kTunnelOpen) return ::testing::AssertionFailure() << i;
    if (!c->Send("x") || c->Read(1, 10s) != "x") return ::testing::AssertionFailure() << i;
    c->ShutdownWrite();
    const End end = c->WaitEnd(10s);
    if (end != End::kEof) return ::testing::AssertionFailure() << i << ": " << EndName(end);
    return ::testing::AssertionSuccess();
  };
  ASSERT_TRUE(oneTunnel(0));
  const int base = testsupport::WaitFdsAtMost(pid, testsupport::OpenFds(pid) - 1, 2s);
  for (int i = 1; i < 1000; ++i) ASSERT_TRUE(oneTunnel(i));
  EXPECT_LE(testsupport::WaitFdsAtMost(pid, base + 2, 10s), base + 2);
  const int relayConns = testsupport::TcpConnectionsTo(pid, relay.port);
  EXPECT_LE(relayConns, 2) << "relay connections; what the proxy logged of them:\n"
                           << RelayConnectionRecords(proxy.proc->Stdout());
  EXPECT_TRUE(proxy.proc->Running());
}

}  // namespace
