// The HTTP/2 client connection against the development relay (real TLS on loopback) and, for
// frames the relay never sends, against a raw TLS peer that writes canned frames.
#include "http2/h2_client_conn.h"

#include "base/log.h"
#include "dev_relay/relay.h"
#include "support/tls_certs.h"

#include <gtest/gtest.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;
using http2::H2ClientConn;
using http2::TunnelRequest;
using http2::TunnelResponse;

// The relay is started with this token and Request() sends it, so both ends agree.
// HeaderBlockHasTheFieldsInOrderAndNothingElse spells the value out literally and has to change
// along with it.
constexpr char kToken[] = "secret";

// Made on the first call and kept until the program exits, so the relay tests and RawPeer share
// one certificate and the returned reference stays valid.
const testcerts::Cert& RelayCert() {
  static const testcerts::Cert cert = testcerts::MakeSelfSigned({"localhost", "127.0.0.1"});
  return cert;
}

// The baseline that tests copy and then adjust. It is returned by value, so a change made in one
// test does not reach another.
devrelay::RelayOptions RelayOpts() {
  devrelay::RelayOptions o;
  o.certPem = RelayCert().certPem;
  o.keyPem = RelayCert().keyPem;
  o.token = kToken;
  return o;
}

// Runs |task| on |io| until it completes; throws when it takes longer than |limit|.
template <typename T>
T Await(asio::io_context& io, asio::awaitable<T> task, std::chrono::milliseconds limit = 15s) {
  // With use_future, an exception that leaves the task is stored in the future and thrown again by
  // get() below, where gtest reports it as a test failure.
  auto fut = asio::co_spawn(io, std::move(task), asio::use_future);
  const auto deadline = std::chrono::steady_clock::now() + limit;
  io.restart();
  // The same thread has to run the event loop that completes the future, so this polls with a zero
  // wait. A blocking wait here would never end.
  while (fut.wait_for(0s) != std::future_status::ready) {
    if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("task timed out");
    // The 20 ms bound brings control back to the deadline check even when the loop has nothing
    // ready to run.
    io.run_one_for(20ms);
    // A context that runs out of work is stopped, and run_one_for then returns at once without
    // running anything until restart() is called.
    if (io.stopped()) io.restart();
  }
  return fut.get();
}

// Runs |io| until |pred| holds or |limit| passes; returns whether it holds.
bool RunUntil(asio::io_context& io, const std::function<bool()>& pred,
              std::chrono::milliseconds limit = 5s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  io.restart();
  // The predicate is tested before the loop is run, so a condition that already holds returns true
  // without running a handler.
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    io.run_one_for(10ms);
    if (io.stopped()) io.restart();
  }
  return true;
}

// The predicate never holds, so the loop runs for the whole of |d|. Tests use it to give unwanted
// frames time to show up before asserting that there are none.
void RunFor(asio::io_context& io, std::chrono::milliseconds d) {
  RunUntil(
      io, [] { return false; }, d);
}

// Connects to loopback and completes the client handshake. A |sendBuffer| of 0 leaves the system's
// default size in place, and any failure is thrown to the awaiting caller.
asio::awaitable<http2::TlsConn> DialTls(uint16_t port, int sendBuffer = 0) {
  auto ex = co_await asio::this_coro::executor;
  auto ctx = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
  // The relay's certificate is self-signed, so no chain could be verified here.
  ctx->set_verify_mode(asio::ssl::verify_none);
  auto stream = std::make_unique<http2::TlsStream>(ex, *ctx);
  // Opened explicitly rather than by async_connect, because the send buffer option needs an open
  // socket and is to be in force before the connection exists.
  stream->next_layer().open(tcp::v4());
  if (sendBuffer > 0) {
    stream->next_layer().set_option(asio::socket_base::send_buffer_size(sendBuffer));
  }
  co_await stream->next_layer().async_connect({asio::ip::address_v4::loopback(), port},
                                              asio::use_awaitable);
  co_await stream->async_handshake(asio::ssl::stream_base::client, asio::use_awaitable);
  // The context is handed over together with the stream made from it, so it outlives this
  // coroutine for as long as the connection holds it.
  co_return http2::TlsConn{std::move(ctx), std::move(stream)};
}

// A TCP destination on loopback for the relay's tunnels: echoes, or sends a text and closes.
class Destination {
 public:
  // kEcho returns what it reads. kSendAndClose writes the text, ends its sending side, and then
  // reads and drops whatever still arrives.
  enum class Mode { kEcho, kSendAndClose };

  // Port 0 lets the system choose a free port, which authority() reports. The acceptor listens as
  // soon as it is constructed, but Serve makes no progress until a test runs the loop.
  explicit Destination(asio::io_context& io, Mode mode = Mode::kEcho, std::string text = {})
      : acceptor_(io, {asio::ip::address_v4::loopback(), 0}), mode_(mode), text_(std::move(text)) {
    asio::co_spawn(io, Serve(), asio::detached);
  }
  // Closing the acceptor completes the pending accept with an error, on which Serve returns
  // without touching the object's members. That happens the next time the loop runs, so for
  // fixture tests it is during TearDown.
  ~Destination() {
    boost::system::error_code ec;
    acceptor_.close(ec);
  }
  std::string authority() const {
    return "127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port());
  }

 private:
  asio::awaitable<void> Serve() {
    for (;;) {
      auto [ec, sock] = co_await acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      // Each tunnel gets its own coroutine, so one that is busy or blocked does not hold up the
      // next accept.
      asio::co_spawn(acceptor_.get_executor(), Handle(std::move(sock)), asio::detached);
    }
  }
  asio::awaitable<void> Handle(tcp::socket sock) {
    if (mode_ == Mode::kSendAndClose) {
      co_await asio::async_write(sock, asio::buffer(text_), asio::as_tuple(asio::use_awaitable));
      // Shuts down the sending direction alone. The peer sees the end of the stream after the text
      // while this socket can still receive, which RelayEndingItsSideIsEndOfStream needs for its
      // late write.
      sock.shutdown(tcp::socket::shutdown_send);
    }
    std::vector<char> buf(64 * 1024);
    for (;;) {
      auto [ec, n] =
          co_await sock.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      if (mode_ != Mode::kEcho) continue;
      auto [wec, wn] = co_await asio::async_write(sock, asio::buffer(buf.data(), n),
                                                  asio::as_tuple(asio::use_awaitable));
      if (wec) co_return;
    }
  }

  tcp::acceptor acceptor_;
  Mode mode_;
  std::string text_;
};

// Seven steps through the alphabet per byte would repeat every 26 bytes, so i / 251 moves the
// cycle on by one letter every 251 bytes. Index 1 gives 'h', and index 251 gives 'q' where the
// plain cycle would give 'p'. Blocks that are swapped or lost are therefore likely to show in a
// comparison.
std::string Pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
  return s;
}

// Both parameters are taken by value, so they live in the coroutine's frame and the buffer stays
// valid while the write is suspended, even when the caller passed a temporary.
asio::awaitable<base::IoResult> WriteAll(std::shared_ptr<base::Pipe> pipe, std::string data) {
  co_return co_await pipe->Write(asio::buffer(data));
}

