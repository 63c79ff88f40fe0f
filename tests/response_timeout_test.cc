// A relay that takes a tunnel's stream and never answers it: past the client's bound for the
// response (lowered here through its configuration) the stream is reset (CANCEL), the attempt is
// not retried, and the client gets what any failed tunnel gets on its road and is closed, while
// other tunnels on the same relay connection carry on. A relay that starts its answer's header
// block and never ends it is held to the same bound, and its connection, which can carry nothing
// else until then, ends with a GOAWAY. End to end: the front end in-process, the in-process
// development relay, a loopback echo origin, raw sockets as clients.
#include "dev_relay/relay.h"
#include "proxy/fixed_answers.h"
#include "proxy/metrics.h"
#include "proxy/socks5.h"
#include "support/frontend_fixture.h"
#include "support/loopback.h"
#include "support/origin_server.h"
#include "support/proxy_process.h"

#include <boost/asio/write.hpp>

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace asio = boost::asio;
namespace socks5 = proxy::socks5;
using asio::ip::tcp;
using namespace std::chrono_literals;
using devrelay::HostileMode;
using testsupport::OriginServer;

constexpr auto kBound = 300ms;
constexpr uint32_t kCancel = 0x8, kProtocolError = 0x1;

enum class Road { kConnect, kForward, kSocks5 };

struct RoadCase {
  const char* name;
  Road road;
};

void PrintTo(const RoadCase& c, std::ostream* os) { *os << c.name; }

// What the client sends to open a tunnel to |dest| ("127.0.0.1:port") on |road|, and the whole
// answer it gets when the tunnel cannot be opened.
std::string Opening(Road road, const std::string& dest, uint16_t port) {
  switch (road) {
    case Road::kConnect:
      return "CONNECT " + dest + " HTTP/1.1\r\n\r\n";
    case Road::kForward:
      return "GET http://" + dest + "/ HTTP/1.1\r\nHost: " + dest + "\r\n\r\n";
    case Road::kSocks5:
      return socks5::EncodeGreeting({{0x00}}) + socks5::EncodeRequest(socks5::Request::To(
                                                    socks5::Command::kConnect, "127.0.0.1", port));
  }
  return {};
}

std::string FailureAnswer(Road road) {
  switch (road) {
    case Road::kConnect:
      return proxy::okRes() + proxy::disallowedRes();
    case Road::kForward:
      return proxy::disallowedRes();
    case Road::kSocks5:
      return socks5::EncodeMethodChoice(socks5::Method::kNoAuth) +
             socks5::EncodeReply(socks5::Reply::kGeneralFailure);
  }
  return {};
}

class ResponseTimeout : public testsupport::FrontendFixture {
 protected:
  void Start() {
    StartFrontend("", nullptr, [](http2::ClientConfig& c) { c.ResponseTimeout = kBound; });
  }

  // A CONNECT tunnel to the echo origin that carries bytes both ways.
  tcp::socket Healthy() {
    tcp::socket c = Connect();
    Send(c, "CONNECT " + origin_.address() + " HTTP/1.1\r\n\r\n");
    EXPECT_EQ(testsupport::ReadN(cio_, c, proxy::okRes().size(), 10s), proxy::okRes());
    EXPECT_TRUE(Echoes(c, "first"));
    return c;
  }

  bool Echoes(tcp::socket& c, const std::string& bytes) {
    Send(c, bytes);
    return testsupport::ReadN(cio_, c, bytes.size(), 10s) == bytes;
  }

  void Send(tcp::socket& c, const std::string& bytes) { asio::write(c, asio::buffer(bytes)); }

  // Opens a tunnel on |road| while the relay stays silent: the client must get the road's failure
  // answer and then the end of its connection. The wait is far longer than the bound, and far
  // shorter than the 30 s the bound stands in for.
  void ExpectAnsweredAndClosed(Road road) {
    tcp::socket victim = Connect();
    Send(victim, Opening(road, origin_.address(), origin_.port()));
    boost::system::error_code ec;
    EXPECT_EQ(testsupport::ReadAll(cio_, victim, 10s, &ec), FailureAnswer(road));
    EXPECT_EQ(ec, asio::error::eof) << ec.message();
  }

  // The streams the relay saw for the origin, in order.
  std::vector<devrelay::RecordedStream> OriginStreams() const {
    std::vector<devrelay::RecordedStream> out;
    for (const auto& st : relay_->streams()) {
      for (const auto& [name, value] : st.headers) {
        if (name == ":authority" && value == origin_.address()) out.push_back(st);
      }
    }
    return out;
  }

  // The RST_STREAM and GOAWAY frames the client sent on |conn|.
  std::vector<devrelay::RecordedFrame> Ends(size_t conn) const {
    std::vector<devrelay::RecordedFrame> out;
    for (const auto& f : relay_->frames()) {
      if (f.conn == conn && (f.type == devrelay::kRstStream || f.type == devrelay::kGoaway)) {
        out.push_back(f);
      }
    }
    return out;
  }

