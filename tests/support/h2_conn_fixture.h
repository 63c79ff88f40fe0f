// Shared pieces of the HTTP/2 client connection tests: a development relay with a runtime
// certificate, TLS dialing to it, and helpers that run the test's io_context until something
// happens.
//
//   class MyTest : public testsupport::H2ConnFixture {};
//   TEST_F(MyTest, X) {
//     StartRelay();
//     auto conn = Connect();
//     auto [resp, err] = Open(conn, Request("127.0.0.1:80"));  // resp.body is the stream
//   }
#pragma once

#include "base/log.h"
#include "dev_relay/relay.h"
#include "http2/relay_connection.h"
#include "http2/tunnel_stream.h"
#include "support/tls_certs.h"

#include <gtest/gtest.h>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace testsupport {

// The relay token the fixture's relay expects and its requests carry.
inline constexpr char kRelayToken[] = "secret";

// A self-signed certificate for localhost / 127.0.0.1, made once.
const testcerts::Cert& RelayCert();
// Relay options with that certificate and token; everything else at its default.
devrelay::RelayOptions RelayOpts();

// Runs |io| until |pred| holds or |limit| passes; returns whether it holds.
bool RunUntil(boost::asio::io_context& io, const std::function<bool()>& pred,
              std::chrono::milliseconds limit = std::chrono::seconds(5));
void RunFor(boost::asio::io_context& io, std::chrono::milliseconds d);

// A TLS connection to 127.0.0.1:|port| without certificate checks; |sendBuffer| > 0 sets the
// socket's send buffer before it connects.
boost::asio::awaitable<http2::TlsConn> DialTls(uint16_t port, int sendBuffer = 0);

// |n| bytes of a repeating, not too regular pattern.
std::string Pattern(size_t n);

boost::asio::awaitable<base::IoResult> WriteAll(std::shared_ptr<base::ByteStream> stream,
                                                std::string data);
// Reads until |n| bytes arrived or the stream fails; returns the bytes and the error.
boost::asio::awaitable<std::pair<std::string, base::Error>> ReadN(
    std::shared_ptr<base::ByteStream> stream, size_t n);
boost::asio::awaitable<std::pair<std::string, base::Error>> ReadToEnd(
    std::shared_ptr<base::ByteStream> stream);
// Writes |probe| on a tunnel to an echo origin; true when the same bytes come back.
boost::asio::awaitable<bool> Echoes(std::shared_ptr<base::ByteStream> stream, std::string probe);
// Closes |stream| on the event loop.
boost::asio::awaitable<bool> CloseStream(std::shared_ptr<http2::TunnelStream> stream);

// What H2ConnFixture::Open gives: the relay's answer and the stream it came on.
struct Opened {
  int status = 0;
  std::shared_ptr<http2::TunnelStream> body;
};

// The frames of |type| the relay recorded on its connection |conn|.
std::vector<devrelay::RecordedFrame> FramesOf(const devrelay::DevRelay& relay, size_t conn,
                                              uint8_t type);

// Routes the process logger, and so the plain logger, to |logger| while it lives.
class DefaultLoggerScope {
 public:
  explicit DefaultLoggerScope(const base::Logger& logger) { base::SetDefaultLogger(logger); }
  ~DefaultLoggerScope() { base::SetDefaultLogger(base::Logger()); }
  DefaultLoggerScope(const DefaultLoggerScope&) = delete;
  DefaultLoggerScope& operator=(const DefaultLoggerScope&) = delete;
};

// A test with an io_context, a development relay and the connections made to it; every
// connection is closed at the end.
class H2ConnFixture : public ::testing::Test {
 protected:
  void TearDown() override;

  devrelay::DevRelay& StartRelay(devrelay::RelayOptions o = RelayOpts());
  std::shared_ptr<http2::RelayConnection> Connect(int sendBuffer = 0);

 public:
  // A CONNECT request to |authority| carrying the token.
  static http2::TunnelRequest Request(const std::string& authority);

 protected:
  // Opens |req| on |conn| carried by |stream| (a new one when none) and runs until the relay
  // answered or the attempt failed.
  std::pair<Opened, base::Error> Open(const std::shared_ptr<http2::RelayConnection>& conn,
                                      const http2::TunnelRequest& req,
                                      std::shared_ptr<http2::TunnelStream> stream = nullptr);

  boost::asio::io_context io_;
  std::unique_ptr<devrelay::DevRelay> relay_;
  std::vector<std::shared_ptr<http2::RelayConnection>> conns_;
};

}  // namespace testsupport