// Reads until |n| bytes arrived or the body fails; returns the bytes and the error.
asio::awaitable<std::pair<std::string, base::Error>> ReadN(
    std::shared_ptr<http2::ResponseBody> body, size_t n) {
  std::string out;
  std::vector<char> buf(32 * 1024);
  // The count is checked only between reads, so the result can be longer than |n| by up to one
  // buffer less a byte. With |n| equal to 0 nothing is read.
  while (out.size() < n) {
    base::IoResult r = co_await body->Read(asio::buffer(buf));
    // Appended before the error is looked at, so bytes delivered together with an error are kept.
    out.append(buf.data(), r.n);
    if (r.err) co_return std::pair{out, r.err};
  }
  co_return std::pair{out, base::Error()};
}

// npos is the largest size_t, a length no string reaches, so the loop in ReadN ends only on an
// error. A clean end of the stream therefore comes back as ErrEOF in the second member, not as an
// empty error.
asio::awaitable<std::pair<std::string, base::Error>> ReadToEnd(
    std::shared_ptr<http2::ResponseBody> body) {
  return ReadN(std::move(body), std::string::npos);
}

// The frames the relay recorded on its connection |conn|.
std::vector<devrelay::RecordedFrame> FramesOf(const devrelay::DevRelay& relay, size_t conn,
                                              uint8_t type) {
  std::vector<devrelay::RecordedFrame> out;
  for (auto& f : relay.frames()) {
    if (f.conn == conn && f.type == type) out.push_back(f);
  }
  return out;
}

// Collects the plain logger's messages while it lives.
class PlainLogCapture {
 public:
  // The sink captures the shared line store, not this object, so a copy of the logger that
  // outlives the capture still writes to valid memory.
  PlainLogCapture() {
    base::SetDefaultLogger(base::NewTextLogger(
        [lines = lines_](std::string_view line) {
          // Find takes the same mutex, so a record logged on another thread cannot disturb a
          // search.
          std::lock_guard<std::mutex> lock(lines->mu);
          lines->text.emplace_back(line);
        },
        base::Level::kDebug));
  }
  // The default logger is global to the process, so it is replaced here to keep one test's capture
  // from collecting the next test's records.
  ~PlainLogCapture() { base::SetDefaultLogger(base::Logger()); }
  // The records that contain |needle|.
  std::vector<std::string> Find(const std::string& needle) const {
    std::lock_guard<std::mutex> lock(lines_->mu);
    std::vector<std::string> out;
    for (auto& l : lines_->text) {
      if (l.find(needle) != std::string::npos) out.push_back(l);
    }
    return out;
  }

 private:
  struct Lines {
    std::mutex mu;
    std::vector<std::string> text;
  };
  std::shared_ptr<Lines> lines_ = std::make_shared<Lines>();
};

// Holds one event loop, one relay and the client connections of a test. Coroutines spawned on io_
// advance only inside Await, RunUntil and RunFor, so a test decides exactly when they move and may
// read their results between those calls without locking. StartRelay has to come before Connect.
class H2ClientConnTest : public ::testing::Test {
 protected:
  // The order matters: the connections are closed first, the loop then runs for 50 ms so their
  // coroutines can notice and finish, and only after that are the connections released and the
  // relay destroyed.
  void TearDown() override {
    for (auto& c : conns_) c->Close();
    RunFor(io_, 50ms);
    conns_.clear();
    relay_.reset();
  }

  devrelay::DevRelay& StartRelay(devrelay::RelayOptions o = RelayOpts()) {
    relay_ = std::make_unique<devrelay::DevRelay>(std::move(o));
    // EXPECT is used since gtest's fatal ASSERT macros work only in functions returning void. A
    // relay that failed to start is thus reported, but the test goes on.
    EXPECT_FALSE(relay_->error()) << relay_->error().Text();
    return *relay_;
  }

  // Dials relay_, which must exist already, and starts HTTP/2 on the connection. A failed start is
  // recorded as a test failure and gives a null pointer, so tests that cannot go on without a
  // connection assert on the result.
  std::shared_ptr<H2ClientConn> Connect(int sendBuffer = 0) {
    auto tls = Await(io_, DialTls(relay_->port(), sendBuffer));
    auto [conn, err] = Await(io_, H2ClientConn::New(std::move(tls), http2::TransportSettings{}));
    EXPECT_FALSE(err) << err.Text();
    // Null results are kept out because TearDown calls Close() through every entry.
    if (conn) conns_.push_back(conn);
    return conn;
  }

  TunnelRequest Request(const std::string& authority, std::shared_ptr<base::Pipe> pipe = nullptr) {
    TunnelRequest req;
    req.authority = authority;
    req.headers = {{"proxy-authorization", std::string("PrivacyToken token=") + kToken}};
    // Without a pipe from the caller the request gets a fresh one that nobody writes to, which
    // suits tests that look only at the answer.
    req.body = pipe ? std::move(pipe) : std::make_shared<base::Pipe>();
    return req;
  }

  // Returns once the round trip has ended with an answer or an error. A test that has to act in
  // between, for example to send the answer itself, spawns RoundTrip instead.
  std::pair<TunnelResponse, base::Error> Open(const std::shared_ptr<H2ClientConn>& conn,
                                              TunnelRequest req) {
    return Await(io_, conn->RoundTrip(std::move(req)));
  }

  // Declared first and so destroyed last, after the relay and the connections whose sockets and
  // timers belong to it.
  asio::io_context io_;
  std::unique_ptr<devrelay::DevRelay> relay_;
  std::vector<std::shared_ptr<H2ClientConn>> conns_;
};

}  // namespace

// ---- Connection start, stream ids and the header block on the wire ----

TEST_F(H2ClientConnTest, ConnectionStartIsExactAndStreamsCountFromThree) {
  auto& relay = StartRelay();
  Destination dest(io_);
  auto conn = Connect();
  ASSERT_TRUE(conn);

  // The bodies are held until the end of the test so that no stream is let go before the recorded
  // frames are checked.
  std::vector<std::shared_ptr<http2::ResponseBody>> bodies;
  for (int i = 0; i < 3; ++i) {
    auto [resp, err] = Open(conn, Request(dest.authority()));
    ASSERT_FALSE(err) << err.Text();
    EXPECT_EQ(resp.status, 200);
    bodies.push_back(resp.body);
  }

  // The lengths are passed explicitly because the frames contain NUL bytes, at which a string
  // built from the bare pointer would end. The preface is 24 bytes, the SETTINGS frame 9 + 3 * 6 =
  // 27 and the WINDOW_UPDATE 9 + 4 = 13, so 64 bytes are compared.
  const std::string expected =
      std::string("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n", 24) +
      // SETTINGS: ENABLE_PUSH=0, INITIAL_WINDOW_SIZE=4194304,
      // MAX_HEADER_LIST_SIZE=10485760
      std::string(
          "\x00\x00\x12\x04\x00\x00\x00\x00\x00"
          "\x00\x02\x00\x00\x00\x00"
          "\x00\x04\x00\x40\x00\x00"
          "\x00\x06\x00\xa0\x00\x00",
          27) +
      // WINDOW_UPDATE on stream 0 by 1073741824
      std::string("\x00\x00\x04\x08\x00\x00\x00\x00\x00\x40\x00\x00\x00", 13);
  auto conns = relay.connections();
  ASSERT_EQ(conns.size(), 1u);
  // The relay may have recorded more than the connection start, so only the first 64 bytes are
  // compared, and this check makes sure that there are that many.
  ASSERT_GE(conns[0].firstBytes.size(), expected.size());
  EXPECT_EQ(conns[0].firstBytes.substr(0, expected.size()), expected);

  std::vector<int32_t> ids;
  for (auto& f : FramesOf(relay, 0, devrelay::kHeaders)) ids.push_back(f.streamId);
  // Clients use odd stream numbers. With 1 skipped, three requests take 3, 5 and 7.
  EXPECT_EQ(ids, (std::vector<int32_t>{3, 5, 7}));
  for (auto& f : relay.frames()) {
    EXPECT_NE(f.streamId, 1) << "stream 1 is never used";
    EXPECT_NE(f.type, devrelay::kPing) << "the client sends no PING of its own";
    EXPECT_NE(f.type, devrelay::kPriority);
  }
  // Only the connection start's SETTINGS and acknowledgements of the relay's.
  auto settings = FramesOf(relay, 0, devrelay::kSettings);
  ASSERT_GE(settings.size(), 2u);
  EXPECT_EQ(settings[0].flags, 0);
  // 0x1 is the ACK flag, so each SETTINGS frame after the first merely confirms one from the
  // relay.
  for (size_t i = 1; i < settings.size(); ++i) EXPECT_EQ(settings[i].flags, 0x1);
}

