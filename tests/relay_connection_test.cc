// A relay connection on the wire and its streams: the connection start, the
// header block, request checks, data both ways, close, refusal, end and reset of a stream.
// Against the development relay over real TLS on loopback, and a raw TLS peer for frames the
// relay never sends.
#include "http2/relay_connection.h"

#include "support/h2_conn_fixture.h"
#include "support/h2_raw_peer.h"
#include "support/memory_stream.h"
#include "support/origin_server.h"

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using http2::RelayConnection;
using http2::TunnelStream;
using testsupport::DialTls;
using testsupport::FramesOf;
using testsupport::Opened;
using testsupport::OriginServer;
using testsupport::Pattern;
using testsupport::ReadN;
using testsupport::ReadToEnd;
using testsupport::RelayCert;
using testsupport::RelayOpts;
using testsupport::RunFor;
using testsupport::RunOn;
using testsupport::RunUntil;
using testsupport::WriteAll;

class RelayConnectionTest : public testsupport::H2ConnFixture {
 protected:
  // A connection to the raw peer, once both ends finished the TLS handshake; closed with the
  // fixture.
  std::shared_ptr<RelayConnection> ConnectTo(testsupport::RawH2Peer& peer) {
    using namespace asio::experimental::awaitable_operators;
    // The dial and the accept each wait for the other's handshake bytes on the one io_ context, so
    // they have to run side by side; finishing the dial first would leave nobody to answer it. The
    // && completes once both are done.
    auto tls = RunOn(io_, DialTls(peer.port()) && peer.Accept());
    auto [conn, err] = RunOn(io_, RelayConnection::New(std::move(tls), http2::TransportSettings{}));
    EXPECT_FALSE(err) << err.Text();
    // A failed start is recorded by the expectation above but does not stop this helper, so the
    // pointer that comes back may be null and callers assert on it before use.
    if (conn) conns_.push_back(conn);
    return conn;
  }
};

}  // namespace

// ---- Connection start, stream ids and the header block on the wire ----

TEST_F(RelayConnectionTest, ConnectionStartIsExactAndStreamsCountFromThree) {
  auto& relay = StartRelay();
  OriginServer dest(OriginServer::Mode::kEcho);
  auto conn = Connect();
  ASSERT_TRUE(conn);

  // Holding each body keeps a reference to its stream until the recorded frames have been checked.
  std::vector<std::shared_ptr<TunnelStream>> bodies;
  for (int i = 0; i < 3; ++i) {
    auto [resp, err] = Open(conn, Request(dest.address()));
    ASSERT_FALSE(err) << err.Text();
    EXPECT_EQ(resp.status, 200);
    bodies.push_back(resp.body);
  }

  // The strings are built with explicit lengths because the frames contain zero bytes, at which a
  // plain literal would be cut short. The SETTINGS payload is 0x12 = 18 bytes, three entries of 6,
  // so with the 9-byte frame header it makes 27. In all 24 + 27 + 13 = 64 bytes are expected.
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
  ASSERT_GE(conns[0].firstBytes.size(), expected.size());
  // Only the prefix is compared, since header frames for the opened streams may already follow it
  // in the recorded bytes.
  EXPECT_EQ(conns[0].firstBytes.substr(0, expected.size()), expected);

  std::vector<int32_t> ids;
  for (auto& f : FramesOf(relay, 0, devrelay::kHeaders)) ids.push_back(f.streamId);
  EXPECT_EQ(ids, (std::vector<int32_t>{3, 5, 7}));
  // This goes over the frames of all types and streams, not just the header frames picked out
  // above, so a stray frame anywhere fails the test.
  for (auto& f : relay.frames()) {
    EXPECT_NE(f.streamId, 1) << "stream 1 is never used";
    EXPECT_NE(f.type, devrelay::kPing) << "the client sends no PING of its own";
    EXPECT_NE(f.type, devrelay::kPriority);
  }
  // Only the connection start's SETTINGS and acknowledgements of the relay's.
  auto settings = FramesOf(relay, 0, devrelay::kSettings);
  // At least two, because the client's own SETTINGS comes first with no flags and one or more
  // acknowledgements (flag 0x1) follow. The assertion also guards the index below.
  ASSERT_GE(settings.size(), 2u);
  EXPECT_EQ(settings[0].flags, 0);
  for (size_t i = 1; i < settings.size(); ++i) EXPECT_EQ(settings[i].flags, 0x1);
}