  // Waits (bounded) until |pred| holds.
  template <typename Pred>
  static bool Eventually(Pred pred) {
    for (int i = 0; i < 500; i++) {
      if (pred()) return true;
      std::this_thread::sleep_for(10ms);
    }
    return pred();
  }

  OriginServer origin_{OriginServer::Mode::kEcho};
};

class SilentRelay : public ResponseTimeout, public ::testing::WithParamInterface<RoadCase> {};

TEST_P(SilentRelay, ClientIsAnsweredAndClosedOthersCarryOn) {
  Start();
  tcp::socket healthy = Healthy();
  const int baseFds = testsupport::OpenFds(getpid());
  auto& failures = proxy::metrics().setupFailures;
  const auto timeoutsBefore = failures[proxy::index(proxy::SetupFailure::kResponseTimeout)];
  const auto noTunnelBefore = failures[proxy::index(proxy::SetupFailure::kNoTunnel)];

  relay_->setHostile(HostileMode::kSilentResponse);
  ExpectAnsweredAndClosed(GetParam().road);
  relay_->setHostile(HostileMode::kNone);

  ExpectRecord({"msg=\"Failed to create TCP stream\"",
                "err=\"http2: no response from the relay within 300ms\""});
  EXPECT_EQ(failures[proxy::index(proxy::SetupFailure::kResponseTimeout)], timeoutsBefore + 1);
  EXPECT_EQ(failures[proxy::index(proxy::SetupFailure::kNoTunnel)], noTunnelBefore);
  // One attempt, reset with CANCEL, on the healthy tunnel's connection.
  const auto streams = OriginStreams();
  ASSERT_EQ(streams.size(), 2u) << "the timed-out attempt was retried";
  EXPECT_EQ(streams[1].conn, streams[0].conn);
  EXPECT_EQ(streams[1].status, 0);
  EXPECT_TRUE(Eventually([&] {
    for (const auto& f : Ends(streams[1].conn)) {
      if (f.type == devrelay::kRstStream && f.streamId == streams[1].streamId &&
          f.errorCode == kCancel) {
        return true;
      }
    }
    return false;
  })) << "no RST_STREAM CANCEL for the stream";
  for (const auto& f : Ends(streams[1].conn)) {
    EXPECT_NE(f.type, devrelay::kGoaway) << "the connection was given up";
    EXPECT_NE(f.streamId, streams[0].streamId) << "the healthy stream was reset";
  }

  EXPECT_TRUE(Echoes(healthy, std::string(100000, 'h'))) << "the healthy tunnel stopped";
  EXPECT_LE(testsupport::WaitFdsAtMost(getpid(), baseFds, 10s), baseFds)
      << "the victim's descriptors stayed open";
}

INSTANTIATE_TEST_SUITE_P(Roads, SilentRelay,
                         ::testing::Values(RoadCase{"Connect", Road::kConnect},
                                           RoadCase{"Forward", Road::kForward},
                                           RoadCase{"Socks5", Road::kSocks5}),
                         [](const auto& info) { return std::string(info.param.name); });

// The relay begins its answer (HEADERS, a CONTINUATION, no END_HEADERS) and stops: the client is
// answered and closed within the same bound; that connection is reset and ended with a GOAWAY,
// and the next tunnel goes through a connection of its own.
TEST_F(ResponseTimeout, UnfinishedHeaderBlockIsHeldToTheSameBound) {
  Start();
  relay_->setHostile(HostileMode::kEndlessHeaderBlock);
  ExpectAnsweredAndClosed(Road::kConnect);
  relay_->setHostile(HostileMode::kNone);
  ExpectRecord({"msg=\"Failed to create TCP stream\"",
                "err=\"http2: no response from the relay within 300ms\""});

  const auto streams = OriginStreams();
  ASSERT_EQ(streams.size(), 1u) << "the timed-out attempt was retried";
  const size_t conn = streams[0].conn;
  EXPECT_TRUE(Eventually([&] {
    const auto ends = Ends(conn);
    return ends.size() == 2 && ends[0].type == devrelay::kRstStream &&
           ends[0].errorCode == kCancel && ends[1].type == devrelay::kGoaway &&
           ends[1].errorCode == kProtocolError;
  })) << "no RST_STREAM CANCEL then GOAWAY";
  EXPECT_TRUE(Eventually([&] { return relay_->connections()[conn].closed; }));

  tcp::socket next = Healthy();
  EXPECT_TRUE(Echoes(next, "after"));
  const auto after = OriginStreams();
  ASSERT_EQ(after.size(), 2u);
  EXPECT_NE(after[1].conn, conn);
}

}  // namespace
