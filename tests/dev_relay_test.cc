// The development relay against a minimal nghttp2 test client and a loopback origin: tunnels,
// refusals, the record of what clients sent, the switches, the hostile modes, and plain-http
// requests forwarded to an HTTP origin.
#include "dev_relay/relay.h"
#include "support/h2_test_client.h"
#include "support/http_origin.h"
#include "support/process.h"
#include "support/tls_certs.h"

#include <gtest/gtest.h>
#include <boost/asio.hpp>

#include <atomic>
#include <chrono>
#include <thread>

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using devrelay::DevRelay;
using devrelay::HostileMode;
using devrelay::RelayOptions;
using devrelay::ResetMode;
using h2test::ClientOptions;
using h2test::H2TestClient;
using namespace std::chrono_literals;

// kAuth spells this token out again, so the two must change together; otherwise the tunnels that
// expect 200 are answered with 407.
constexpr char kToken[] = "secret-token";
constexpr char kAuth[] = "PrivacyToken token=secret-token";

// The i / 251 term shifts the sequence by one every 251 bytes. Without it the bytes would repeat
// every 256: byte 0 and byte 256 would both be 0 for seed 0, but with it byte 256 is 1. Data lost
// or moved by a round buffer size therefore shows up in a comparison. The seed shifts the whole
// sequence, by 13 a step, to tell streams apart.
std::string Pattern(size_t n, unsigned seed = 0) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 7 + seed * 13 + i / 251) & 0xff);
  return s;
}

// A loopback TCP origin on its own thread.
enum class OriginMode {
  kEcho,            // sends back what it reads; shuts its side at end of input
  kSink,            // reads and counts until end of input
  kSource,          // sends sourceBytes of Pattern() and closes
  kResetAfterRead,  // reads once, then closes with RST
  kHalfClose,       // shuts its sending side at once, then reads and counts
};