// The fast TLS path rests on how Asio's TLS stream buffers what it took from the socket; when
// that changes, connections quietly fall back to the slow path. This says so instead.
TEST_F(RelayConnectionTest, FreshConnectionRunsOnTheDirectTlsPath) {
  StartRelay();
  auto conn = Connect();
  ASSERT_TRUE(conn);
  EXPECT_TRUE(conn->DirectTls());
}

TEST_F(RelayConnectionTest, HeaderBlockHasTheFieldsInOrderAndNothingElse) {
  auto& relay = StartRelay();
  OriginServer dest(OriginServer::Mode::kEcho);
  auto conn = Connect();
  auto [resp, err] = Open(conn, Request(dest.address()));
  ASSERT_FALSE(err) << err.Text();

  auto streams = relay.streams();
  ASSERT_EQ(streams.size(), 1u);
  using Fields = std::vector<std::pair<std::string, std::string>>;
  // Comparing whole vectors makes a changed order, a missing field or an extra one fail alike.
  // There is no :scheme or :path because an HTTP/2 CONNECT request must leave both out.
  EXPECT_EQ(streams[0].headers, (Fields{{":authority", dest.address()},
                                        {":method", "CONNECT"},
                                        {"proxy-authorization", "PrivacyToken token=secret"},
                                        {"user-agent", "relay-proxy/1.0"}}));
  auto headers = FramesOf(relay, 0, devrelay::kHeaders);
  ASSERT_EQ(headers.size(), 1u);
  // END_STREAM here would end the client's sending side at once, and the tunnel could never carry
  // bytes to the destination.
  EXPECT_EQ(headers[0].flags, 0x4) << "END_HEADERS only: no END_STREAM, PRIORITY or PADDED";
}

TEST_F(RelayConnectionTest, LargeHeaderBlockContinuesInContinuationFrames) {
  auto o = RelayOpts();
  // Long enough to overflow a 16384-byte frame even when compressed: HPACK's Huffman code spends 5
  // bits on a 't', so 40000 of them still take 25000 bytes.
  o.token = std::string(40000, 't');
  auto& relay = StartRelay(o);
  OriginServer dest(OriginServer::Mode::kEcho);
  auto conn = Connect();
  auto req = Request(dest.address());
  // Assigned rather than appended, so the request carries this one token, the same the relay was
  // told to accept.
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
  // Guards front() and back() below, which are undefined on an empty vector, and makes sure that
  // the block really was split.
  ASSERT_GE(block.size(), 2u);
  // A HEADERS frame with no flags says that the block goes on; were END_HEADERS set here, the
  // CONTINUATION frames after it would be a protocol error.
  EXPECT_EQ(block.front(), (std::pair<uint8_t, uint8_t>{devrelay::kHeaders, 0}));
  // Visits the frames between the first and the last. With exactly two frames it runs zero times,
  // and writing i + 1 on the left avoids subtracting from an unsigned size.
  for (size_t i = 1; i + 1 < block.size(); ++i) {
    EXPECT_EQ(block[i], (std::pair<uint8_t, uint8_t>{devrelay::kContinuation, 0}));
  }
  EXPECT_EQ(block.back(), (std::pair<uint8_t, uint8_t>{devrelay::kContinuation, 0x4}));
}

// ---- Requests refused before anything is sent, and the authority's ASCII form ----

struct RequestCase {
  // Becomes the last part of the test's name through the generator at the end of the suite, so it
  // must be unique and made of letters and digits.
  const char* name;
  std::string authority;
  // Appended to the headers that Request() already supplies, not put in their place.
  std::vector<std::pair<std::string, std::string>> extra;
  std::string wantError;      // empty: the request goes out
  std::string wantAuthority;  // the ":authority" the relay sees
};

class RequestCheckTest : public RelayConnectionTest,
                         public ::testing::WithParamInterface<RequestCase> {};