TEST_F(H2ClientConnTest, HeaderBlockHasTheFieldsInOrderAndNothingElse) {
  auto& relay = StartRelay();
  Destination dest(io_);
  auto conn = Connect();
  auto [resp, err] = Open(conn, Request(dest.authority()));
  ASSERT_FALSE(err) << err.Text();

  auto streams = relay.streams();
  ASSERT_EQ(streams.size(), 1u);
  using Fields = std::vector<std::pair<std::string, std::string>>;
  // Comparing the whole list fails on a changed order as well as on an extra field. An HTTP/2
  // CONNECT must not carry :scheme or :path, so neither may appear.
  EXPECT_EQ(streams[0].headers, (Fields{{":authority", dest.authority()},
                                        {":method", "CONNECT"},
                                        {"proxy-authorization", "PrivacyToken token=secret"},
                                        {"user-agent", "relay-proxy/1.0"}}));
  auto headers = FramesOf(relay, 0, devrelay::kHeaders);
  ASSERT_EQ(headers.size(), 1u);
  EXPECT_EQ(headers[0].flags, 0x4) << "END_HEADERS only: no END_STREAM, PRIORITY or PADDED";
}

TEST_F(H2ClientConnTest, LargeHeaderBlockContinuesInContinuationFrames) {
  auto o = RelayOpts();
  // Has to be too long for one frame even after compression. HPACK's Huffman code spends 5 bits on
  // a 't', so 40000 of them still take 25000 bytes, more than the 16384 that fit in a frame.
  o.token = std::string(40000, 't');
  auto& relay = StartRelay(o);
  Destination dest(io_);
  auto conn = Connect();
  auto req = Request(dest.authority());
  // Request() fills in kToken, which this relay would not accept, so the header list is replaced
  // as a whole.
  req.headers = {{"proxy-authorization", "PrivacyToken token=" + o.token}};
  auto [resp, err] = Open(conn, std::move(req));
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(resp.status, 200) << "the relay decoded the whole block and accepted the token";

  std::vector<std::pair<uint8_t, uint8_t>> block;  // type, flags of stream 3's header frames
  for (auto& f : relay.frames()) {
    if (f.streamId == 3 && (f.type == devrelay::kHeaders || f.type == devrelay::kContinuation)) {
      block.emplace_back(f.type, f.flags);
    }
  }
  ASSERT_GE(block.size(), 2u);
  EXPECT_EQ(block.front(), (std::pair<uint8_t, uint8_t>{devrelay::kHeaders, 0}));
  // The loop covers the frames between the first and the last, and with just two frames it does
  // not run. END_HEADERS, 0x4, must be missing from all but the last, because it tells the relay
  // that the block is complete.
  for (size_t i = 1; i + 1 < block.size(); ++i) {
    EXPECT_EQ(block[i], (std::pair<uint8_t, uint8_t>{devrelay::kContinuation, 0}));
  }
  EXPECT_EQ(block.back(), (std::pair<uint8_t, uint8_t>{devrelay::kContinuation, 0x4}));
}

// ---- Requests refused before anything is sent, and the authority's ASCII form ----

struct RequestCase {
  // Becomes the suffix of the gtest name, so it has to be unique in its table and consist of
  // letters, digits and underscores.
  const char* name;
  std::string authority;
  // Added after the proxy-authorization field that Request() always supplies.
  std::vector<std::pair<std::string, std::string>> extra;
  std::string wantError;      // empty: the request goes out
  std::string wantAuthority;  // the ":authority" the relay sees
};

class RequestCheckTest : public H2ClientConnTest,
                         public ::testing::WithParamInterface<RequestCase> {};

TEST_P(RequestCheckTest, RefusedBeforeSendingOrSentInAsciiForm) {
  const RequestCase& c = GetParam();
  auto o = RelayOpts();
  o.fixedStatus = 200;  // answer without dialing the (made-up) destination
  auto& relay = StartRelay(o);
  auto conn = Connect();
  auto req = Request(c.authority);
  for (auto& h : c.extra) req.headers.push_back(h);
  auto [resp, err] = Open(conn, std::move(req));
  if (!c.wantError.empty()) {
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Text(), c.wantError);
    // Lets the loop run on, so a frame queued by mistake would reach the relay before the next
    // check looks for it.
    RunFor(io_, 100ms);
    EXPECT_TRUE(FramesOf(relay, 0, devrelay::kHeaders).empty()) << "nothing may be sent";
    EXPECT_FALSE(conn->State().closed) << "a refused request leaves the connection usable";
    return;
  }
  ASSERT_FALSE(err) << err.Text();
  auto streams = relay.streams();
  ASSERT_EQ(streams.size(), 1u);
  ASSERT_FALSE(streams[0].headers.empty());
  // Index 0 relies on :authority being the first field of the block.
  EXPECT_EQ(streams[0].headers[0],
            (std::pair<std::string, std::string>{":authority", c.wantAuthority}));
}

// The IdnaLabel literal is split because the 'c' after \xbc is a hex digit and would be taken into
// the escape, while the 'n' in the München case is not. The NUL case passes a length of 3 so that
// the string does not end at the zero byte.
INSTANTIATE_TEST_SUITE_P(
    Cases, RequestCheckTest,
    ::testing::Values(
        RequestCase{"Plain", "example.com:443", {}, "", "example.com:443"},
        RequestCase{"Ipv6", "[::1]:443", {}, "", "[::1]:443"},
        RequestCase{"IdnaLabel",
                    "b\xc3\xbc"
                    "cher.example:443",
                    {},
                    "",
                    "xn--bcher-kva.example:443"},
        RequestCase{"IdnaLowerCasesAscii", "M\xc3\xbcnchen.DE:80", {}, "", "xn--mnchen-3ya.de:80"},
        RequestCase{"SpaceInHost", "exa mple.com:443", {}, "http2: invalid Host header", ""},
        RequestCase{"SlashInHost", "example.com/x:443", {}, "http2: invalid Host header", ""},
        RequestCase{"AtInHost", "user@example.com:443", {}, "http2: invalid Host header", ""},
        RequestCase{"BadUtf8", "\xff\xfe.example:443", {}, "http2: invalid Host header", ""},
        RequestCase{"NewlineInValue",
                    "example.com:443",
                    {{"x-extra", "a\nb"}},
                    "http2: invalid header field value for \"x-extra\"",
                    ""},
        RequestCase{"NulInValue",
                    "example.com:443",
                    {{"x-extra", std::string("a\0b", 3)}},
                    "http2: invalid header field value for \"x-extra\"",
                    ""},
        RequestCase{
            "TabInValueIsFine", "example.com:443", {{"x-extra", "a\tb"}}, "", "example.com:443"}),
    [](const ::testing::TestParamInfo<RequestCase>& info) { return info.param.name; });

