// The send side of tunnel streams through the front end, against the development relay: a
// client's first bytes (on the forwarding road, the request head) go out ahead of the relay's
// answer (the relay here answers only once they arrived), are sent again when an attempt is
// reset before its answer, and are dropped with a refusal; and a forwarding road's finished
// tunnel ends with END_STREAM, not a reset.
#include "proxy/socks5.h"
#include "support/frontend_fixture.h"
#include "support/http_origin.h"
#include "support/origin_server.h"
#include "support/tcp_client.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

namespace {

using namespace std::chrono_literals;
using testsupport::HttpOrigin;
using testsupport::OriginServer;
using testsupport::TcpClient;
namespace socks5 = proxy::socks5;

// Bytes the client sends ahead: more than one DATA frame, less than the stream keeps ahead.
constexpr size_t kAhead = 40000;

enum class Road { kConnect, kSocks5 };

class TunnelSend : public testsupport::FrontendFixture {
 protected:
  std::unique_ptr<TcpClient> Client() {
    auto c = std::make_unique<TcpClient>(proxyPort_);
    EXPECT_TRUE(c->ok());
    return c;
  }

  // Opens a tunnel to |dest| on |road| with |ahead| sent right behind the request, without
  // waiting for any answer; returns the answer read (the 200, or the SOCKS5 choice and reply).
  std::string OpenSending(TcpClient& c, Road road, const std::string& host, uint16_t port,
                          const std::string& ahead) {
    if (road == Road::kConnect) {
      const std::string dest = host + ":" + std::to_string(port);
      EXPECT_TRUE(c.Send("CONNECT " + dest + " HTTP/1.1\r\nHost: " + dest + "\r\n\r\n" + ahead));
      return c.Read(testsupport::kTunnelOpen.size(), 10s);
    }
    EXPECT_TRUE(c.Send(
        socks5::EncodeGreeting({{0x00}}) +
        socks5::EncodeRequest(socks5::Request::To(socks5::Command::kConnect, host, port)) + ahead));
    return c.Read(2 + socks5::kReplySize, 10s);
  }

  static std::string Opened(Road road) {
    if (road == Road::kConnect) return std::string(testsupport::kTunnelOpen);
    return socks5::EncodeMethodChoice(socks5::Method::kNoAuth) +
           socks5::EncodeReply(socks5::Reply::kSucceeded);
  }