// Runs its accept loop and its connections as coroutines on one thread, while the test reads the
// counters from another. The mode is fixed at construction and applies to each accepted
// connection.
class Origin {
 public:
  // Port 0 lets the system pick a free port. The acceptor is already listening when the
  // constructor returns, so port() is valid at once and a connection made before the first accept
  // just waits in the backlog. The thread starts in the body, after the atomics declared below it
  // are initialised, and after Accept() is queued, because run() would return at once with no
  // work.
  explicit Origin(OriginMode mode, size_t sourceBytes = 0)
      : mode_(mode),
        source_(Pattern(sourceBytes)),
        acceptor_(io_, {asio::ip::address_v4::loopback(), 0}) {
    asio::co_spawn(io_, Accept(), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  // A pending accept would keep run() going for good, so the context is stopped first. The join
  // must come before the members are destroyed, because the coroutines use them.
  ~Origin() {
    io_.stop();
    thread_.join();
  }
  uint16_t port() const { return acceptor_.local_endpoint().port(); }
  std::string authority() const { return "127.0.0.1:" + std::to_string(port()); }
  int accepted() const { return accepted_; }
  int inputEnded() const { return inputEnded_; }
  uint64_t received() const { return received_; }

 private:
  asio::awaitable<void> Accept() {
    for (;;) {
      auto [ec, s] = co_await acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      ++accepted_;
      // Each connection gets its own coroutine, so one tunnel waiting for data does not hold up
      // the others or the next accept.
      asio::co_spawn(io_, Serve(std::move(s)), asio::detached);
    }
  }
  asio::awaitable<void> Serve(tcp::socket s) {
    std::vector<char> buf(64 * 1024);
    // Ends the sending side before the first read and then falls through to the loop below, so the
    // relay sees the destination's end while its own bytes are still being taken.
    if (mode_ == OriginMode::kHalfClose) s.shutdown(tcp::socket::shutdown_send);
    // This mode reads nothing, so neither received_ nor inputEnded_ moves for it. The write stays
    // suspended for as long as the relay does not read, which the flow-control test relies on.
    if (mode_ == OriginMode::kSource) {
      co_await asio::async_write(s, asio::buffer(source_), asio::as_tuple(asio::use_awaitable));
      s.close();
      co_return;
    }
    for (;;) {
      auto [ec, n] =
          co_await s.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
      // A reset counts as an end of input just as a clean end does, so inputEnded() says that the
      // relay let go of the connection, not how. The shutdown takes ec so that a socket already
      // gone gives an error value instead of an exception.
      if (ec) {
        ++inputEnded_;
        if (mode_ == OriginMode::kEcho) s.shutdown(tcp::socket::shutdown_send, ec);
        co_return;
      }
      received_ += n;
      if (mode_ == OriginMode::kResetAfterRead) {
        // Linger with a time of zero makes close() send RST instead of FIN, so the relay sees a
        // failed connection rather than an orderly end.
        s.set_option(asio::socket_base::linger(true, 0));
        s.close();
        co_return;
      }
      if (mode_ == OriginMode::kEcho) {
        // The piece is written back in full before the next read, so an echo that nobody takes
        // also stops the origin from reading.
        auto [wec, wn] = co_await asio::async_write(s, asio::buffer(buf.data(), n),
                                                    asio::as_tuple(asio::use_awaitable));
        if (wec) co_return;
      }
    }
  }

  OriginMode mode_;
  const std::string source_;  // what kSource sends
  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::thread thread_;
  // Written on the origin's thread and read on the test's, hence atomic.
  std::atomic<int> accepted_{0}, inputEnded_{0};
  std::atomic<uint64_t> received_{0};
};

// Made once and shared by the tests in this process, so that they do not each pay for generating a
// key.
const testcerts::Cert& RelayCert() {
  static const testcerts::Cert cert = testcerts::MakeSelfSigned({"localhost", "127.0.0.1"});
  return cert;
}

// The common starting point: a valid certificate and token, with everything else left at the
// relay's defaults. Tests change the one or two fields they are about.
RelayOptions Options() {
  RelayOptions o;
  o.certPem = RelayCert().certPem;
  o.keyPem = RelayCert().keyPem;
  o.token = kToken;
  return o;
}

// Polls |pred| (state kept by the relay's thread) until it holds or |timeout| passes.
bool Eventually(const std::function<bool()>& pred, std::chrono::milliseconds timeout = 5s) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!pred()) {
    // The predicate is asked once more after the deadline, so a state that came true during the
    // last sleep still counts. The loop only sleeps and does not run the test client; a caller
    // that has frames to send runs the client first.
    if (std::chrono::steady_clock::now() >= deadline) return pred();
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// A failed dial is recorded as a test failure but does not stop the test, and the result is then
// null. Callers check the pointer with ASSERT_TRUE before they use it.
std::unique_ptr<H2TestClient> Dial(const DevRelay& relay, const ClientOptions& opts = {}) {
  std::string err;
  auto c = H2TestClient::Dial(relay.port(), opts, &err);
  EXPECT_TRUE(c) << err;
  return c;
}

// One origin, one relay and one test client connected to it (torn down in reverse order).
struct Rig {
  // The source size comes last because it matters only to kSource; such tests have to spell out
  // the options before it.
  explicit Rig(OriginMode mode, RelayOptions opts = Options(), const ClientOptions& client = {},
               size_t sourceBytes = 0)
      : origin(mode, sourceBytes), relay(std::move(opts)), c(Dial(relay, client)) {}
  // The order of these members matters twice: c is dialled with the port of a relay that must
  // already exist, and the tests unpack a Rig by position as origin, relay, c.
  Origin origin;
  DevRelay relay;
  std::unique_ptr<H2TestClient> c;
};

// Opens a tunnel and waits for its answer.
int32_t OpenTunnel(H2TestClient& c, const std::string& authority, const std::string& auth = kAuth) {
  // Returns on any answer, a refusal included, and also when the stream closes without one; the
  // status is then 0. Callers that need an open tunnel check for 200 themselves.
  int32_t id = c.OpenConnect(authority, auth);
  EXPECT_GT(id, 0);
  EXPECT_TRUE(c.RunUntil([&] { return c.stream(id).status != 0 || c.stream(id).closed; }));
  return id;
}

// The low bytes of v, most significant first, as HTTP/2 writes its integers: Be(18, 3) is 00 00 12
// in hex. Higher bits that do not fit are dropped.
std::string Be(uint64_t v, int bytes) {
  std::string s;
  for (int i = bytes - 1; i >= 0; --i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
  return s;
}

// The nine bytes ahead of every HTTP/2 frame: three of length, one of type, one of flags, four of
// stream identifier. The length covers the payload alone, so a SETTINGS frame with three entries
// has 18 here.
std::string FrameHeader(uint32_t len, uint8_t type, uint8_t flags, uint32_t stream) {
  return Be(len, 3) + Be(type, 1) + Be(flags, 1) + Be(stream, 4);
}

TEST(DevRelayTunnel, BytesBothWaysAndTheRecord) {
  Rig r(OriginMode::kEcho);
  ASSERT_FALSE(r.relay.error()) << r.relay.error().Text();
  ASSERT_TRUE(r.c);
  auto& [origin, relay, c] = r;
  int32_t id = OpenTunnel(*c, origin.authority());
  EXPECT_EQ(c->stream(id).status, 200);
  EXPECT_FALSE(c->stream(id).ended);

  c->SendData(id, "hello relay");
  ASSERT_TRUE(c->RunUntil([&] { return c->stream(id).body.size() >= 11; }));
  EXPECT_EQ(c->stream(id).body, "hello relay");
  // A second round on the same stream.
  c->SendData(id, "again");
  // The body accumulates over the life of the stream, so the second wait is for 11 + 5 = 16 bytes
  // and not for 5.
  ASSERT_TRUE(c->RunUntil([&] { return c->stream(id).body.size() >= 16; }));
  EXPECT_EQ(c->stream(id).body, "hello relayagain");

  auto streams = relay.streams();
  ASSERT_EQ(streams.size(), 1u);
  EXPECT_EQ(streams[0].streamId, id);
  EXPECT_EQ(streams[0].status, 200);
  const h2test::Headers want{
      {":method", "CONNECT"}, {":authority", origin.authority()}, {"proxy-authorization", kAuth}};
  EXPECT_EQ(streams[0].headers, want);
  // The relay updates its record on its own thread, so the count is polled with a fresh snapshot
  // each time. The echo origin can return only what it was sent, so 16 bytes back mean that 16
  // went out.
  ASSERT_TRUE(Eventually([&] { return relay.streams()[0].bytesFromDestination == 16; }));
  EXPECT_EQ(relay.streams()[0].bytesToDestination, 16u);
}

TEST(DevRelayTunnel, LargeTransfersBeyondTheWindowsInBothDirections) {
  Rig r(OriginMode::kEcho);
  ASSERT_TRUE(r.c);
  auto& [origin, relay, c] = r;
  int32_t id = OpenTunnel(*c, origin.authority());
  ASSERT_EQ(c->stream(id).status, 200);
  // Twice the relay's 4 MiB stream window: only flows if the relay credits bytes back.
  const std::string data = Pattern(9 * 1024 * 1024 + 17);
  c->SendData(id, data);
  ASSERT_TRUE(c->RunUntil([&] { return c->stream(id).body.size() >= data.size(); }, 60s))
      << c->stream(id).body.size();
  // EXPECT_TRUE on the comparison rather than EXPECT_EQ, which would print both nine-megabyte
  // strings on a mismatch.
  EXPECT_TRUE(c->stream(id).body == data);
}

TEST(DevRelayTunnel, ManyConcurrentStreamsOnOneConnection) {
  Rig r(OriginMode::kEcho);
  ASSERT_TRUE(r.c);
  auto& [origin, relay, c] = r;
  std::vector<int32_t> ids;
  // All requests are submitted before any answer is awaited, and data is queued on each straight
  // after, so the streams really overlap.
  for (int i = 0; i < 20; ++i) ids.push_back(c->OpenConnect(origin.authority(), kAuth));
  // A seed of its own for each stream makes bytes delivered to the wrong stream visible: stream 0
  // starts with byte 0, stream 1 with 13, stream 2 with 26.
  for (size_t i = 0; i < ids.size(); ++i) c->SendData(ids[i], Pattern(50000, unsigned(i)));
  ASSERT_TRUE(c->RunUntil([&] {
    for (int32_t id : ids) {
      if (c->stream(id).body.size() < 50000) return false;
    }
    return true;
  }));
  for (size_t i = 0; i < ids.size(); ++i) {
    EXPECT_EQ(c->stream(ids[i]).status, 200);
    EXPECT_TRUE(c->stream(ids[i]).body == Pattern(50000, unsigned(i))) << "stream " << ids[i];
  }
}

TEST(DevRelayTunnel, DestinationEndingItsSideEndsTheStream) {
  Rig r(OriginMode::kSource, Options(), {}, 100000);
  ASSERT_TRUE(r.c);
  auto& [origin, relay, c] = r;
  int32_t id = OpenTunnel(*c, origin.authority());
  // Waits for END_STREAM without having sent a byte, so the end can come only from the
  // destination's close. The reset check below tells this orderly end from a torn one.
  ASSERT_TRUE(c->RunUntil([&] { return c->stream(id).ended; }));
  EXPECT_EQ(c->stream(id).status, 200);
  EXPECT_FALSE(c->stream(id).reset);
  EXPECT_TRUE(c->stream(id).body == Pattern(100000));
}

TEST(DevRelayTunnel, DestinationFailureResetsTheStream) {
  Rig r(OriginMode::kResetAfterRead);
  ASSERT_TRUE(r.c);
  auto& [origin, relay, c] = r;
  int32_t id = OpenTunnel(*c, origin.authority());
  // The origin resets only after its first read, so a byte has to be sent to set it off.
  c->SendData(id, "x");
  ASSERT_TRUE(c->RunUntil([&] { return c->stream(id).reset; }));
  // CONNECT_ERROR is the code HTTP/2 provides for a tunnel whose TCP connection failed.
  EXPECT_EQ(c->stream(id).resetCode, uint32_t{NGHTTP2_CONNECT_ERROR});
}

TEST(DevRelayTunnel, ClientResetClosesTheDestination) {
  Rig r(OriginMode::kEcho);
  ASSERT_TRUE(r.c);
  auto& [origin, relay, c] = r;
  int32_t id = OpenTunnel(*c, origin.authority());
  // The 200 can reach the client before the origin's thread has counted the accepted connection,
  // so this is polled; the reset should hit a connection that the origin is already serving.
  ASSERT_TRUE(Eventually([&] { return origin.accepted() == 1; }));
  c->Reset(id, NGHTTP2_CANCEL);
  // Gives the client time to send the reset, since Eventually below does not run it.
  c->RunFor(50ms);
  EXPECT_TRUE(Eventually([&] { return origin.inputEnded() == 1; }));
  auto streams = relay.streams();
  ASSERT_EQ(streams.size(), 1u);
  EXPECT_TRUE(streams[0].clientReset);
  EXPECT_EQ(streams[0].clientResetCode, uint32_t{NGHTTP2_CANCEL});
}

TEST(DevRelayTunnel, ClientEndStreamShutsTheDestinationsInput) {
  Rig r(OriginMode::kEcho);
  ASSERT_TRUE(r.c);
  auto& [origin, relay, c] = r;
  int32_t id = OpenTunnel(*c, origin.authority());
  c->SendData(id, "last words", /*endStream=*/true);
  // The echo origin answers, sees end of input, shuts its side: the stream ends both ways.
  ASSERT_TRUE(c->RunUntil([&] { return c->stream(id).closed; }));
  EXPECT_EQ(c->stream(id).body, "last words");
  EXPECT_TRUE(c->stream(id).ended);
  // Read without polling: the origin counts the end of input before it shuts its own side, and the
  // stream closes only after that shutdown has come back through the relay.
  EXPECT_EQ(origin.inputEnded(), 1);
}

TEST(DevRelayTunnel, ClientBytesAfterTheDestinationEndedStillArrive) {
  Rig r(OriginMode::kHalfClose);
  ASSERT_TRUE(r.c);
  auto& [origin, relay, c] = r;
  int32_t id = OpenTunnel(*c, origin.authority());
  ASSERT_TRUE(c->RunUntil([&] { return c->stream(id).ended; }));
  // The relay's side has ended; the client's last bytes and END_STREAM close the stream,
  // and every byte still reaches the destination.
  const size_t size = 3 * 1024 * 1024;
  c->SendData(id, std::string(size, 'z'), /*endStream=*/true);
  ASSERT_TRUE(c->RunUntil([&] { return c->stream(id).closed; }, 30s));
  EXPECT_FALSE(c->stream(id).reset);
  // The stream can close while the origin is still reading what the relay passed on, so the test
  // waits for the origin's end of input. By then received() is final, because each read is added
  // before the next one starts.
  EXPECT_TRUE(c->RunUntil([&] { return origin.inputEnded() == 1; }));
  EXPECT_EQ(origin.received(), size);
}

// Refusals: each is answered with a status and END_STREAM, and opens no destination.
struct RefusalCase {
  const char* name;
  h2test::Headers headers;  // ":authority" value "ORIGIN" is replaced by the origin's
  int status;
};

class DevRelayRefusal : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(DevRelayRefusal, AnsweredAndEnded) {
  Rig r(OriginMode::kEcho);
  ASSERT_TRUE(r.c);
  auto& [origin, relay, c] = r;
  h2test::Headers h = GetParam().headers;
  // The origin's port is known only at run time, after the table was built, so the rows carry a
  // placeholder that is filled in here.
  for (auto& [name, value] : h) {
    if (value == "ORIGIN") value = origin.authority();
  }
  // The request is left open on the client's side, so the wait below shows that the relay ends its
  // own side without waiting for the client.
  int32_t id = c->Submit(h);
  ASSERT_GT(id, 0);
  ASSERT_TRUE(c->RunUntil([&] { return c->stream(id).ended; }));
  EXPECT_EQ(c->stream(id).status, GetParam().status);
  EXPECT_EQ(origin.accepted(), 0);
  ASSERT_EQ(relay.streams().size(), 1u);
  // A refused request is recorded just as an accepted one is, with the status it was given.
  EXPECT_EQ(relay.streams()[0].status, GetParam().status);
}

// The rows from NotConnect on carry the right token, so that their status comes from the method,
// the authority or the dial and not from the token check. The two 502 rows need destinations that
// cannot be reached: port 1 on loopback, where normally nothing listens, and a name under
// .invalid, a domain reserved never to resolve.
INSTANTIATE_TEST_SUITE_P(
    Cases, DevRelayRefusal,
    ::testing::Values(
        RefusalCase{"WrongToken",
                    {{":method", "CONNECT"},
                     {":authority", "ORIGIN"},
                     {"proxy-authorization", "PrivacyToken token=wrong"}},
                    407},
        RefusalCase{"NoToken", {{":method", "CONNECT"}, {":authority", "ORIGIN"}}, 407},
        RefusalCase{"OtherScheme",
                    {{":method", "CONNECT"},
                     {":authority", "ORIGIN"},
                     {"proxy-authorization", "Basic secret-token"}},
                    407},
        RefusalCase{"NotConnect",
                    {{":method", "GET"},
                     {":scheme", "https"},
                     {":authority", "ORIGIN"},
                     {":path", "/"},
                     {"proxy-authorization", kAuth}},
                    405},
        RefusalCase{"PlainHttpWithoutForwarding",
                    {{":method", "GET"},
                     {":scheme", "http"},
                     {":authority", "ORIGIN"},
                     {":path", "/"},
                     {"proxy-authorization", kAuth}},
                    405},
        RefusalCase{
            "NoPort",
            {{":method", "CONNECT"}, {":authority", "127.0.0.1"}, {"proxy-authorization", kAuth}},
            400},
        RefusalCase{
            "ClosedPort",
            {{":method", "CONNECT"}, {":authority", "127.0.0.1:1"}, {"proxy-authorization", kAuth}},
            502},
        RefusalCase{"UnknownHost",
                    {{":method", "CONNECT"},
                     {":authority", "no-such-host.invalid:443"},
                     {"proxy-authorization", kAuth}},
                    502}),
    [](const auto& info) { return std::string(info.param.name); });

// With forwarding on, plain-http requests go on to the origin in origin form with Host, over one
// origin connection kept from request to request, and the origin's answer comes back whole;
// a body the client streams reaches the origin.
TEST(DevRelayForward, PlainHttpRequestsReachTheOriginOverOneConnection) {
  using testsupport::HttpOrigin;
  // The answer repeats the request target, so each body shows which request it belongs to.
  HttpOrigin origin(
      [](const HttpOrigin::Seen& seen) { return HttpOrigin::Ok("at " + seen.target); });
  RelayOptions o = Options();
  o.forwardHttp = true;
  DevRelay relay(o);
  auto c = Dial(relay);
  ASSERT_TRUE(c);
  // Carries one header meant for the origin (accept) and one meant for the relay
  // (proxy-authorization); the checks at the end tell whether each went where it should.
  auto request = [&](const std::string& method, const std::string& path) {
    return h2test::Headers{{":method", method},
                           {":scheme", "http"},
                           {":authority", origin.address()},
                           {":path", path},
                           {"proxy-authorization", kAuth},
                           {"accept", "*/*"}};
  };
  // Each request is finished before the next is submitted. Overlapping requests could call for
  // more than one HTTP/1.1 connection to the origin, and the count of one below would no longer
  // hold.
  const int32_t first = c->Submit(request("GET", "/a?b=1"), true);
  ASSERT_TRUE(c->RunUntil([&] { return c->stream(first).ended; }));
  const int32_t second = c->Submit(request("GET", "/second"), true);
  ASSERT_TRUE(c->RunUntil([&] { return c->stream(second).ended; }));
  // Submitted without the end flag, because the body follows as DATA and carries the end of the
  // stream itself.
  const int32_t post = c->Submit(request("POST", "/up"));
  c->SendData(post, "payload", true);
  ASSERT_TRUE(c->RunUntil([&] { return c->stream(post).ended; }));

  EXPECT_EQ(c->stream(first).status, 200);
  EXPECT_EQ(c->stream(first).body, "at /a?b=1");
  const h2test::Headers& h = c->stream(first).headers;
  // Nine is the length of "at /a?b=1", three bytes plus the six of the target, so the origin's own
  // header came through along with its body.
  EXPECT_NE(
      std::find(h.begin(), h.end(), std::pair<std::string, std::string>("content-length", "9")),
      h.end());
  EXPECT_EQ(c->stream(second).body, "at /second");
  EXPECT_EQ(c->stream(post).body, "at /up");

  auto seen = origin.Requests();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(origin.Connections(), 1u);
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(seen[0].target, "/a?b=1");
  EXPECT_EQ(seen[0].host, origin.address());
  EXPECT_EQ(base::HeaderGet(seen[0].header, "Accept"), "*/*");
  // The token is between the client and the relay, so the origin must not see it.
  EXPECT_EQ(base::HeaderGet(seen[0].header, "Proxy-Authorization"), "");
  EXPECT_EQ(seen[2].method, "POST");
  EXPECT_EQ(seen[2].body, "payload");
}

TEST(DevRelayRecord, ConnectionStartByteForByte) {
  ClientOptions o;
  o.settings = {{NGHTTP2_SETTINGS_ENABLE_PUSH, 0},
                {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, 4194304},
                {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, 10485760}};
  o.connectionWindowIncrement = 1073741824;
  // Makes the identifier predictable and different from the usual first one; the checks on
  // recorded frames below expect 3.
  o.firstStreamId = 3;
  Rig r(OriginMode::kEcho, Options(), o);
  ASSERT_TRUE(r.c);
  auto& [origin, relay, c] = r;
  int32_t id = OpenTunnel(*c, origin.authority());
  EXPECT_EQ(id, 3);

  // Built by hand rather than by the client library, so both sides of the comparison are
  // independent. The preface is 24 bytes, the SETTINGS frame 9 + 3 * 6 = 27 and the WINDOW_UPDATE
  // frame 9 + 4 = 13, 64 in all. The settings have to appear in the order in which they were given
  // to the client.
  const std::string start = std::string("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n") +
                            FrameHeader(18, 0x4, 0, 0) + Be(0x2, 2) + Be(0, 4) + Be(0x4, 2) +
                            Be(4194304, 4) + Be(0x6, 2) + Be(10485760, 4) +
                            FrameHeader(4, 0x8, 0, 0) + Be(1073741824, 4);
  auto conns = relay.connections();
  ASSERT_EQ(conns.size(), 1u);
  // At least, not exactly: the record may already hold the frames that follow the connection's
  // start.
  ASSERT_GE(conns[0].firstBytes.size(), start.size());
  EXPECT_EQ(conns[0].firstBytes.substr(0, start.size()), start);

  auto frames = relay.frames();
  ASSERT_GE(frames.size(), 3u);
  EXPECT_EQ(frames[0].type, devrelay::kSettings);
  const std::vector<std::pair<uint16_t, uint32_t>> settings{
      {0x2, 0}, {0x4, 4194304}, {0x6, 10485760}};
  EXPECT_EQ(frames[0].settings, settings);
  EXPECT_EQ(frames[1].type, devrelay::kWindowUpdate);
  EXPECT_EQ(frames[1].windowIncrement, 1073741824u);
  // Then the client's ACK of the relay's SETTINGS and the request's HEADERS, in some order.
  bool sawHeaders = false;
  for (const auto& f : frames) {
    if (f.type != devrelay::kHeaders) continue;
    sawHeaders = true;
    EXPECT_EQ(f.streamId, 3);
    // END_HEADERS alone, so END_STREAM is absent: a CONNECT request has to leave its stream open
    // for the tunnel's data.
    EXPECT_EQ(f.flags, NGHTTP2_FLAG_END_HEADERS);
  }
  EXPECT_TRUE(sawHeaders);

  // The client's reset shows as a frame with its code.
  c->Reset(id, NGHTTP2_CANCEL);
  c->RunFor(20ms);
  // The reset has to cross the connection and be handled on the relay's thread before it shows in
  // the record.
  ASSERT_TRUE(Eventually([&] {
    for (const auto& f : relay.frames()) {
      if (f.type == devrelay::kRstStream) return true;
    }
    return false;
  }));
  for (const auto& f : relay.frames()) {
    if (f.type == devrelay::kRstStream) {
      EXPECT_EQ(f.streamId, 3);
      EXPECT_EQ(f.errorCode, uint32_t{NGHTTP2_CANCEL});
    }
  }
}

TEST(DevRelayRecord, DataFramesAreCountedNotKept) {
  Rig r(OriginMode::kSink);
  ASSERT_TRUE(r.c);
  auto& [origin, relay, c] = r;
  int32_t id = OpenTunnel(*c, origin.authority());
  c->SendData(id, std::string(40000, 'd'));
  // The sink sends nothing back, so the origin's own count is what tells that the data has gone
  // through.
  ASSERT_TRUE(c->RunUntil([&] { return origin.received() == 40000; }));
  uint32_t total = 0;
  for (const auto& f : relay.frames()) {
    if (f.type != devrelay::kData) continue;
    EXPECT_EQ(f.streamId, id);
    // The record keeps a DATA frame's length but not its bytes. With at most 16384 bytes a frame,
    // the 40000 take three or more frames, whose lengths must add up to the total.
    EXPECT_TRUE(f.payload.empty());
    EXPECT_LE(f.length, 16384u);
    EXPECT_EQ(f.flags & NGHTTP2_FLAG_END_STREAM, 0);
    total += f.length;
  }
  EXPECT_EQ(total, 40000u);
}

// ALPN and SNI: offered lists are recorded; "h2" is chosen when offered; a client that
// offers none (or no "h2") still speaks HTTP/2 by prior knowledge.
struct AlpnCase {
  // An empty selected means that no protocol was agreed on, and an empty sni is expected to be
  // recorded as empty.
  const char* name;
  std::vector<std::string> offered;
  std::string sni;
  std::string selected;
};

class DevRelayAlpn : public ::testing::TestWithParam<AlpnCase> {};

TEST_P(DevRelayAlpn, AcceptedAndRecorded) {
  ClientOptions o;
  o.alpn = GetParam().offered;
  o.sni = GetParam().sni;
  Rig r(OriginMode::kEcho, Options(), o);
  ASSERT_TRUE(r.c);
  auto& [origin, relay, c] = r;
  EXPECT_EQ(c->alpnSelected(), GetParam().selected);
  // A tunnel is opened in the rows without "h2" too, which shows that the relay speaks HTTP/2
  // whatever the negotiation gave.
  int32_t id = OpenTunnel(*c, origin.authority());
  EXPECT_EQ(c->stream(id).status, 200);
  auto conns = relay.connections();
  ASSERT_EQ(conns.size(), 1u);
  EXPECT_TRUE(conns[0].handshakeDone);
  EXPECT_EQ(conns[0].alpnOffered, GetParam().offered);
  EXPECT_EQ(conns[0].alpnSelected, GetParam().selected);
  EXPECT_EQ(conns[0].sni, GetParam().sni);
}

INSTANTIATE_TEST_SUITE_P(Cases, DevRelayAlpn,
                         ::testing::Values(AlpnCase{"None", {}, "", ""},
                                           AlpnCase{"H2", {"h2"}, "localhost", "h2"},
                                           AlpnCase{"H2Second", {"http/1.1", "h2"}, "", "h2"},
                                           AlpnCase{"NoH2", {"http/1.1"}, "relay.test", ""}),
                         [](const auto& info) { return std::string(info.param.name); });

// The relay chooses AES-128-GCM though a client with OpenSSL's defaults offers AES-256-GCM
// first, so that every proxy measured against it encrypts alike.
TEST(DevRelayTls, CipherByTheRelaysOrder) {
  Rig r(OriginMode::kEcho, Options(), ClientOptions{});
  ASSERT_TRUE(r.c);
  // This is the name of a TLS 1.3 suite, so the check also fails if an older protocol version is
  // negotiated.
  EXPECT_EQ(r.c->cipherSelected(), "TLS_AES_128_GCM_SHA256");
}

// The relay's own SETTINGS.
struct SettingsCase {
  const char* name;
  uint32_t maxStreams;
  // Compared as a list, so the order in which the relay writes its settings counts as well as the
  // values.
  std::vector<std::pair<uint16_t, uint32_t>> want;
};

class DevRelaySettings : public ::testing::TestWithParam<SettingsCase> {};

TEST_P(DevRelaySettings, Announced) {
  RelayOptions o = Options();
  o.maxConcurrentStreams = GetParam().maxStreams;
  DevRelay relay(o);
  auto c = Dial(relay);
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->RunUntil([&] { return c->settingsReceived(); }));
  EXPECT_EQ(c->peerSettings(), GetParam().want);
}

// A limit of 0 given in the options leaves entry 0x3 out of the SETTINGS altogether. That differs
// from setMaxConcurrentStreams(0) at run time, which announces a limit of 0, as a later test
// checks.
INSTANTIATE_TEST_SUITE_P(
    Cases, DevRelaySettings,
    ::testing::Values(SettingsCase{"Default", 100, {{0x3, 100}, {0x4, 4194304}}},
                      SettingsCase{"Two", 2, {{0x3, 2}, {0x4, 4194304}}},
                      SettingsCase{"Omitted", 0, {{0x4, 4194304}}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(DevRelaySwitches, MaxConcurrentStreamsIsEnforced) {
  RelayOptions o = Options();
  o.maxConcurrentStreams = 1;
  Rig r(OriginMode::kEcho, o);
  ASSERT_TRUE(r.c);
  auto& [origin, relay, c] = r;
  // The limit has to be known to the client before it opens streams; until the SETTINGS arrive,
  // its library cannot hold a stream back for this relay's limit.
  ASSERT_TRUE(c->RunUntil([&] { return c->settingsReceived(); }));
  int32_t first = OpenTunnel(*c, origin.authority());
  EXPECT_EQ(c->stream(first).status, 200);
  // The test client's nghttp2 queues a stream over the limit; it opens once the first closes.
  int32_t second = c->OpenConnect(origin.authority(), kAuth);
  c->RunFor(200ms);
  EXPECT_EQ(c->stream(second).status, 0);
  // Closing the first stream frees the one slot, and the queued request goes out without being
  // submitted again.
  c->Reset(first, NGHTTP2_CANCEL);
  ASSERT_TRUE(c->RunUntil([&] { return c->stream(second).status != 0; }));
  EXPECT_EQ(c->stream(second).status, 200);
}

TEST(DevRelaySwitches, FixedStatusWithBody) {
  RelayOptions o = Options();
  o.fixedStatus = 403;
  o.fixedBody = "denied by test";
  Rig r(OriginMode::kEcho, o);
  ASSERT_TRUE(r.c);
  auto& [origin, relay, c] = r;
  int32_t id = OpenTunnel(*c, origin.authority());
  ASSERT_TRUE(c->RunUntil([&] { return c->stream(id).ended; }));
  EXPECT_EQ(c->stream(id).status, 403);
  EXPECT_EQ(c->stream(id).body, "denied by test");
  // The fixed answer replaces the tunnel, so the destination is not contacted even though the
  // request was valid.
  EXPECT_EQ(origin.accepted(), 0);
  // The token is still checked first.
  int32_t bad = OpenTunnel(*c, origin.authority(), "PrivacyToken token=nope");
  EXPECT_EQ(c->stream(bad).status, 407);
}

TEST(DevRelaySwitches, GoawayAfterStreams) {
  RelayOptions o = Options();
  o.goawayAfterStreams = 2;
  Rig r(OriginMode::kEcho, o);
  ASSERT_TRUE(r.c);
  auto& [origin, relay, c] = r;
  int32_t a = OpenTunnel(*c, origin.authority());
  // One stream is below the threshold of 2, so the GOAWAY must not have come yet.
  ASSERT_FALSE(c->goawayReceived());
  int32_t b = OpenTunnel(*c, origin.authority());
  ASSERT_TRUE(c->RunUntil([&] { return c->goawayReceived(); }));
  // The last identifier named is that of the second tunnel, so both tunnels fall under those the
  // relay still promises to serve.
  EXPECT_EQ(c->goawayLastStreamId(), b);
  // Streams up to the last one named keep working.
  c->SendData(a, "a");
  c->SendData(b, "b");
  ASSERT_TRUE(c->RunUntil([&] { return c->stream(a).body == "a" && c->stream(b).body == "b"; }));
  // Once they are done, the relay ends the connection.
  c->Reset(a, NGHTTP2_CANCEL);
  c->Reset(b, NGHTTP2_CANCEL);
  EXPECT_TRUE(c->RunUntil([&] { return c->connectionEnded(); }));
}

// A status of 0 means that the reset came before any answer; 200 means that the tunnel was
// answered first and reset afterwards.
struct ResetCase {
  const char* name;
  ResetMode mode;
  uint32_t code;
  int status;  // status seen before the reset
};

class DevRelayReset : public ::testing::TestWithParam<ResetCase> {};

TEST_P(DevRelayReset, StreamsAreReset) {
  RelayOptions o = Options();
  o.resetStreams = GetParam().mode;
  o.resetCode = GetParam().code;
  Rig r(OriginMode::kEcho, o);
  ASSERT_TRUE(r.c);
  auto& [origin, relay, c] = r;
  // Not opened with OpenTunnel, which would return as soon as an answer came; these cases wait for
  // the reset itself.
  int32_t id = c->OpenConnect(origin.authority(), kAuth);
  ASSERT_TRUE(c->RunUntil([&] { return c->stream(id).reset; }));
  EXPECT_EQ(c->stream(id).resetCode, GetParam().code);
  EXPECT_EQ(c->stream(id).status, GetParam().status);
  // The connection itself stays usable.
  EXPECT_FALSE(c->connectionEnded());
  // A second stream on the same connection is reset as well, so the mode applies to each stream
  // and not just to the first.
  int32_t next = c->OpenConnect(origin.authority(), kAuth);
  EXPECT_TRUE(c->RunUntil([&] { return c->stream(next).reset; }));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DevRelayReset,
    ::testing::Values(ResetCase{"InsteadOfAnswer", ResetMode::kInsteadOfAnswer, 0x2, 0},
                      ResetCase{"AfterAnswer", ResetMode::kAfterAnswer, 0x8, 200},
                      ResetCase{"ProtocolError", ResetMode::kAfterAnswer, 0x1, 200}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(DevRelaySwitches, StopReadingStallsTheClientUntilResumed) {
  Rig r(OriginMode::kSink);
  ASSERT_TRUE(r.c);
  auto& [origin, relay, c] = r;
  std::vector<int32_t> ids;
  // The tunnels are opened before reading stops, because a relay that does not read cannot answer
  // a request.
  for (int i = 0; i < 6; ++i) ids.push_back(OpenTunnel(*c, origin.authority()));
  relay.setStopReading(true);
  // 24 MiB: more than the socket buffers hold, within the relay's windows.
  const size_t per = 4 * 1024 * 1024;
  for (int32_t id : ids) c->SendData(id, std::string(per, 's'));
  c->RunFor(1500ms);
  // The first sample shows that part of the data is stuck; the second, 300 ms later, shows that
  // the count has stopped and was not merely slow.
  uint64_t seen = relay.connections()[0].bytesReceived;
  EXPECT_LT(seen, per * ids.size());
  c->RunFor(300ms);
  EXPECT_LT(relay.connections()[0].bytesReceived, seen + 64 * 1024);  // at most a read more

  relay.setStopReading(false);
  // Nothing may be lost through the stall: the origin must end up with all 6 * 4 MiB.
  EXPECT_TRUE(c->RunUntil([&] { return origin.received() == per * ids.size(); }, 60s))
      << origin.received();
}

TEST(DevRelayFlowControl, DestinationIsReadOnlyWithinTheClientsWindow) {
  ClientOptions o;
  o.holdWindow = true;  // 65,535-byte windows never credited back
  Rig r(OriginMode::kSource, Options(), o, 16 * 1024 * 1024);
  ASSERT_TRUE(r.c);
  auto& [origin, relay, c] = r;
  int32_t id = OpenTunnel(*c, origin.authority());
  ASSERT_EQ(c->stream(id).status, 200);
  // The client holds on to its credit, so exactly one default window of 65,535 bytes can arrive
  // out of the 16 MiB on offer.
  ASSERT_TRUE(c->RunUntil([&] { return c->bytesHeld() >= 65535u; }))
      << "relay read " << relay.streams()[0].bytesFromDestination << ", client: " << c->endReason()
      << ", relay: " << relay.connections()[0].closeReason;
  // Time for a surplus byte to turn up, if the relay were to ignore the window.
  c->RunFor(500ms);
  EXPECT_EQ(c->bytesHeld(), 65535u);
  // What the relay took from the destination: the window plus at most one read buffer.
  auto streams = relay.streams();
  ASSERT_EQ(streams.size(), 1u);
  // 65,535 + 65,536 = 131,071 bytes at most. A relay that read ahead without regard to the client
  // would take far more and have to hold it in memory.
  EXPECT_LE(streams[0].bytesFromDestination, 65535u + 64 * 1024);
}

TEST(DevRelaySwitches, RefuseNewConnectionsAtRuntime) {
  Origin origin(OriginMode::kEcho);
  DevRelay relay(Options());
  auto before = Dial(relay);
  ASSERT_TRUE(before);
  int32_t id = OpenTunnel(*before, origin.authority());

  // Set after the first client is connected, so one test covers both effects: a new dial fails and
  // the open connection carries on.
  relay.setRefuseNewConnections(true);
  std::string err;
  EXPECT_FALSE(H2TestClient::Dial(relay.port(), {}, &err));
  // The connection made before keeps serving.
  before->SendData(id, "still here");
  EXPECT_TRUE(before->RunUntil([&] { return before->stream(id).body == "still here"; }));

  relay.setRefuseNewConnections(false);
  auto after = Dial(relay);
  ASSERT_TRUE(after);
  EXPECT_EQ(after->stream(OpenTunnel(*after, origin.authority())).status, 200);
}

// The hostile act, stream resets and the stall switched while the relay runs: each hits the
// requests that come after it, and earlier streams keep serving.
TEST(DevRelaySwitches, FaultsSwitchedAtRuntimeHitOnlyLaterRequests) {
  Origin origin(OriginMode::kEcho);
  DevRelay relay(Options());
  auto a = Dial(relay);
  ASSERT_TRUE(a);
  // Opened before any fault is switched on and used again at the very end; it stands for the
  // streams that must stay untouched.
  const int32_t early = OpenTunnel(*a, origin.authority());
  ASSERT_EQ(a->stream(early).status, 200);

  relay.setResetStreams(ResetMode::kInsteadOfAnswer, 0x2);
  const int32_t reset = a->OpenConnect(origin.authority(), kAuth);
  ASSERT_TRUE(a->RunUntil([&] { return a->stream(reset).reset; }));
  EXPECT_EQ(a->stream(reset).resetCode, 0x2u);
  relay.setResetStreams(ResetMode::kNone, 0x8);
  // A tunnel on the same connection works again, so the switch back takes effect without a new
  // connection.
  EXPECT_EQ(a->stream(OpenTunnel(*a, origin.authority())).status, 200);

  relay.setStallNewStreams(true);
  auto b = Dial(relay);
  ASSERT_TRUE(b);
  const int32_t stalled = OpenTunnel(*b, origin.authority());
  EXPECT_EQ(b->stream(stalled).status, 200);  // answered, then never read again
  b->SendData(stalled, "into the void");
  b->RunFor(300ms);
  // Lifting the stall is meant for later streams. This one was opened under it and stays stalled,
  // which is why the second send gets no echo either.
  relay.setStallNewStreams(false);
  b->SendData(stalled, "still into the void");
  b->RunFor(300ms);
  EXPECT_EQ(b->stream(stalled).body, "");

  // The act sets in with a request on a connection made after the switch, so a fresh client is
  // used up for it and the first client's connection is spared.
  relay.setHostile(HostileMode::kOversizedFrame);
  auto c = Dial(relay);
  ASSERT_TRUE(c);
  c->OpenConnect(origin.authority(), kAuth);
  EXPECT_TRUE(c->RunUntil([&] { return c->connectionEnded(); }));
  relay.setHostile(HostileMode::kNone);

  // The first connection served through all of it.
  a->SendData(early, "still here");
  EXPECT_TRUE(a->RunUntil([&] { return a->stream(early).body == "still here"; }));
}

TEST(DevRelaySwitches, DelayedSettings) {
  RelayOptions o = Options();
  o.delaySettings = 300ms;
  DevRelay relay(o);
  auto c = Dial(relay);
  ASSERT_TRUE(c);
  auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(c->RunUntil([&] { return c->settingsReceived(); }));
  // The bound is 50 ms below the configured delay because the clock here starts after Dial has
  // returned, when the relay's own delay may already be running.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 250ms);
}

TEST(DevRelaySwitches, DropConnections) {
  Rig r(OriginMode::kEcho);
  ASSERT_TRUE(r.c);
  auto& [origin, relay, c] = r;
  OpenTunnel(*c, origin.authority());
  relay.dropConnections();
  EXPECT_TRUE(c->RunUntil([&] { return c->connectionEnded(); }));
  // Dropping the client's connection must also release the connection that its tunnel held to the
  // destination.
  EXPECT_TRUE(Eventually([&] { return origin.inputEnded() == 1; }));
}

// A relay at capacity (a limit of 0) that raises its limit while running: a stream the client
// queued meanwhile opens once the new SETTINGS arrive; a connection made later gets the new
// limit at once.
TEST(DevRelaySwitches, MaxConcurrentStreamsAnnouncedAtRuntime) {
  Origin origin(OriginMode::kEcho);
  DevRelay relay(Options());
  // Called before the first client connects, so that its very first SETTINGS carry the limit of 0.
  relay.setMaxConcurrentStreams(0);
  auto c = Dial(relay);
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->RunUntil([&] { return c->settingsReceived(); }));
  EXPECT_EQ(c->peerSettings(),
            (std::vector<std::pair<uint16_t, uint32_t>>{{0x3, 0}, {0x4, 4194304}}));
  // The test client's nghttp2 holds the stream back under a limit of 0.
  const int32_t id = c->OpenConnect(origin.authority(), kAuth);
  c->RunFor(300ms);
  EXPECT_EQ(c->stream(id).status, 0);
  // Reaches the open connection as a second SETTINGS frame; the stream queued above opens without
  // another call from the test.
  relay.setMaxConcurrentStreams(100);
  ASSERT_TRUE(c->RunUntil([&] { return c->stream(id).status != 0; }));
  EXPECT_EQ(c->stream(id).status, 200);
  auto later = Dial(relay);
  ASSERT_TRUE(later);
  ASSERT_TRUE(later->RunUntil([&] { return later->settingsReceived(); }));
  EXPECT_EQ(later->peerSettings().front(), (std::pair<uint16_t, uint32_t>{0x3, 100}));
}

// Frozen connections neither read nor answer, and stay open; a connection made afterwards is
// served.
TEST(DevRelaySwitches, FreezeOpenConnections) {
  Origin origin(OriginMode::kEcho);
  DevRelay relay(Options());
  auto frozen = Dial(relay);
  ASSERT_TRUE(frozen);
  const int32_t id = OpenTunnel(*frozen, origin.authority());
  // A full round trip before the freeze proves that the tunnel worked, so the silence afterwards
  // is due to the freeze.
  frozen->SendData(id, "before");
  ASSERT_TRUE(frozen->RunUntil([&] { return frozen->stream(id).body == "before"; }));

  relay.freezeOpenConnections();
  frozen->SendData(id, "after");
  const int32_t next = frozen->OpenConnect(origin.authority(), kAuth);
  frozen->RunFor(500ms);
  EXPECT_EQ(frozen->stream(id).body, "before");
  EXPECT_EQ(frozen->stream(next).status, 0);
  // The difference from a dropped connection: neither side sees an end, so a client can find out
  // only by its own timeout.
  EXPECT_FALSE(frozen->connectionEnded());
  EXPECT_FALSE(relay.connections()[0].closed);

  auto fresh = Dial(relay);
  ASSERT_TRUE(fresh);
  const int32_t ok = OpenTunnel(*fresh, origin.authority());
  fresh->SendData(ok, "fresh");
  EXPECT_TRUE(fresh->RunUntil([&] { return fresh->stream(ok).body == "fresh"; }));
}

// The idle timeout: a connection without a stream for that long is ended, with GOAWAY first
// or by a bare close; an open stream keeps it, and the time counts from that stream's end.
class DevRelayIdle : public ::testing::TestWithParam<bool> {};

// Both ways of ending run through the same steps and differ in whether a GOAWAY is seen before the
// connection ends.
TEST_P(DevRelayIdle, ConnectionWithoutStreamsEnds) {
  const bool goaway = GetParam();
  RelayOptions o = Options();
  o.idleTimeout = 400ms;
  o.idleGoaway = goaway;
  Rig r(OriginMode::kEcho, o);
  ASSERT_TRUE(r.c);
  auto& [origin, relay, c] = r;
  const int32_t id = OpenTunnel(*c, origin.authority());
  // Twice the idle timeout with a tunnel open but no data moving, so it is the open stream and not
  // traffic that keeps the connection.
  c->RunFor(800ms);
  EXPECT_FALSE(c->connectionEnded()) << "ended with a stream open";
  c->Reset(id, NGHTTP2_CANCEL);
  const auto reset = std::chrono::steady_clock::now();
  ASSERT_TRUE(c->RunUntil([&] { return c->connectionEnded(); }));
  // The timeout is 400 ms; the lower bound leaves 100 ms of slack for timers. Had the time counted
  // from the connection's start, it would have run out long ago and the end would come at once.
  EXPECT_GE(std::chrono::steady_clock::now() - reset, 300ms);
  EXPECT_EQ(c->goawayReceived(), goaway);
  EXPECT_TRUE(Eventually([&] { return relay.connections()[0].closed; }));

  // A connection that never opens a stream is ended too.
  auto quiet = Dial(relay);
  ASSERT_TRUE(quiet);
  EXPECT_TRUE(quiet->RunUntil([&] { return quiet->connectionEnded(); }));
  EXPECT_EQ(quiet->goawayReceived(), goaway);
}

INSTANTIATE_TEST_SUITE_P(Cases, DevRelayIdle, ::testing::Bool(), [](const auto& info) {
  return std::string(info.param ? "Goaway" : "Close");
});

TEST(DevRelayRobustness, BadClientEndsOnlyItsOwnConnection) {
  Origin origin(OriginMode::kEcho);
  DevRelay relay(Options());
  auto good = Dial(relay);
  ASSERT_TRUE(good);
  int32_t id = OpenTunnel(*good, origin.authority());

  // The third input starts correctly, with the preface and an empty SETTINGS frame, and fails only
  // at the DATA frame: stream 7 was never opened, and its payload length 5 matches "hello", so the
  // stream's state is the sole error.
  const std::vector<std::string> inputs = {
      "GET / HTTP/1.1\r\nHost: x\r\n\r\n",                                        // not HTTP/2
      std::string("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n") + std::string(64, '\xff'),  // bad frames
      std::string("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n") + FrameHeader(0, 0x4, 0, 0) +
          FrameHeader(5, 0x0, 0, 7) + "hello",  // DATA on an idle stream
  };
  for (const auto& raw : inputs) {
    std::string err;
    auto bad = H2TestClient::Dial(relay.port(), {}, &err);
    ASSERT_TRUE(bad) << err;
    bad->WriteRaw(raw);
    // The raw bytes go out ahead of the test client's own connection start.
    EXPECT_TRUE(bad->RunUntil([&] { return bad->connectionEnded(); }));
  }
  // The client connected beforehand shares the relay with the broken ones, and its tunnel must not
  // notice them.
  good->SendData(id, "unaffected");
  EXPECT_TRUE(good->RunUntil([&] { return good->stream(id).body == "unaffected"; }))
      << good->endReason() << "; relay: " << relay.connections()[0].closeReason;
}

TEST(DevRelayRobustness, TlsGarbageAndSilentClients) {
  RelayOptions o = Options();
  // Shortened so that the silent client is dropped quickly; the rig's own client has finished its
  // handshake by the time the sockets below connect.
  o.handshakeTimeout = 300ms;
  Rig r(OriginMode::kEcho, o);
  ASSERT_TRUE(r.c);
  auto& [origin, relay, c] = r;
  asio::io_context io;
  // Plain text instead of a ClientHello: the handshake fails at once.
  tcp::socket garbage(io);
  garbage.connect({asio::ip::address_v4::loopback(), relay.port()});
  asio::write(garbage, asio::buffer(std::string("hello, not TLS\r\n\r\n")));
  // A client that connects and says nothing is dropped once the handshake time is up.
  tcp::socket silent(io);
  silent.connect({asio::ip::address_v4::loopback(), relay.port()});
  auto start = std::chrono::steady_clock::now();
  char b[64];
  boost::system::error_code ec;
  // Blocks until the relay hangs up. Any byte sent by the relay would leave ec clear and fail the
  // check for end of input.
  silent.read_some(asio::buffer(b), ec);
  EXPECT_EQ(ec, asio::error::eof);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 250ms);

  // The rig's client, the garbage and the silent socket, in the order in which they connected; the
  // indices below rely on that order.
  ASSERT_TRUE(Eventually([&] { return relay.connections().size() == 3; }));
  auto conns = relay.connections();
  EXPECT_EQ(conns[1].closeReason.rfind("handshake: ", 0), 0u) << conns[1].closeReason;
  EXPECT_EQ(conns[2].closeReason, "handshake timed out");
  // The client connected before them is unaffected.
  int32_t id = OpenTunnel(*c, origin.authority());
  EXPECT_EQ(c->stream(id).status, 200);
}

// Hostile modes: each breaks the connection for a conforming client.
struct HostileCase {
  const char* name;
  HostileMode mode;
};

class DevRelayHostile : public ::testing::TestWithParam<HostileCase> {};

TEST_P(DevRelayHostile, ClientConnectionFails) {
  RelayOptions o = Options();
  o.hostile = GetParam().mode;
  Rig r(OriginMode::kEcho, o);
  // Dialling succeeds in each of these modes, so the damage has to show afterwards, once the
  // client runs.
  ASSERT_TRUE(r.c);
  auto& [origin, relay, c] = r;
  int32_t id = c->OpenConnect(origin.authority(), kAuth);
  EXPECT_TRUE(c->RunUntil([&] { return c->connectionEnded(); }));
  EXPECT_EQ(c->stream(id).status, 0);
  // The hostile act comes instead of serving the request, so no destination may have been opened.
  EXPECT_EQ(origin.accepted(), 0);
}

// kHpackBomb is left out because its header block can be decoded: that client does get an answer,
// which breaks the expectations here. It has a test of its own.
INSTANTIATE_TEST_SUITE_P(
    Cases, DevRelayHostile,
    ::testing::Values(HostileCase{"GarbageOnConnect", HostileMode::kGarbageOnConnect},
                      HostileCase{"GarbageOnStream", HostileMode::kGarbageOnStream},
                      HostileCase{"OversizedFrame", HostileMode::kOversizedFrame},
                      HostileCase{"SettingsFlood", HostileMode::kSettingsFlood},
                      HostileCase{"DataOnUnknownStream", HostileMode::kDataOnUnknownStream},
                      HostileCase{"CloseMidFrame", HostileMode::kCloseMidFrame}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(DevRelayHostileBomb, HeaderBlockDecodesFarBeyondItsSize) {
  RelayOptions o = Options();
  o.hostile = HostileMode::kHpackBomb;
  DevRelay relay(o);
  auto c = Dial(relay);
  ASSERT_TRUE(c);
  int32_t id = c->OpenConnect("127.0.0.1:9", kAuth);
  // Waits for a count of headers rather than for the end of the stream, since an oversized answer
  // need not end in an orderly way.
  ASSERT_TRUE(c->RunUntil([&] { return c->stream(id).headers.size() > 1000; }));
  size_t decoded = 0;
  for (const auto& [n, v] : c->stream(id).headers) decoded += n.size() + v.size();
  // 10 MiB out of a frame of 16 KiB is a growth of more than 640 times, which compressed headers
  // reach by referring again and again to a stored entry.
  EXPECT_GT(decoded, size_t{10} * 1024 * 1024);  // from one 16 KiB frame
}

TEST(DevRelayBinary, ServesFromTheCommandLine) {
  auto certFile = testcerts::WriteTempFile(RelayCert().certPem);
  auto keyFile = testcerts::WriteTempFile(RelayCert().keyPem);
  testsupport::Process p({DEV_RELAY_BIN, "--cert", certFile.path(), "--key", keyFile.path(),
                          "--port", "0", "--token", kToken, "--max-streams", "7"});
  // Waits for the newline and not just for some output, so that the port number is not read while
  // half written.
  ASSERT_TRUE(p.WaitForStdout("\n", 10s)) << p.Stderr();
  std::string line = p.Stdout();
  const std::string prefix = "dev-relay listening on 127.0.0.1:";
  ASSERT_EQ(line.rfind(prefix, 0), 0u) << line;
  // With port 0 on the command line the system picks the port, and this line is where the test
  // learns it. atoi stops at the newline.
  int port = std::atoi(line.c_str() + prefix.size());
  ASSERT_GT(port, 0);

  Origin origin(OriginMode::kEcho);
  std::string err;
  auto c = H2TestClient::Dial(static_cast<uint16_t>(port), {}, &err);
  ASSERT_TRUE(c) << err;
  ASSERT_TRUE(c->RunUntil([&] { return c->settingsReceived(); }));
  // 7 differs from the default of 100, so it shows that the option reached the relay. The two
  // tunnels below do the same for the token.
  EXPECT_EQ(c->peerSettings()[0], (std::pair<uint16_t, uint32_t>{0x3, 7}));
  int32_t id = OpenTunnel(*c, origin.authority());
  EXPECT_EQ(c->stream(id).status, 200);
  EXPECT_EQ(c->stream(OpenTunnel(*c, origin.authority(), "PrivacyToken token=x")).status, 407);
}

TEST(DevRelayBinary, BadArgumentsAndMissingFiles) {
  struct Case {
    std::vector<std::string> args;
    int status;
  };
  // Status 2 stands for a command line that cannot be used: a missing value, an unknown option, a
  // port above 65535, no certificate. Status 1 stands for a well-formed one whose files cannot be
  // read.
  const std::vector<Case> cases = {
      {{"--cert"}, 2},
      {{"--bogus", "1"}, 2},
      {{"--cert", "/nonexistent/c.pem", "--key", "/nonexistent/k.pem"}, 1},
      {{"--port", "70000", "--cert", "a", "--key", "b"}, 2},
      {{"--key", "k.pem"}, 2},
  };
  for (const auto& tc : cases) {
    std::vector<std::string> argv{DEV_RELAY_BIN};
    argv.insert(argv.end(), tc.args.begin(), tc.args.end());
    testsupport::Process p(argv);
    auto status = p.Wait(10s);
    // No value means that the process was still running after 10 s, for instance because it
    // accepted the arguments and began to serve.
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, tc.status) << tc.args[0];
  }
}

}  // namespace
