// Bytes from the relay to a client that reads slowly: its socket fills, the bytes wait in the
// tunnel's buffer and the relay's flow control holds the rest back; every byte arrives once and
// in order, and the tunnel's byte count covers them all. End to end: the front end in-process,
// the in-process development relay, a loopback echo origin, a raw socket as client.
#include "proxy/fixed_answers.h"
#include "support/frontend_fixture.h"
#include "support/loopback.h"
#include "support/origin_server.h"

#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;
using testsupport::OriginServer;

std::string Pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; i++) s[i] = static_cast<char>((i * 13 + i / 4093) & 0xff);
  return s;
}

class DownloadPath : public testsupport::FrontendFixture {};

// The client sends 6 MiB to an echo origin and reads the echo in small pieces with pauses, so
// that its socket fills up again and again (more than the stream's 4 MiB window is in flight),
// then reads the rest at full speed.
TEST_F(DownloadPath, SlowClientGetsEveryByteInOrder) {
  StartFrontend();
  OriginServer origin(OriginServer::Mode::kEcho);
  tcp::socket c = Connect();
  asio::write(c, asio::buffer("CONNECT " + origin.address() + " HTTP/1.1\r\n\r\n"));
  ASSERT_EQ(testsupport::ReadN(cio_, c, proxy::okRes().size(), 10s), proxy::okRes());

  const std::string payload = Pattern(6 << 20);
  std::thread writer([&] {
    boost::system::error_code ec;
    asio::write(c, asio::buffer(payload), ec);
    c.shutdown(tcp::socket::shutdown_send, ec);
  });
  std::string back;
  back.reserve(payload.size());
  char piece[4096];
  for (int i = 0; i < 400 && back.size() < payload.size(); i++) {  // the slow part: 1.6 MiB
    boost::system::error_code ec;
    const size_t n = asio::read(c, asio::buffer(piece), ec);
    back.append(piece, n);
    if (ec) break;
    if (i % 8 == 0) std::this_thread::sleep_for(2ms);
  }
  boost::system::error_code ec;
  back += testsupport::ReadAll(cio_, c, 20s, &ec);
  writer.join();
  EXPECT_EQ(ec, asio::error::eof) << ec.message();
  ASSERT_EQ(back.size(), payload.size());
  EXPECT_TRUE(back == payload) << "bytes changed or out of order";
  ExpectRecord(
      {"connect-second-transfer.n=" + std::to_string(payload.size()), "Successfully transfered"});
}

}  // namespace