// One body serves both outcomes: a non-empty wantError takes the refusal branch and returns early,
// and the other cases go on to compare the authority that arrived at the relay.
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
    // Absence can only be seen after waiting: a header frame sent by mistake needs time to reach
    // the relay, or the check below would pass too soon.
    RunFor(io_, 100ms);
    EXPECT_TRUE(FramesOf(relay, 0, devrelay::kHeaders).empty()) << "nothing may be sent";
    EXPECT_FALSE(conn->State().closed) << "a refused request leaves the connection usable";
    return;
  }
  ASSERT_FALSE(err) << err.Text();
  auto streams = relay.streams();
  ASSERT_EQ(streams.size(), 1u);
  ASSERT_FALSE(streams[0].headers.empty());
  // The first header is compared, so this also holds :authority to its place at the front of the
  // block.
  EXPECT_EQ(streams[0].headers[0],
            (std::pair<std::string, std::string>{":authority", c.wantAuthority}));
}

// In "IdnaLabel" the literal is split after \xbc because a hex escape takes in every hex digit
// that follows, and the 'c' of "cher" is one. "IdnaLowerCasesAscii" needs no split, as 'n' is not
// a hex digit; there the plain label "DE" is expected in lower case too. The NUL case passes a
// length of 3, or the string would end after "a".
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

TEST_F(RelayConnectionTest, BytesFlowBothWaysInBoundedDataFrames) {
  auto& relay = StartRelay();
  OriginServer dest(OriginServer::Mode::kEcho);
  auto conn = Connect();
  auto pipe = std::make_shared<TunnelStream>();
  auto [resp, err] = Open(conn, Request(dest.address()), pipe);
  ASSERT_FALSE(err) << err.Text();

  // More than the relay's stream window (4 MiB), so credit must flow back both ways.
  const std::string data = Pattern(6 * 1024 * 1024 + 123);
  // Stays empty until the writing coroutine has finished, which is how the test tells a pending
  // write from a completed one.
  std::optional<base::IoResult> written;
  // The write has to run beside the read: with more data than the window holds, it can finish only
  // as credit comes back, and waiting for it first could stall both directions. The coroutine
  // refers to this test's locals, so the test must not leave while it runs.
  asio::co_spawn(
      io_, [&]() -> asio::awaitable<void> { written = co_await WriteAll(pipe, data); },
      asio::detached);
  auto [echoed, readErr] = RunOn(io_, ReadN(resp.body, data.size()), 60s);
  ASSERT_FALSE(readErr) << readErr.Text();
  // Compared inside EXPECT_TRUE so that a mismatch does not print two strings of 6 MiB.
  EXPECT_TRUE(echoed == data) << "echoed bytes differ";
  // Having all the echoed bytes does not mean the writer has resumed and stored its result, so
  // that is waited for separately.
  ASSERT_TRUE(RunUntil(io_, [&] { return written.has_value(); }));
  EXPECT_EQ(written->n, data.size());
  EXPECT_FALSE(written->err);

  size_t payload = 0;
  for (auto& f : FramesOf(relay, 0, devrelay::kData)) {
    EXPECT_EQ(f.streamId, 3);
    EXPECT_EQ(f.flags & 0x1, 0) << "DATA never carries END_STREAM";
    EXPECT_LE(f.length, 16384u) << "at most the relay's max frame size";
    EXPECT_GT(f.length, 0u) << "no empty DATA frame";
    payload += f.length;
  }
  // The sum shows that each byte was sent once: 6291456 + 123 = 6291579, which at 16384 a frame
  // takes at least 385 frames.
  EXPECT_EQ(payload, data.size());
}