// ---- Data both ways ----

TEST_F(H2ClientConnTest, BytesFlowBothWaysInBoundedDataFrames) {
  auto& relay = StartRelay();
  Destination dest(io_);
  auto conn = Connect();
  auto pipe = std::make_shared<base::Pipe>();
  auto [resp, err] = Open(conn, Request(dest.authority(), pipe));
  ASSERT_FALSE(err) << err.Text();

  // More than the relay's stream window (4 MiB), so credit must flow back both ways.
  const std::string data = Pattern(6 * 1024 * 1024 + 123);
  std::optional<base::IoResult> written;
  // Writing and reading have to overlap. If the write were awaited first, the echo would go
  // unread, the windows would fill and neither side could continue.
  asio::co_spawn(
      io_, [&]() -> asio::awaitable<void> { written = co_await WriteAll(pipe, data); },
      asio::detached);
  auto [echoed, readErr] = Await(io_, ReadN(resp.body, data.size()), 60s);
  ASSERT_FALSE(readErr) << readErr.Text();
  // Compared through EXPECT_TRUE so that a mismatch does not print two strings of 6 MiB each.
  EXPECT_TRUE(echoed == data) << "echoed bytes differ";
  // The writer holds references to locals of this test, so it has to finish before they go out of
  // scope, and its result is checked next.
  ASSERT_TRUE(RunUntil(io_, [&] { return written.has_value(); }));
  EXPECT_EQ(written->n, data.size());
  EXPECT_FALSE(written->err);

  size_t payload = 0;
  for (auto& f : FramesOf(relay, 0, devrelay::kData)) {
    EXPECT_EQ(f.streamId, 3);
    EXPECT_EQ(f.flags & 0x1, 0) << "DATA never carries END_STREAM";
    EXPECT_LE(f.length, 16384u) << "at most the relay's max frame size";
    payload += f.length;
  }
  // Together with the size limit this means at least 385 frames: 6 MiB fills 384 of 16384 bytes,
  // and the remaining 123 bytes need one more.
  EXPECT_EQ(payload, data.size());
}

TEST_F(H2ClientConnTest, CloseResetsWithCancelAndFailsLaterWrites) {
  auto& relay = StartRelay();
  Destination dest(io_);
  auto conn = Connect();
  auto pipe = std::make_shared<base::Pipe>();
  auto [resp, err] = Open(conn, Request(dest.authority(), pipe));
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(conn->State().activeStreams, 1u);

  // A Read blocked in the body ends when the body is closed.
  std::optional<base::IoResult> blocked;
  asio::co_spawn(
      io_,
      [&, body = resp.body]() -> asio::awaitable<void> {
        char buf[16];
        blocked = co_await body->Read(asio::buffer(buf));
      },
      asio::detached);
  // Gives the reader time to start and block. The check after it shows that the later result comes
  // from the close and not from data that had already arrived.
  RunFor(io_, 50ms);
  EXPECT_FALSE(blocked);

  Await(io_, resp.body->Close());
  // Close returned after the reset was written: the relay sees it without more help.
  ASSERT_TRUE(RunUntil(io_, [&] {
    auto s = relay.streams();
    return !s.empty() && s[0].clientReset;
  }));
  // 0x8 is CANCEL, the code for a stream that is no longer wanted.
  EXPECT_EQ(relay.streams()[0].clientResetCode, 0x8u);
  auto rst = FramesOf(relay, 0, devrelay::kRstStream);
  ASSERT_EQ(rst.size(), 1u);
  EXPECT_EQ(rst[0].errorCode, 0x8u);

  ASSERT_TRUE(RunUntil(io_, [&] { return blocked.has_value(); }));
  EXPECT_TRUE(blocked->err);
  // Closing the body also shuts the request pipe, so a writer that knows nothing of the close gets
  // an error instead of waiting for a reader that is gone.
  auto later = Await(io_, WriteAll(pipe, "late"));
  EXPECT_TRUE(later.err.Is(base::ErrClosedPipe()));
  // The reset ends one stream and gives its slot back, while the connection stays open for others.
  EXPECT_EQ(conn->State().activeStreams, 0u);
  EXPECT_FALSE(conn->State().closed);
  Await(io_, resp.body->Close());  // a second close is harmless
}

TEST_F(H2ClientConnTest, RefusalKeepsTheBodyReadableAndClosesThePipe) {
  auto o = RelayOpts();
  o.fixedStatus = 403;
  o.fixedBody = "tunnel refused";
  StartRelay(o);
  auto conn = Connect();
  auto pipe = std::make_shared<base::Pipe>();
  auto [resp, err] = Open(conn, Request("example.com:443", pipe));
  // A refusal by the relay is an ordinary response. The caller has to look at the status, since no
  // error is reported for a 403.
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(resp.status, 403);

  // Nothing will take tunnel bytes after the refusal, so the write fails with zero bytes accepted,
  // although the response body can still be read.
  auto w = Await(io_, WriteAll(pipe, "hello"));
  EXPECT_EQ(w.n, 0u);
  EXPECT_TRUE(w.err.Is(base::ErrClosedPipe())) << w.err.Text();
  auto [body, readErr] = Await(io_, ReadToEnd(resp.body));
  EXPECT_EQ(body, "tunnel refused");
  EXPECT_TRUE(readErr.Is(base::ErrEOF())) << readErr.Text();
  Await(io_, resp.body->Close());
}

TEST_F(H2ClientConnTest, RelayEndingItsSideIsEndOfStream) {
  auto& relay = StartRelay();
  Destination dest(io_, Destination::Mode::kSendAndClose, "goodbye");
  auto conn = Connect();
  auto pipe = std::make_shared<base::Pipe>();
  auto [resp, err] = Open(conn, Request(dest.authority(), pipe));
  ASSERT_FALSE(err) << err.Text();
  // Waiting does not consume anything: the read that follows still gets the complete text.
  Await(io_, resp.body->WaitReadable());
  auto [text, readErr] = Await(io_, ReadToEnd(resp.body));
  EXPECT_EQ(text, "goodbye");
  EXPECT_TRUE(readErr.Is(base::ErrEOF())) << readErr.Text();
  // The local side may go on sending after the relay ended its side.
  auto w = Await(io_, WriteAll(pipe, "more"));
  EXPECT_FALSE(w.err) << w.err.Text();
  Await(io_, resp.body->Close());
  // The relay has ended its side, but the client has not ended its own, so closing the body still
  // has to reset the stream for the relay to let go of it.
  ASSERT_TRUE(RunUntil(io_, [&] { return !FramesOf(relay, 0, devrelay::kRstStream).empty(); }));
}

