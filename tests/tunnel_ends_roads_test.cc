// How a tunnel ends, the same on the HTTP CONNECT road and the SOCKS5 road: as a TCP
// connection does. A FIN from either side reaches the other side after every byte sent before
// it, and the other direction goes on; a reset from either side reaches the other side as a
// reset. End to end: the front end in-process, the in-process development relay, loopback
// origins, raw sockets as clients.
#include "dev_relay/relay.h"
#include "proxy/fixed_answers.h"
#include "proxy/socks5.h"
#include "support/frontend_fixture.h"
#include "support/loopback.h"
#include "support/origin_server.h"

#include <boost/asio/write.hpp>

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <thread>

namespace {

namespace asio = boost::asio;
namespace socks5 = proxy::socks5;
using asio::ip::tcp;
using namespace std::chrono_literals;
using testsupport::OriginServer;

enum class Road { kConnect, kSocks5 };

const char* RoadName(Road r) { return r == Road::kConnect ? "Connect" : "Socks5"; }
void PrintTo(Road r, std::ostream* os) { *os << RoadName(r); }

std::string Pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; i++) s[i] = static_cast<char>((i * 7 + i / 251) & 0xff);
  return s;
}

// The CONNECT_ERROR code of RST_STREAM, by which a tunnel passes a TCP reset on.
constexpr uint32_t kConnectError = 0xa;

class RoadEnds : public testsupport::FrontendFixture, public ::testing::WithParamInterface<Road> {
 protected:
  void Send(tcp::socket& s, const std::string& data) { asio::write(s, asio::buffer(data)); }
  std::string ReadAll(tcp::socket& s, boost::system::error_code* ec) {
    return testsupport::ReadAll(cio_, s, 20s, ec);
  }

  // A client with a tunnel to |host|:|port| open on this test's road, its answer read.
  tcp::socket Open(const std::string& host, uint16_t port) {
    tcp::socket c = Connect();
    if (GetParam() == Road::kConnect) {
      Send(c, "CONNECT " + host + ":" + std::to_string(port) + " HTTP/1.1\r\n\r\n");
      EXPECT_EQ(testsupport::ReadN(cio_, c, 38, 10s), proxy::okRes());
    } else {
      Send(c, socks5::EncodeGreeting({{0x00}}) + socks5::EncodeRequest(socks5::Request::To(
                                                     socks5::Command::kConnect, host, port)));
      EXPECT_EQ(testsupport::ReadN(cio_, c, 2 + socks5::kReplySize, 10s),
                socks5::EncodeMethodChoice(socks5::Method::kNoAuth) +
                    socks5::EncodeReply(socks5::Reply::kSucceeded));
    }
    return c;
  }

  // Waits (bounded) until the relay has seen the client reset a stream; its code, or none.
  std::optional<uint32_t> WaitForClientReset() {
    for (int i = 0; i < 1000; i++) {
      for (const auto& st : relay_->streams()) {
        if (st.clientReset) return st.clientResetCode;
      }
      std::this_thread::sleep_for(10ms);
    }
    return std::nullopt;
  }
};

// The client sends N bytes and ends its side; an echo destination, which closes once its input
// has ended, sends them all back; then the client reads the end.
TEST_P(RoadEnds, ClientClosesFirst) {
  StartFrontend();
  OriginServer origin(OriginServer::Mode::kEcho);
  for (size_t n : {size_t{0}, size_t{1}, size_t{100 * 1024}, size_t{3 << 20}}) {
    SCOPED_TRACE(n);
    tcp::socket c = Open("127.0.0.1", origin.port());
    const std::string payload = Pattern(n);
    std::thread writer([&] {
      Send(c, payload);
      c.shutdown(tcp::socket::shutdown_send);
    });
    boost::system::error_code ec;
    const std::string back = ReadAll(c, &ec);
    writer.join();
    EXPECT_TRUE(back == payload) << back.size() << " of " << n << " bytes";
    EXPECT_EQ(ec, asio::error::eof) << ec.message();
  }
}

// The destination answers and closes while the client stays silent with its side open: the
// client reads the answer, then the end.
TEST_P(RoadEnds, DestinationClosesFirst) {
  StartFrontend();
  OriginServer origin(OriginServer::Mode::kHttp);
  tcp::socket c = Open("127.0.0.1", origin.port());
  Send(c, "GET / HTTP/1.1\r\nHost: o\r\n\r\n");
  boost::system::error_code ec;
  EXPECT_EQ(ReadAll(c, &ec), origin.httpResponse);
  EXPECT_EQ(ec, asio::error::eof) << ec.message();
}

// A client that resets its connection resets the stream with CONNECT_ERROR, and the
// destination's connection ends.
TEST_P(RoadEnds, ClientResets) {
  StartFrontend();
  OriginServer origin(OriginServer::Mode::kEcho);
  tcp::socket c = Open("127.0.0.1", origin.port());
  Send(c, "abc");
  EXPECT_EQ(testsupport::ReadN(cio_, c, 3, 10s), "abc");
  testsupport::ResetClose(c);
  EXPECT_EQ(WaitForClientReset(), std::optional<uint32_t>(kConnectError));
  EXPECT_TRUE(origin.WaitForEnd(0, 10s));
}

// A stream that the relay resets makes the client's read fail with a reset, not an end that
// would pass for a complete download.
TEST_P(RoadEnds, RelayResetsStream) {
  StartFrontend(
      "", [](devrelay::RelayOptions& ro) { ro.resetStreams = devrelay::ResetMode::kAfterAnswer; });
  tcp::socket c = Open("example.com", 443);
  boost::system::error_code ec;
  EXPECT_EQ(ReadAll(c, &ec), "");
  EXPECT_EQ(ec, asio::error::connection_reset) << ec.message();
}

// The relay connection goes away under an open tunnel: the client, silent, sees a reset.
TEST_P(RoadEnds, RelayConnectionLost) {
  StartFrontend();
  OriginServer origin(OriginServer::Mode::kEcho);
  tcp::socket c = Open("127.0.0.1", origin.port());
  Send(c, "abc");
  EXPECT_EQ(testsupport::ReadN(cio_, c, 3, 10s), "abc");
  relay_->dropConnections();
  boost::system::error_code ec;
  EXPECT_EQ(ReadAll(c, &ec), "");
  EXPECT_EQ(ec, asio::error::connection_reset) << ec.message();
}

INSTANTIATE_TEST_SUITE_P(Roads, RoadEnds, ::testing::Values(Road::kConnect, Road::kSocks5),
                         [](const auto& info) { return std::string(RoadName(info.param)); });

}  // namespace