// Bytes offered before the stream is open, and each write after the stream has been idle, go
// out as they are: one DATA frame each, none empty, none held back.
TEST_F(RelayConnectionTest, WritesBeforeOpeningAndAfterPausesEachGoOut) {
  auto& relay = StartRelay();
  OriginServer dest(OriginServer::Mode::kEcho);
  auto conn = Connect();
  auto pipe = std::make_shared<TunnelStream>();
  std::optional<base::IoResult> early;
  // Spawning only queues the write; it gets to run when io_ is driven by the opening below, while
  // the stream has no answer yet.
  asio::co_spawn(
      io_, [&]() -> asio::awaitable<void> { early = co_await WriteAll(pipe, "early"); },
      asio::detached);
  auto [resp, err] = Open(conn, Request(dest.address()), pipe);
  ASSERT_FALSE(err) << err.Text();

  auto [first, firstErr] = RunOn(io_, ReadN(resp.body, 5), 10s);
  ASSERT_FALSE(firstErr) << firstErr.Text();
  EXPECT_EQ(first, "early");
  for (const std::string& piece :
       std::vector<std::string>{"a", "second", std::string(20000, 'z')}) {
    RunFor(io_, 20ms);  // the stream idles between writes
    std::optional<base::IoResult> written;
    asio::co_spawn(
        io_, [&]() -> asio::awaitable<void> { written = co_await WriteAll(pipe, piece); },
        asio::detached);
    // Reading the echo back before the next round keeps two pieces from being under way together,
    // so the frame sizes checked at the end can be matched to single writes.
    auto [echoed, readErr] = RunOn(io_, ReadN(resp.body, piece.size()), 10s);
    ASSERT_FALSE(readErr) << readErr.Text();
    EXPECT_EQ(echoed, piece);
    ASSERT_TRUE(RunUntil(io_, [&] { return written.has_value(); }));
    EXPECT_FALSE(written->err);
  }
  ASSERT_TRUE(early.has_value());
  EXPECT_FALSE(early->err);

  std::vector<size_t> got;
  for (auto& f : FramesOf(relay, 0, devrelay::kData)) got.push_back(f.length);
  // "early" gives 5, "a" gives 1 and "second" gives 6; the 20000-byte piece exceeds one frame and
  // is cut into 16384 and 3616. A merged, empty or delayed frame would change the list.
  EXPECT_EQ(got, (std::vector<size_t>{5, 1, 6, 16384, 20000 - 16384}));
}

TEST_F(RelayConnectionTest, CloseResetsWithCancelAndFailsLaterWrites) {
  auto& relay = StartRelay();
  OriginServer dest(OriginServer::Mode::kEcho);
  auto conn = Connect();
  auto pipe = std::make_shared<TunnelStream>();
  auto [resp, err] = Open(conn, Request(dest.address()), pipe);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(conn->State().activeStreams, 1u);

  // A Read blocked in the body ends when the body is closed.
  std::optional<base::IoResult> blocked;
  // The body is captured by value, so the coroutine holds its own reference, while the result is
  // written through a reference to the local above.
  asio::co_spawn(
      io_,
      [&, body = resp.body]() -> asio::awaitable<void> {
        char buf[16];
        blocked = co_await body->Read(asio::buffer(buf));
      },
      asio::detached);
  // Gives the Read time to start and block. Nothing was written to the echo origin, so no data can
  // come back to end it early.
  RunFor(io_, 50ms);
  EXPECT_FALSE(blocked);

  resp.body->Close();
  // The reset goes out without more help from the stream.
  ASSERT_TRUE(RunUntil(io_, [&] {
    auto s = relay.streams();
    return !s.empty() && s[0].clientReset;
  }));
  // 0x8 is CANCEL, the code for a stream that is no longer wanted.
  EXPECT_EQ(relay.streams()[0].clientResetCode, 0x8u);
  auto rst = FramesOf(relay, 0, devrelay::kRstStream);
  // Exactly one reset: ending the blocked Read and closing the body must not each send their own.
  ASSERT_EQ(rst.size(), 1u);
  EXPECT_EQ(rst[0].errorCode, 0x8u);

  // The Read is resumed on io_, possibly after the relay has seen the reset, so its result needs a
  // wait of its own.
  ASSERT_TRUE(RunUntil(io_, [&] { return blocked.has_value(); }));
  EXPECT_TRUE(blocked->err);
  auto later = RunOn(io_, WriteAll(pipe, "late"));
  EXPECT_EQ(later.err.Text(), "HTTP req " + std::to_string(pipe->sid()) + " was closed");
  // Closing takes the stream out of the count but leaves the connection open for others.
  EXPECT_EQ(conn->State().activeStreams, 0u);
  EXPECT_FALSE(conn->State().closed);
  resp.body->Close();  // a second close is harmless
}

TEST_F(RelayConnectionTest, RefusalKeepsTheBodyReadableAndClosesThePipe) {
  auto o = RelayOpts();
  o.fixedStatus = 403;
  o.fixedBody = "tunnel refused";
  StartRelay(o);
  auto conn = Connect();
  auto pipe = std::make_shared<TunnelStream>();
  auto [resp, err] = Open(conn, Request("example.com:443"), pipe);
  // A refusal is an answer, not a failure to open: there is no error, and the caller has to look
  // at the status to tell 403 from 200.
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(resp.status, 403);

  auto w = RunOn(io_, WriteAll(pipe, "hello"));
  // Zero bytes taken: a write after a refusal is turned down whole, not partly buffered.
  EXPECT_EQ(w.n, 0u);
  EXPECT_TRUE(w.err.Is(base::ErrClosedPipe())) << w.err.Text();
  auto [body, readErr] = RunOn(io_, ReadToEnd(resp.body));
  EXPECT_EQ(body, "tunnel refused");
  EXPECT_TRUE(readErr.Is(base::ErrEOF())) << readErr.Text();
  resp.body->Close();
}