struct ResetCase {
  const char* name;
  devrelay::ResetMode mode;
  uint32_t code;
  // Depends on the reset code: 0x1, PROTOCOL_ERROR, makes the whole connection unfit for new
  // streams, while 0x8, CANCEL, concerns the one stream.
  bool wantClosing;
};

class RelayResetTest : public H2ClientConnTest, public ::testing::WithParamInterface<ResetCase> {};

TEST_P(RelayResetTest, ResetEndsTheStreamWithAnError) {
  const ResetCase& c = GetParam();
  auto o = RelayOpts();
  o.resetStreams = c.mode;
  o.resetCode = c.code;
  StartRelay(o);
  Destination dest(io_);
  auto conn = Connect();
  auto pipe = std::make_shared<base::Pipe>();
  auto [resp, err] = Open(conn, Request(dest.authority(), pipe));
  if (c.mode == devrelay::ResetMode::kInsteadOfAnswer) {
    ASSERT_TRUE(err);
    EXPECT_NE(err.Text().find("reset by relay"), std::string::npos) << err.Text();
    EXPECT_FALSE(pipe->ReadClosed()) << "a stream that never got its answer leaves the pipe open";
  } else {
    ASSERT_FALSE(err) << err.Text();
    auto [text, readErr] = Await(io_, ReadToEnd(resp.body));
    EXPECT_TRUE(readErr);
    // A reset must not look like a normal end, or the reader would take a cut-off tunnel for a
    // complete one.
    EXPECT_FALSE(readErr.Is(base::ErrEOF()));
    auto w = Await(io_, WriteAll(pipe, "x"));
    EXPECT_TRUE(w.err.Is(base::ErrClosedPipe()));
    Await(io_, resp.body->Close());
    // Time for a stray RST_STREAM to reach the relay before its absence is asserted.
    RunFor(io_, 100ms);
    EXPECT_TRUE(FramesOf(*relay_, 0, devrelay::kRstStream).empty())
        << "no reset of a stream the relay already reset";
  }
  ASSERT_TRUE(RunUntil(io_, [&] { return conn->State().activeStreams == 0; }));
  EXPECT_EQ(conn->State().closing, c.wantClosing);
  // A connection marked closing is closed once its last stream is gone.
  EXPECT_EQ(conn->State().closed, c.wantClosing);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RelayResetTest,
    ::testing::Values(
        ResetCase{"CancelInsteadOfAnswer", devrelay::ResetMode::kInsteadOfAnswer, 0x8, false},
        ResetCase{"CancelAfterAnswer", devrelay::ResetMode::kAfterAnswer, 0x8, false},
        ResetCase{"ProtocolErrorInsteadOfAnswer", devrelay::ResetMode::kInsteadOfAnswer, 0x1, true},
        ResetCase{"ProtocolErrorAfterAnswer", devrelay::ResetMode::kAfterAnswer, 0x1, true}),
    [](const ::testing::TestParamInfo<ResetCase>& info) { return info.param.name; });

TEST_F(H2ClientConnTest, StalledRelayFailsTheWriteAfterTheTimeoutAndClosesTheConnection) {
  auto o = RelayOpts();
  // Windows so large that only the socket can hold the writer back.
  o.initialWindowSize = 1u << 30;
  o.connectionWindowSize = 1u << 30;
  auto& relay = StartRelay(o);
  Destination dest(io_);
  // A small send buffer fills soon after the relay stops reading, so the writer gets stuck after
  // little data.
  auto conn = Connect(/*sendBuffer=*/32 * 1024);
  auto pipe = std::make_shared<base::Pipe>();
  auto [resp, err] = Open(conn, Request(dest.authority(), pipe));
  ASSERT_FALSE(err) << err.Text();
  // Done after the round trip, because a relay that does not read would never answer the request.
  relay.setStopReading(true);

  const std::string chunk = Pattern(1024 * 1024);
  base::Error writeErr;
  // Given a value here so that the stall can be measured even if the very first write fails.
  std::chrono::steady_clock::time_point lastProgress = std::chrono::steady_clock::now();
  std::chrono::steady_clock::time_point failedAt;
  bool done = false;
  asio::co_spawn(
      io_,
      [&]() -> asio::awaitable<void> {
        // At most 512 MiB are offered, less than the 1 GiB windows, so flow control cannot be what
        // stops the writer.
        for (int i = 0; i < 512; ++i) {
          auto r = co_await pipe->Write(asio::buffer(chunk));
          if (r.err) {
            writeErr = r.err;
            break;
          }
          lastProgress = std::chrono::steady_clock::now();
        }
        failedAt = std::chrono::steady_clock::now();
        done = true;
      },
      asio::detached);
  ASSERT_TRUE(RunUntil(
      io_, [&] { return done; }, 30s));
  ASSERT_TRUE(writeErr) << "the writer never stalled";
  EXPECT_TRUE(writeErr.Is(base::ErrClosedPipe())) << writeErr.Text();
  auto stalled = failedAt - lastProgress;
  // Measured from the last completed write to the failed one. The lower bound rules out a failure
  // that comes at once, and the upper one allows for a slow machine.
  EXPECT_GE(stalled, 2500ms);
  EXPECT_LE(stalled, 10s);
  EXPECT_TRUE(conn->State().closed);
  auto [text, readErr] = Await(io_, ReadToEnd(resp.body));
  // The body reports the real cause, while the pipe's writer sees only that the pipe is closed.
  EXPECT_EQ(readErr.Text(), "http2: write to relay timed out");
  EXPECT_FALSE(conn->ReserveNewRequest());
  auto [resp2, err2] = Open(conn, Request(dest.authority()));
  EXPECT_TRUE(err2) << "the error sticks";
  relay.setStopReading(false);
}

// ---- State report and reservations ----

struct LimitCase {
  const char* name;
  uint32_t relaySetting;  // 0: the relay's SETTINGS lacks MAX_CONCURRENT_STREAMS
  uint32_t wantLimit;
};

class PeerLimitTest : public H2ClientConnTest, public ::testing::WithParamInterface<LimitCase> {};

TEST_P(PeerLimitTest, ZeroUntilTheRelaysSettingsThenItsValue) {
  auto o = RelayOpts();
  o.maxConcurrentStreams = GetParam().relaySetting;
  // The delay leaves a span in which the connection is up and the relay's SETTINGS are still to
  // come. New() must therefore return without waiting for them, and a limit of 0 means not known
  // yet, not that no stream is allowed.
  o.delaySettings = 300ms;
  StartRelay(o);
  auto conn = Connect();
  EXPECT_EQ(conn->State().peerMaxConcurrentStreams, 0u);
  EXPECT_FALSE(conn->State().closed);
  ASSERT_TRUE(RunUntil(io_, [&] { return conn->State().peerMaxConcurrentStreams != 0; }));
  EXPECT_EQ(conn->State().peerMaxConcurrentStreams, GetParam().wantLimit);
}