  // The DATA payload bytes the relay received on |stream| (the tests make one relay connection).
  size_t DataBytes(int32_t stream) const {
    size_t n = 0;
    for (const auto& f : relay_->frames()) {
      if (f.streamId == stream && f.type == devrelay::kData) n += f.length;
    }
    return n;
  }
};

class AheadTest : public TunnelSend, public ::testing::WithParamInterface<Road> {};

// The relay answers only once the bytes came: they went out before its answer, and reach the
// destination whole and in order.
TEST_P(AheadTest, BytesSentBeforeTheAnswerReachTheDestinationInOrder) {
  StartFrontend("", [](devrelay::RelayOptions& o) { o.answerAfterBytes = kAhead; });
  OriginServer origin(OriginServer::Mode::kEcho);
  const std::string ahead = testsupport::SeededPattern(kAhead, 1);
  auto c = Client();
  EXPECT_EQ(OpenSending(*c, GetParam(), "127.0.0.1", origin.port(), ahead), Opened(GetParam()));
  EXPECT_TRUE(c->Read(ahead.size(), 10s) == ahead);
  EXPECT_TRUE(testsupport::Echoes(*c, "after the answer"));
  ASSERT_TRUE(origin.WaitForBytes(0, ahead.size() + 16, 10s));
  EXPECT_TRUE(origin.Received(0) == ahead + "after the answer");
  // The client-to-relay direction counts the bytes that went ahead.
  c->ShutdownWrite();
  EXPECT_NE(c->WaitEnd(10s), TcpClient::End::kTimeout);
  ExpectRecord({"msg=\"Successfully transfered\"",
                "handleReq.connect-first-transfer.n=" + std::to_string(ahead.size() + 16)});
}

// Two attempts reset before their answer (after the bytes came on each): the third sends them
// again, and the destination gets them once, in order.
TEST_P(AheadTest, AttemptsResetBeforeTheAnswerSendTheBytesAgain) {
  StartFrontend("", [](devrelay::RelayOptions& o) {
    o.answerAfterBytes = kAhead;
    o.resetFirstRequests = 2;
  });
  OriginServer origin(OriginServer::Mode::kEcho);
  const std::string ahead = testsupport::SeededPattern(kAhead, 2);
  auto c = Client();
  EXPECT_EQ(OpenSending(*c, GetParam(), "127.0.0.1", origin.port(), ahead), Opened(GetParam()));
  EXPECT_TRUE(c->Read(ahead.size(), 10s) == ahead);
  ASSERT_TRUE(origin.WaitForBytes(0, ahead.size(), 10s));
  EXPECT_TRUE(origin.Received(0) == ahead);
  EXPECT_EQ(Authorities().size(), 3u);
  for (int32_t stream : {3, 5, 7}) EXPECT_EQ(DataBytes(stream), kAhead) << "stream " << stream;
  EXPECT_EQ(origin.Connections(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Roads, AheadTest, ::testing::Values(Road::kConnect, Road::kSocks5),
                         [](const auto& info) {
                           return std::string(info.param == Road::kConnect ? "Connect" : "Socks5");
                         });

// A relay that refuses the stream once the bytes came: they are not sent anywhere else, and
// the SOCKS5 client gets the refusal and the end of its connection.
TEST_F(TunnelSend, RefusedStreamDropsTheBytesSentAhead) {
  StartFrontend("", [](devrelay::RelayOptions& o) {
    o.answerAfterBytes = 5;
    o.fixedStatus = 403;
  });
  auto c = Client();
  EXPECT_EQ(OpenSending(*c, Road::kSocks5, "127.0.0.1", 9, "early"),
            socks5::EncodeMethodChoice(socks5::Method::kNoAuth) +
                socks5::EncodeReply(socks5::Reply::kConnectionRefused));
  EXPECT_NE(c->WaitEnd(10s), TcpClient::End::kTimeout);
  EXPECT_EQ(Authorities().size(), 1u) << "a refusal is no failed attempt";
  EXPECT_EQ(DataBytes(3), 5u);
}

// A forwarded request's head is its tunnel's first bytes: the relay answers only once they came.
TEST_F(TunnelSend, ForwardingRoadSendsTheRequestHeadAheadOfTheAnswer) {
  StartFrontend("", [](devrelay::RelayOptions& o) { o.answerAfterBytes = 16; });
  HttpOrigin a([](const auto& seen) { return HttpOrigin::Ok("A" + seen.target); });
  auto c = Client();
  const std::string want = HttpOrigin::Ok("A/first").bytes;
  EXPECT_TRUE(c->Send("GET http://" + a.address() + "/first HTTP/1.1\r\n\r\n"));
  EXPECT_EQ(c->Read(want.size(), 10s), want);
}

// A -> B on one client connection: the tunnel to A ends with END_STREAM once B's request
// comes, and is not reset.
TEST_F(TunnelSend, ForwardingRoadEndsAFinishedTunnelWithEndStream) {
  StartFrontend();
  HttpOrigin a([](const auto&) { return HttpOrigin::Ok("A"); });
  HttpOrigin b([](const auto&) { return HttpOrigin::Ok("B"); });
  auto c = Client();
  for (const HttpOrigin* o : {&a, &b}) {
    const std::string want = HttpOrigin::Ok(o == &a ? "A" : "B").bytes;
    EXPECT_TRUE(c->Send("GET http://" + o->address() + "/ HTTP/1.1\r\n\r\n"));
    EXPECT_EQ(c->Read(want.size(), 10s), want);
  }
  EXPECT_EQ(Authorities(), (std::vector<std::string>{a.address(), b.address()}));
  auto endOfFirst = [&] {
    for (const auto& f : relay_->frames()) {
      if (f.streamId == 3 && f.type == devrelay::kData && (f.flags & 0x1)) return true;
    }
    return false;
  };
  for (int i = 0; i < 200 && !endOfFirst(); ++i) std::this_thread::sleep_for(25ms);
  EXPECT_TRUE(endOfFirst()) << "END_STREAM on the first tunnel";
  // B's tunnel still serves, and its end comes with the client's.
  const std::string want = HttpOrigin::Ok("B").bytes;
  EXPECT_TRUE(c->Send("GET http://" + b.address() + "/again HTTP/1.1\r\n\r\n"));
  EXPECT_EQ(c->Read(want.size(), 10s), want);
  for (const auto& f : relay_->frames()) {
    EXPECT_FALSE(f.streamId == 3 && f.type == devrelay::kRstStream) << "RST_STREAM on stream 3";
  }
  for (const auto& s : relay_->streams()) EXPECT_FALSE(s.clientReset) << s.streamId;
}

}  // namespace
