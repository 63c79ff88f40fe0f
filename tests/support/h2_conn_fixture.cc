/*
 * Runs both ends of an HTTP/2 connection test from the test's own thread: free coroutines dial,
 * read and write, and the fixture's methods drive them to completion on io_ through RunOn.
 * RunUntil and RunFor step the same loop when there is a condition or a time span to wait for
 * instead of a coroutine. StartRelay has to come before Connect, which takes its port from relay_.
 * Connect keeps the connections in conns_ so that TearDown can close them while the relay is still
 * up.
 */
#include "support/h2_conn_fixture.h"

#include "support/memory_stream.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace testsupport {

namespace asio = boost::asio;
using namespace std::chrono_literals;

const testcerts::Cert& RelayCert() {
  static const testcerts::Cert cert = testcerts::MakeSelfSigned({"localhost", "127.0.0.1"});
  return cert;
}

devrelay::RelayOptions RelayOpts() {
  devrelay::RelayOptions o;
  o.certPem = RelayCert().certPem;
  o.keyPem = RelayCert().keyPem;
  o.token = kRelayToken;
  return o;
}

// The predicate is checked before the deadline and before any handler runs, so a condition that
// already holds returns true at once.
bool RunUntil(asio::io_context& io, const std::function<bool()>& pred,
              std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  io.restart();
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    // Waits in short slices so that the predicate and the deadline are checked again even when no
    // handler becomes ready.
    io.run_one_for(10ms);
    // An io_context that runs out of work stops, and would run nothing more until restarted.
    if (io.stopped()) io.restart();
  }
  return true;
}

void RunFor(asio::io_context& io, std::chrono::milliseconds d) {
  RunUntil(
      io, [] { return false; }, d);
}

asio::awaitable<http2::TlsConn> DialTls(uint16_t port, int sendBuffer) {
  auto ex = co_await asio::this_coro::executor;
  auto ctx = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
  ctx->set_verify_mode(asio::ssl::verify_none);
  auto stream = std::make_unique<http2::TlsStream>(ex, *ctx);
  // Opened by hand because the send buffer option needs an existing socket; async_connect then
  // uses this one.
  stream->next_layer().open(asio::ip::tcp::v4());
  if (sendBuffer > 0) {
    stream->next_layer().set_option(asio::socket_base::send_buffer_size(sendBuffer));
  }
  co_await stream->next_layer().async_connect({asio::ip::address_v4::loopback(), port},
                                              asio::use_awaitable);
  co_await stream->async_handshake(asio::ssl::stream_base::client, asio::use_awaitable);
  co_return http2::TlsConn{std::move(ctx), std::move(stream)};
}

std::string Pattern(size_t n) {
  std::string s(n, '\0');
  // Steps 7 letters per byte and one more after each 251 bytes: 0, 1, 2 give a, h, o, and 251
  // gives (1757 + 1) % 26 = 16, q, where the plain step would give p. The whole repeats only after
  // 26 * 251 = 6526 bytes, so lost or swapped chunks tend to show.
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
  return s;
}

// Takes the stream and the data by value: the coroutine's frame then owns the bytes until the
// write is done, even if the caller passed a temporary.
asio::awaitable<base::IoResult> WriteAll(std::shared_ptr<base::ByteStream> stream,
                                         std::string data) {
  co_return co_await stream->Write(asio::buffer(data));
}

// Stops after the read that reaches n, so the result can be longer than n. With n at 0 it reads
// nothing.
asio::awaitable<std::pair<std::string, base::Error>> ReadN(std::shared_ptr<base::ByteStream> body,
                                                           size_t n) {
  std::string out;
  std::vector<char> buf(32 * 1024);
  while (out.size() < n) {
    base::IoResult r = co_await body->Read(asio::buffer(buf));
    // Appended before the error check, so bytes delivered together with an error are kept.
    out.append(buf.data(), r.n);
    if (r.err) co_return std::pair{out, r.err};
  }
  co_return std::pair{out, base::Error()};
}

asio::awaitable<std::pair<std::string, base::Error>> ReadToEnd(
    std::shared_ptr<base::ByteStream> body) {
  // No string reaches npos in size, so only an error ends the loop, and the returned error is
  // always set.
  return ReadN(std::move(body), std::string::npos);
}

asio::awaitable<bool> Echoes(std::shared_ptr<base::ByteStream> stream, std::string probe) {
  base::IoResult w = co_await WriteAll(stream, probe);
  if (w.err) co_return false;
  auto [back, err] = co_await ReadN(stream, probe.size());
  // A short read or surplus bytes both make the comparison fail, so err needs no check of its own.
  co_return back == probe;
}

asio::awaitable<bool> CloseStream(std::shared_ptr<http2::TunnelStream> stream) {
  stream->Close();
  co_return true;
}

std::vector<devrelay::RecordedFrame> FramesOf(const devrelay::DevRelay& relay, size_t conn,
                                              uint8_t type) {
  std::vector<devrelay::RecordedFrame> out;
  for (auto& f : relay.frames()) {
    if (f.conn == conn && f.type == type) out.push_back(f);
  }
  return out;
}

void H2ConnFixture::TearDown() {
  for (auto& c : conns_) c->Close();
  // Gives the closing handlers time to run while the connections and the relay still exist.
  RunFor(io_, 50ms);
  conns_.clear();
  relay_.reset();
}

// The reference holds until TearDown or the next StartRelay, which replaces the relay.
devrelay::DevRelay& H2ConnFixture::StartRelay(devrelay::RelayOptions o) {
  relay_ = std::make_unique<devrelay::DevRelay>(std::move(o));
  EXPECT_FALSE(relay_->error()) << relay_->error().Text();
  return *relay_;
}

// May return null after a failed setup; the failure is recorded but the test goes on. Only real
// connections are stored for TearDown.
std::shared_ptr<http2::RelayConnection> H2ConnFixture::Connect(int sendBuffer) {
  auto tls = RunOn(io_, DialTls(relay_->port(), sendBuffer));
  auto [conn, err] =
      RunOn(io_, http2::RelayConnection::New(std::move(tls), http2::TransportSettings{}));
  EXPECT_FALSE(err) << err.Text();
  if (conn) conns_.push_back(conn);
  return conn;
}

http2::TunnelRequest H2ConnFixture::Request(const std::string& authority) {
  http2::TunnelRequest req;
  req.authority = authority;
  req.headers = {{"proxy-authorization", std::string("PrivacyToken token=") + kRelayToken}};
  return req;
}

std::pair<Opened, base::Error> H2ConnFixture::Open(
    const std::shared_ptr<http2::RelayConnection>& conn, const http2::TunnelRequest& req,
    std::shared_ptr<http2::TunnelStream> stream) {
  if (!stream) stream = std::make_shared<http2::TunnelStream>();
  base::Error err = RunOn(io_, conn->Open(req, stream));
  // Filled in on failure as well, so check the error before relying on the status.
  Opened opened{stream->status(), stream};
  return {std::move(opened), err};
}

}  // namespace testsupport