INSTANTIATE_TEST_SUITE_P(Cases, PeerLimitTest,
                         ::testing::Values(LimitCase{"Given", 7, 7}, LimitCase{"Missing", 0, 1000}),
                         [](const ::testing::TestParamInfo<LimitCase>& info) {
                           return info.param.name;
                         });

TEST_F(H2ClientConnTest, ReservationsCountAgainstTheStreamLimit) {
  auto o = RelayOpts();
  o.maxConcurrentStreams = 2;
  StartRelay(o);
  Destination dest(io_);
  auto conn = Connect();
  // The limit of 2 has to be known first, otherwise the reservations below would not be tested
  // against it.
  ASSERT_TRUE(RunUntil(io_, [&] { return conn->State().peerMaxConcurrentStreams == 2; }));

  EXPECT_TRUE(conn->ReserveNewRequest());
  EXPECT_TRUE(conn->ReserveNewRequest());
  EXPECT_FALSE(conn->ReserveNewRequest()) << "active + reserved + 1 would pass the limit";
  EXPECT_EQ(conn->State().reservedSlots, 2u);

  // A round trip turns a reservation into a stream: active and reserved go from 0 and 2 to 1 and
  // 1, then to 2 and 0 after the second, so the sum never passes the limit.
  auto [r1, e1] = Open(conn, Request(dest.authority()));
  ASSERT_FALSE(e1) << e1.Text();
  EXPECT_EQ(conn->State().activeStreams, 1u);
  EXPECT_EQ(conn->State().reservedSlots, 1u);
  auto [r2, e2] = Open(conn, Request(dest.authority()));
  ASSERT_FALSE(e2) << e2.Text();
  EXPECT_EQ(conn->State().activeStreams, 2u);
  EXPECT_EQ(conn->State().reservedSlots, 0u);
  EXPECT_EQ(conn->State().pendingRequests, 0u);

  // With no slot left a round trip fails at once instead of waiting.
  auto start = std::chrono::steady_clock::now();
  auto [r3, e3] = Open(conn, Request(dest.authority()));
  EXPECT_TRUE(e3);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);

  // Frees a slot. With one stream active and nothing reserved, 1 + 0 + 1 = 2 fits the limit again
  // and the next reservation succeeds.
  Await(io_, r1.body->Close());
  EXPECT_EQ(conn->State().activeStreams, 1u);
  EXPECT_TRUE(conn->ReserveNewRequest());
  EXPECT_FALSE(conn->State().closed);
  Await(io_, r2.body->Close());
}

TEST_F(H2ClientConnTest, GoawayMakesTheConnectionClosingThenClosedAfterItsLastStream) {
  auto o = RelayOpts();
  o.goawayAfterStreams = 1;
  StartRelay(o);
  Destination dest(io_);
  auto conn = Connect();
  auto pipe = std::make_shared<base::Pipe>();
  auto [resp, err] = Open(conn, Request(dest.authority(), pipe));
  ASSERT_FALSE(err) << err.Text();
  // The GOAWAY may arrive later than the answer, so its effect is waited for. Closing without
  // closed is the state in between: no new streams, but the open one lives on.
  ASSERT_TRUE(RunUntil(io_, [&] { return conn->State().closing; }));
  EXPECT_FALSE(conn->State().closed);
  EXPECT_FALSE(conn->ReserveNewRequest());
  auto [resp2, err2] = Open(conn, Request(dest.authority()));
  EXPECT_TRUE(err2) << "a closing connection takes no new stream";

  // The stream named by the GOAWAY goes on working.
  std::optional<base::IoResult> w;
  asio::co_spawn(
      io_, [&]() -> asio::awaitable<void> { w = co_await WriteAll(pipe, "ping"); }, asio::detached);
  auto [echo, readErr] = Await(io_, ReadN(resp.body, 4));
  EXPECT_EQ(echo, "ping");
  EXPECT_FALSE(readErr) << readErr.Text();

  Await(io_, resp.body->Close());
  // Nobody calls Close() on the connection here. It closes by itself once its last stream has
  // ended.
  ASSERT_TRUE(RunUntil(io_, [&] { return conn->State().closed; }));
}

// ---- A relay that breaks the protocol ----

struct HostileCase {
  const char* name;
  devrelay::HostileMode mode;
  bool protocolError;  // reported through the plain logger
};

class HostileRelayTest : public H2ClientConnTest,
                         public ::testing::WithParamInterface<HostileCase> {};