TEST_F(RelayConnectionTest, RelayEndingItsSideIsEndOfStream) {
  auto& relay = StartRelay();
  OriginServer dest(OriginServer::Mode::kHttp);
  dest.httpResponse = "HTTP/1.1 200 OK\r\nContent-Length: 7\r\n\r\ngoodbye";
  dest.closeAfterResponse = true;
  auto conn = Connect();
  auto pipe = std::make_shared<TunnelStream>();
  auto [resp, err] = Open(conn, Request(dest.address()), pipe);
  ASSERT_FALSE(err) << err.Text();
  auto w = RunOn(io_, WriteAll(pipe, "GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_FALSE(w.err) << w.err.Text();
  // The stream is passed as a parameter, so the coroutine's frame owns a reference while it waits.
  // The full text is still expected afterwards, so waiting for readability must not consume bytes.
  RunOn(io_, [](std::shared_ptr<TunnelStream> body) -> boost::asio::awaitable<void> {
    co_await base::WaitReadable(*body);
  }(resp.body));
  auto [text, readErr] = RunOn(io_, ReadToEnd(resp.body));
  EXPECT_EQ(text, dest.httpResponse);
  EXPECT_TRUE(readErr.Is(base::ErrEOF())) << readErr.Text();
  // The local side may go on sending after the relay ended its side.
  auto more = RunOn(io_, WriteAll(pipe, "more"));
  EXPECT_FALSE(more.err) << more.err.Text();
  EXPECT_FALSE(conn->State().closed);
  resp.body->Close();
  // The relay has ended only its own direction, so the stream is still half open and closing the
  // body has to reset it.
  ASSERT_TRUE(RunUntil(io_, [&] { return !FramesOf(relay, 0, devrelay::kRstStream).empty(); }));
}

struct ResetCase {
  const char* name;
  devrelay::ResetMode mode;
  uint32_t code;
  // Whether this reset should also retire the whole connection, not just its stream.
  bool wantClosing;
};

class RelayResetTest : public RelayConnectionTest,
                       public ::testing::WithParamInterface<ResetCase> {};

TEST_P(RelayResetTest, ResetEndsTheStreamWithAnError) {
  const ResetCase& c = GetParam();
  auto o = RelayOpts();
  o.resetStreams = c.mode;
  o.resetCode = c.code;
  StartRelay(o);
  OriginServer dest(OriginServer::Mode::kEcho);
  auto conn = Connect();
  auto pipe = std::make_shared<TunnelStream>();
  auto [resp, err] = Open(conn, Request(dest.address()), pipe);
  // The two modes fail in different places: without an answer Open itself reports the error, while
  // after an answer Open succeeds and the error appears on the body.
  if (c.mode == devrelay::ResetMode::kInsteadOfAnswer) {
    ASSERT_TRUE(err);
    EXPECT_NE(err.Text().find("reset by relay"), std::string::npos) << err.Text();
    // A stream that never got its answer stays ready for another attempt: a write is kept
    // for it instead of failing.
    auto kept = RunOn(io_, WriteAll(pipe, "again"));
    EXPECT_FALSE(kept.err) << kept.err.Text();
    EXPECT_EQ(kept.n, 5u);
    pipe->Close();
  } else {
    ASSERT_FALSE(err) << err.Text();
    auto [text, readErr] = RunOn(io_, ReadToEnd(resp.body));
    EXPECT_TRUE(readErr);
    // An end of stream here would let a cut-off transfer pass for a complete one.
    EXPECT_FALSE(readErr.Is(base::ErrEOF()));
    auto w = RunOn(io_, WriteAll(pipe, "x"));
    EXPECT_TRUE(w.err.Is(base::ErrClosedPipe()));
    resp.body->Close();
    // Leaves time for a wrongly sent reset to arrive before its absence is checked.
    RunFor(io_, 100ms);
    EXPECT_TRUE(FramesOf(*relay_, 0, devrelay::kRstStream).empty())
        << "no reset of a stream the relay already reset";
  }
  ASSERT_TRUE(RunUntil(io_, [&] { return conn->State().activeStreams == 0; }));
  // Closing and closed are expected to agree because the stream just counted out was the only one;
  // with others still open the connection could be closing without being closed.
  EXPECT_EQ(conn->State().closing, c.wantClosing);
  // A connection marked closing is closed once its last stream is gone.
  EXPECT_EQ(conn->State().closed, c.wantClosing);
}

// Both codes are tried at both moments, and the expectation follows the code alone: CANCEL (0x8)
// concerns one stream, while PROTOCOL_ERROR (0x1) puts the connection itself in doubt.
INSTANTIATE_TEST_SUITE_P(
    Cases, RelayResetTest,
    ::testing::Values(
        ResetCase{"CancelInsteadOfAnswer", devrelay::ResetMode::kInsteadOfAnswer, 0x8, false},
        ResetCase{"CancelAfterAnswer", devrelay::ResetMode::kAfterAnswer, 0x8, false},
        ResetCase{"ProtocolErrorInsteadOfAnswer", devrelay::ResetMode::kInsteadOfAnswer, 0x1, true},
        ResetCase{"ProtocolErrorAfterAnswer", devrelay::ResetMode::kAfterAnswer, 0x1, true}),
    [](const ::testing::TestParamInfo<ResetCase>& info) { return info.param.name; });

// ---- Frames the development relay never sends: a raw TLS peer ----

TEST_F(RelayConnectionTest, InterimResponsesArePassedOverAndPingsAnswered) {
  testsupport::RawH2Peer peer(io_, RelayCert());
  auto conn = ConnectTo(peer);
  ASSERT_TRUE(conn);
  RunOn(io_, peer.Send(testsupport::H2Frame(0x4, 0, 0, "")));  // SETTINGS without entries

  auto stream = std::make_shared<TunnelStream>();
  std::optional<base::Error> result;
  // Open cannot be awaited here, because it completes only after the test, playing the relay, has
  // sent the answer below.
  asio::co_spawn(
      io_,
      [&]() -> asio::awaitable<void> {
        result = co_await conn->Open(Request("example.com:443"), stream);
      },
      asio::detached);
  // The request must be on the wire before it is answered; response headers for a stream that is
  // not yet open would be a protocol error.
  ASSERT_TRUE(
      RunOn(io_, peer.ReadUntil([](auto& f) { return testsupport::HasFrame(f, 0x1, 0x4, 3); })));

  // In HPACK, 0x08 is a literal whose name is static entry 8, :status, and 0x03 is the length of
  // "100"; 0x88 refers to the whole entry 8, :status 200. The literal is split so that the digits
  // are not read into the escape. A PING payload must be 8 bytes long.
  RunOn(io_, peer.Send(testsupport::H2Frame(0x1, 0x4, 3,
                                            std::string("\x08\x03"
                                                        "100",
                                                        5)) +       // :status 100
                       testsupport::H2Frame(0x1, 0x4, 3, "\x88") +  // :status 200
                       testsupport::H2Frame(0x0, 0, 3, "hi") +
                       testsupport::H2Frame(0x6, 0, 0, "12345678")));  // DATA, PING
  ASSERT_TRUE(RunUntil(io_, [&] { return result.has_value(); }));
  ASSERT_FALSE(*result) << result->Text();
  EXPECT_EQ(stream->status(), 200);
  // Exactly two bytes are asked for, since the DATA frame does not end the stream and reading to
  // the end would wait for more.
  auto [text, readErr] = RunOn(io_, ReadN(stream, 2));
  EXPECT_EQ(text, "hi");

  // The two acknowledgements may come in either order, so both are looked for among the frames
  // received. The PING's must repeat the payload sent.
  bool answered = RunOn(io_, peer.ReadUntil([](const std::vector<testsupport::WireFrame>& frames) {
    bool ping = false, settingsAck = false;
    for (auto& f : frames) {
      ping = ping || (f.type == 0x6 && f.flags == 0x1 && f.payload == "12345678");
      settingsAck = settingsAck || (f.type == 0x4 && f.flags == 0x1);
    }
    return ping && settingsAck;
  }));
  EXPECT_TRUE(answered);
  // The peer's SETTINGS named no limit, so this is the value the connection assumes by itself.
  EXPECT_EQ(conn->State().peerMaxConcurrentStreams, 1000u);
}

TEST_F(RelayConnectionTest, BrokenRecordAfterAGoodOneFailsTheConnection) {
  testsupport::RawH2Peer peer(io_, RelayCert());
  auto conn = ConnectTo(peer);
  ASSERT_TRUE(conn);
  RunOn(io_, peer.Send(testsupport::H2Frame(0x4, 0, 0, "")));
  // Waiting for the acknowledgement puts the start-up exchange behind, so that no pending answer
  // can cause a write that would notice the failure first.
  ASSERT_TRUE(
      RunOn(io_, peer.ReadUntil([](auto& f) { return testsupport::HasFrame(f, 0x4, 0x1, 0); })));

  // A WINDOW_UPDATE, which asks for no answer, in a good record, and right behind it a record
  // that cannot decrypt: both in the socket before the connection reads again. The peer keeps
  // its socket open and sends nothing more, so only the reading side can notice.
  peer.Cork(true);
  RunOn(io_, peer.Send(testsupport::H2Frame(0x8, 0, 0, std::string("\x00\x00\x00\x01", 4))));
  // Sent beneath TLS: 0x17 marks application data, 0x0303 is the record version and 0x0020
  // announces 32 bytes. The 32 'x' that follow were not encrypted with the session's keys, so
  // authentication fails.
  RunOn(io_, peer.SendRaw(std::string("\x17\x03\x03\x00\x20", 5) + std::string(32, 'x')));
  peer.Cork(false);
  EXPECT_TRUE(RunUntil(io_, [&] { return conn->State().closed; }));
}

TEST_F(RelayConnectionTest, DataPiecesFollowTheRelaysFrameSizeUpTo512KiB) {
  testsupport::RawH2Peer peer(io_, RelayCert());
  auto conn = ConnectTo(peer);
  ASSERT_TRUE(conn);
  // SETTINGS: MAX_FRAME_SIZE = 1 MiB, INITIAL_WINDOW_SIZE = 1 GiB; connection window + 1 GiB.
  RunOn(io_, peer.Send(testsupport::H2Frame(0x4, 0, 0,
                                            std::string("\x00\x05\x00\x10\x00\x00"
                                                        "\x00\x04\x40\x00\x00\x00",
                                                        12)) +
                       testsupport::H2Frame(0x8, 0, 0, std::string("\x40\x00\x00\x00", 4))));
  // The count turns non-zero once the peer's SETTINGS have been handled, though they do not name
  // it. Opening the stream earlier could cut data by the default frame size.
  ASSERT_TRUE(RunUntil(io_, [&] { return conn->State().peerMaxConcurrentStreams != 0; }));

  auto pipe = std::make_shared<TunnelStream>();
  std::optional<base::Error> result;
  asio::co_spawn(
      io_,
      [&]() -> asio::awaitable<void> {
        result = co_await conn->Open(Request("example.com:443"), pipe);
      },
      asio::detached);
  ASSERT_TRUE(
      RunOn(io_, peer.ReadUntil([](auto& f) { return testsupport::HasFrame(f, 0x1, 0x4, 3); })));
  RunOn(io_, peer.Send(testsupport::H2Frame(0x1, 0x4, 3, "\x88")));
  ASSERT_TRUE(RunUntil(io_, [&] { return result.has_value(); }));
  ASSERT_FALSE(*result) << result->Text();

  // Well below both 1 GiB windows, so flow control does not shape the pieces, and several times
  // the expected piece size.
  const std::string data = Pattern(2 * 1024 * 1024);
  std::optional<base::IoResult> written;
  asio::co_spawn(
      io_, [&]() -> asio::awaitable<void> { written = co_await WriteAll(pipe, data); },
      asio::detached);
  std::vector<size_t> pieces;
  // The condition may run again as more frames arrive and is given the whole list, so the pieces
  // and the total are rebuilt each time rather than added to.
  ASSERT_TRUE(RunOn(io_, peer.ReadUntil([&](const std::vector<testsupport::WireFrame>& frames) {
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
  // max_element on an empty vector returns end(), which must not be dereferenced.
  ASSERT_FALSE(pieces.empty());
  // The peer allows 1 MiB, so exactly 512 KiB shows the client's own cap at work. Only the largest
  // piece is checked, as others may be smaller.
  EXPECT_EQ(*std::max_element(pieces.begin(), pieces.end()), 512u * 1024);
}