TEST_P(HostileRelayTest, ConnectionFailsAndItsStreamsEndWithErrors) {
  // Installed before the relay and the connection exist, so that messages from the very start of
  // the connection are caught too.
  PlainLogCapture logs;
  auto o = RelayOpts();
  o.hostile = GetParam().mode;
  StartRelay(o);
  Destination dest(io_);
  auto conn = Connect();
  ASSERT_TRUE(conn);
  auto [resp, err] = Open(conn, Request(dest.authority()));
  // Either outcome is allowed, since the bad frames can arrive before the answer or after it. What
  // counts is that the connection ends up closed.
  if (!err) {
    // Whatever came back, the body cannot deliver a clean stream.
    auto [text, readErr] = Await(io_, ReadToEnd(resp.body));
    EXPECT_TRUE(readErr);
  }
  ASSERT_TRUE(RunUntil(io_, [&] { return conn->State().closed; }));
  EXPECT_FALSE(conn->ReserveNewRequest());
  auto [resp2, err2] = Open(conn, Request(dest.authority()));
  EXPECT_TRUE(err2);
  // A connection that breaks off in the middle of a frame is expected to fail, but for that case
  // nothing is required of the log.
  if (GetParam().protocolError) {
    EXPECT_FALSE(logs.Find("http2:").empty());
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HostileRelayTest,
    ::testing::Values(
        HostileCase{"GarbageOnConnect", devrelay::HostileMode::kGarbageOnConnect, true},
        HostileCase{"GarbageOnStream", devrelay::HostileMode::kGarbageOnStream, true},
        HostileCase{"OversizedFrame", devrelay::HostileMode::kOversizedFrame, true},
        HostileCase{"SettingsFlood", devrelay::HostileMode::kSettingsFlood, true},
        HostileCase{"HpackBomb", devrelay::HostileMode::kHpackBomb, true},
        HostileCase{"DataOnUnknownStream", devrelay::HostileMode::kDataOnUnknownStream, true},
        HostileCase{"CloseMidFrame", devrelay::HostileMode::kCloseMidFrame, false}),
    [](const ::testing::TestParamInfo<HostileCase>& info) { return info.param.name; });

TEST_F(H2ClientConnTest, RelayGoingAwayFailsEveryStream) {
  auto& relay = StartRelay();
  Destination dest(io_);
  auto conn = Connect();
  auto pipe = std::make_shared<base::Pipe>();
  auto [resp, err] = Open(conn, Request(dest.authority(), pipe));
  ASSERT_FALSE(err) << err.Text();
  relay.dropConnections();
  auto [text, readErr] = Await(io_, ReadToEnd(resp.body));
  EXPECT_TRUE(readErr);
  EXPECT_FALSE(readErr.Is(base::ErrEOF()));
  // Checked without running the loop again: by the time the body's reader sees the error, the
  // connection must already report itself closed.
  EXPECT_TRUE(conn->State().closed);
  auto w = Await(io_, WriteAll(pipe, "x"));
  EXPECT_TRUE(w.err.Is(base::ErrClosedPipe()));
}

TEST_F(H2ClientConnTest, FailedConnectionStartClosesTheTlsConnection) {
  StartRelay();
  // Dialed here and not through Connect(), which gives no access to the TLS stream and expects the
  // start to succeed.
  auto tls = Await(io_, DialTls(relay_->port()));
  tls.stream->next_layer().close();  // the first write cannot succeed
  auto [conn, err] = Await(io_, H2ClientConn::New(std::move(tls), http2::TransportSettings{}));
  EXPECT_FALSE(conn);
  EXPECT_TRUE(err);
}

// ---- Frames the development relay never sends: a raw TLS peer ----

namespace {

// Builds the 9-byte frame header, all numbers with the high byte first, followed by the payload.
// An eight-byte PING on stream 0 starts 00 00 08 06 00 and then four zero bytes. The length field
// has 24 bits, so payloads must stay below 16 MiB.
std::string Frame(uint8_t type, uint8_t flags, uint32_t stream, const std::string& payload) {
  std::string out;
  const size_t n = payload.size();
  out.push_back(static_cast<char>(n >> 16));
  out.push_back(static_cast<char>(n >> 8));
  out.push_back(static_cast<char>(n));
  out.push_back(static_cast<char>(type));
  out.push_back(static_cast<char>(flags));
  // The top bit of the stream field is reserved and sent as zero, which leaves 31 bits for the
  // number.
  out.push_back(static_cast<char>((stream >> 24) & 0x7f));
  out.push_back(static_cast<char>(stream >> 16));
  out.push_back(static_cast<char>(stream >> 8));
  out.push_back(static_cast<char>(stream));
  return out + payload;
}

// Types are raw wire numbers. Those used below are 0x0 DATA, 0x1 HEADERS, 0x4 SETTINGS, 0x6 PING
// and 0x8 WINDOW_UPDATE.
struct WireFrame {
  uint8_t type;
  uint8_t flags;
  uint32_t stream;
  std::string payload;
};

// The complete frames in |bytes|, which start with the client preface.
std::vector<WireFrame> ParseFrames(const std::string& bytes) {
  std::vector<WireFrame> out;
  // Skips the client preface, which is 24 bytes long. With fewer bytes than that plus a header,
  // the loop does not run and the result is empty.
  size_t pos = 24;
  while (pos + 9 <= bytes.size()) {
    // char may be signed, so each byte is made unsigned first. Otherwise one of 0x80 or above
    // would be widened to a negative number and spoil the shifts.
    auto b = [&](size_t i) { return static_cast<uint8_t>(bytes[pos + i]); };
    size_t len = (size_t{b(0)} << 16) | (size_t{b(1)} << 8) | b(2);
    // A frame that has arrived only in part is left out. The caller parses again from the start
    // once more bytes are there.
    if (pos + 9 + len > bytes.size()) break;
    uint32_t stream =
        ((uint32_t{b(5)} & 0x7f) << 24) | (uint32_t{b(6)} << 16) | (uint32_t{b(7)} << 8) | b(8);
    out.push_back({b(3), b(4), stream, bytes.substr(pos + 9, len)});
    pos += 9 + len;
  }
  return out;
}

// A TLS server for a single connection that speaks no HTTP/2 by itself: the test writes the frames
// and inspects what the client sent. Accept() has to finish before Send() or ReadUntil(), since
// both use the stream it creates.
class RawPeer {
 public:
  // Listens from construction on, so a client may start to connect before Accept() runs.
  explicit RawPeer(asio::io_context& io)
      : ctx_(asio::ssl::context::tls_server), acceptor_(io, {asio::ip::address_v4::loopback(), 0}) {
    ctx_.use_certificate_chain(asio::buffer(RelayCert().certPem));
    ctx_.use_private_key(asio::buffer(RelayCert().keyPem), asio::ssl::context::pem);
  }
  uint16_t port() const { return acceptor_.local_endpoint().port(); }

  asio::awaitable<void> Accept() {
    auto sock = co_await acceptor_.async_accept(asio::use_awaitable);
    stream_.emplace(std::move(sock), ctx_);
    co_await stream_->async_handshake(asio::ssl::stream_base::server, asio::use_awaitable);
  }
  asio::awaitable<void> Send(std::string bytes) {
    // Errors are thrown here, so a failed send surfaces through Await. ReadUntil instead turns a
    // read error into false.
    co_await asio::async_write(*stream_, asio::buffer(bytes), asio::use_awaitable);
  }
  // Reads until |want| holds for the frames received so far; false when the client closed.
  asio::awaitable<bool> ReadUntil(std::function<bool(const std::vector<WireFrame>&)> want) {
    char buf[16 * 1024];
    // Parses everything received since the connection began, so frames that came in during an
    // earlier call still count, and a condition that already holds needs no read.
    while (!want(ParseFrames(received_))) {
      auto [ec, n] =
          co_await stream_->async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
      if (ec) co_return false;
      received_.append(buf, n);
    }
    co_return true;
  }

 private:
  asio::ssl::context ctx_;
  tcp::acceptor acceptor_;
  std::optional<asio::ssl::stream<tcp::socket>> stream_;
  std::string received_;
};

// Demands the bits in |flags| and ignores others, so a |flags| of 0 accepts any frame with the
// given type and stream.
bool Has(const std::vector<WireFrame>& frames, uint8_t type, uint8_t flags, uint32_t stream) {
  for (auto& f : frames) {
    if (f.type == type && (f.flags & flags) == flags && f.stream == stream) return true;
  }
  return false;
}

}  // namespace

TEST_F(H2ClientConnTest, InterimResponsesArePassedOverAndPingsAnswered) {
  using namespace asio::experimental::awaitable_operators;
  RawPeer peer(io_);
  // Both sides of a handshake wait for each other, so they have to run at the same time. Accept()
  // yields nothing, which leaves the TlsConn as the only result of the combination.
  auto tls = Await(io_, DialTls(peer.port()) && peer.Accept());
  auto [conn, err] = Await(io_, H2ClientConn::New(std::move(tls), http2::TransportSettings{}));
  ASSERT_FALSE(err) << err.Text();
  conns_.push_back(conn);
  Await(io_, peer.Send(Frame(0x4, 0, 0, "")));  // SETTINGS without entries

  std::optional<std::pair<TunnelResponse, base::Error>> result;
  // Spawned because the test itself plays the relay and must first see the request and then answer
  // it.
  asio::co_spawn(
      io_,
      [&]() -> asio::awaitable<void> {
        result = co_await conn->RoundTrip(Request("example.com:443"));
      },
      asio::detached);
  ASSERT_TRUE(Await(io_, peer.ReadUntil([](auto& f) { return Has(f, 0x1, 0x4, 3); })));

  // In HPACK, 0x08 is a literal field whose name is entry 8 of the static table, :status, followed
  // by the length 3 and the text "100". 0x88 is entry 8 as a whole, :status 200. The first literal
  // is split so that "100" is not read as part of the hex escape.
  Await(io_, peer.Send(Frame(0x1, 0x4, 3,
                             std::string("\x08\x03"
                                         "100",
                                         5)) +       // :status 100
                       Frame(0x1, 0x4, 3, "\x88") +  // :status 200
                       Frame(0x0, 0, 3, "hi") +
                       Frame(0x6, 0, 0, "12345678")));  // DATA, PING
  ASSERT_TRUE(RunUntil(io_, [&] { return result.has_value(); }));
  ASSERT_FALSE(result->second) << result->second.Text();
  // The 100 must not end the round trip. Only the final response is handed to the caller.
  EXPECT_EQ(result->first.status, 200);
  auto [text, readErr] = Await(io_, ReadN(result->first.body, 2));
  EXPECT_EQ(text, "hi");

  bool answered = Await(io_, peer.ReadUntil([](const std::vector<WireFrame>& frames) {
    bool ping = false, settingsAck = false;
    for (auto& f : frames) {
      // The acknowledgement has to return the same eight bytes, which is how a sender matches it
      // to its PING.
      ping = ping || (f.type == 0x6 && f.flags == 0x1 && f.payload == "12345678");
      settingsAck = settingsAck || (f.type == 0x4 && f.flags == 0x1);
    }
    return ping && settingsAck;
  }));
  EXPECT_TRUE(answered);
  // The empty SETTINGS frame names no stream limit, so the client falls back to 1000.
  EXPECT_EQ(conn->State().peerMaxConcurrentStreams, 1000u);
}

TEST_F(H2ClientConnTest, DataPiecesFollowTheRelaysFrameSizeUpTo512KiB) {
  using namespace asio::experimental::awaitable_operators;
  RawPeer peer(io_);
  auto tls = Await(io_, DialTls(peer.port()) && peer.Accept());
  auto [conn, err] = Await(io_, H2ClientConn::New(std::move(tls), http2::TransportSettings{}));
  ASSERT_FALSE(err) << err.Text();
  conns_.push_back(conn);
  // SETTINGS: MAX_FRAME_SIZE = 1 MiB, INITIAL_WINDOW_SIZE = 1 GiB; connection window + 1 GiB.
  Await(io_, peer.Send(Frame(0x4, 0, 0,
                             std::string("\x00\x05\x00\x10\x00\x00"
                                         "\x00\x04\x40\x00\x00\x00",
                                         12)) +
                       Frame(0x8, 0, 0, std::string("\x40\x00\x00\x00", 4))));
  // The limit turns from 0 to a default once the relay's SETTINGS are processed, which serves as
  // the sign that the new frame size applies too.
  ASSERT_TRUE(RunUntil(io_, [&] { return conn->State().peerMaxConcurrentStreams != 0; }));

  auto pipe = std::make_shared<base::Pipe>();
  std::optional<std::pair<TunnelResponse, base::Error>> result;
  asio::co_spawn(
      io_,
      [&]() -> asio::awaitable<void> {
        result = co_await conn->RoundTrip(Request("example.com:443", pipe));
      },
      asio::detached);
  ASSERT_TRUE(Await(io_, peer.ReadUntil([](auto& f) { return Has(f, 0x1, 0x4, 3); })));
  Await(io_, peer.Send(Frame(0x1, 0x4, 3, "\x88")));
  ASSERT_TRUE(RunUntil(io_, [&] { return result.has_value(); }));
  ASSERT_FALSE(result->second) << result->second.Text();

  const std::string data = Pattern(2 * 1024 * 1024);
  std::optional<base::IoResult> written;
  asio::co_spawn(
      io_, [&]() -> asio::awaitable<void> { written = co_await WriteAll(pipe, data); },
      asio::detached);
  std::vector<size_t> pieces;
  ASSERT_TRUE(Await(io_, peer.ReadUntil([&](const std::vector<WireFrame>& frames) {
    // The predicate runs again after each read with all frames so far, so the list is rebuilt
    // every time to avoid counting a piece twice.
    pieces.clear();
    size_t total = 0;
    for (auto& f : frames) {
      if (f.type != 0x0) continue;
      EXPECT_EQ(f.flags & 0x1, 0) << "DATA never carries END_STREAM";
      pieces.push_back(f.payload.size());
      total += f.payload.size();
    }
    return total >= data.size();
  })));
  ASSERT_TRUE(RunUntil(io_, [&] { return written.has_value(); }));
  EXPECT_FALSE(written->err);
  ASSERT_FALSE(pieces.empty());
  // The peer allows 1 MiB per frame, yet no piece may pass 512 KiB, so the 2 MiB need at least
  // four. Smaller pieces are fine, since how the writes are split is not fixed.
  EXPECT_EQ(*std::max_element(pieces.begin(), pieces.end()), 512u * 1024);
}

// Stands outside the fixture because TearDown would close the connection properly. Here the loop
// has to be destroyed while work is still pending.
TEST(H2ClientConnTeardown, TasksStillWaitingAreReleasedWithTheEventLoop) {
  // Run under the leak checker: a stream with a blocked Read, a blocked pipe Write and a round
  // trip still waiting for its answer, all dropped with the event loop.
  auto o = RelayOpts();
  o.delaySettings = 0ms;
  devrelay::DevRelay relay(o);
  auto io = std::make_unique<asio::io_context>();
  auto destination = std::make_unique<Destination>(*io);
  Destination& dest = *destination;
  auto tls = Await(*io, DialTls(relay.port()));
  auto [conn, err] = Await(*io, H2ClientConn::New(std::move(tls), http2::TransportSettings{}));
  ASSERT_FALSE(err) << err.Text();

  TunnelRequest req;
  req.authority = dest.authority();
  req.headers = {{"proxy-authorization", std::string("PrivacyToken token=") + kToken}};
  req.body = std::make_shared<base::Pipe>();
  // Taken before the request is moved into the round trip, so that the test keeps a way to write
  // to the tunnel.
  auto pipe = req.body;
  auto [resp, rtErr] = Await(*io, conn->RoundTrip(std::move(req)));
  ASSERT_FALSE(rtErr) << rtErr.Text();

  // From here on the relay takes no more bytes, so the large write cannot drain and the second
  // request gets no answer.
  relay.setStopReading(true);
  bool started = false;
  asio::co_spawn(
      *io,
      [body = resp.body, &started]() -> asio::awaitable<void> {
        started = true;
        char buf[64];
        co_await body->Read(asio::buffer(buf));
      },
      asio::detached);
  asio::co_spawn(
      *io,
      [pipe]() -> asio::awaitable<void> {
        // 64 MiB is far more than the relay's 4 MiB stream window, so the write stays blocked.
        std::string big(64 * 1024 * 1024, 'x');
        co_await pipe->Write(asio::buffer(big));
      },
      asio::detached);
  TunnelRequest req2;
  req2.authority = dest.authority();
  req2.body = std::make_shared<base::Pipe>();
  asio::co_spawn(
      *io,
      [conn = conn, r = std::move(req2)]() mutable -> asio::awaitable<void> {
        co_await conn->RoundTrip(std::move(r));
      },
      asio::detached);
  // Lets the three coroutines run until each of them is waiting, as the flag confirms for the
  // reader.
  RunFor(*io, 200ms);
  EXPECT_TRUE(started);
  // Drops the test's own hold on the response and the connection. What still refers to them are
  // the suspended coroutines, which are destroyed along with the loop.
  resp = {};
  conn.reset();
  // Its acceptor belongs to the event loop, so it has to be destroyed while the loop still exists.
  destination.reset();
  io.reset();
}
