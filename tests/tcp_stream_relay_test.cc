// Tunnel streams end to end: the relay client, connected to the in-process development relay,
// opens CONNECT streams to a loopback origin and is used through the streams it hands back.
#include "dev_relay/relay.h"
#include "http2/client.h"
#include "http2/tunnel_stream.h"
#include "support/fake_h2_conn.h"
#include "support/origin_server.h"
#include "support/tls_certs.h"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
using testsupport::OriginServer;
using testsupport::RunTask;

constexpr char kToken[] = "relay-stream-test-token";
constexpr uint32_t kCancel = 0x8;

std::string Pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; i++) s[i] = static_cast<char>((i * 167 + i / 5003) & 0xff);
  return s;
}

asio::awaitable<base::Error> WriteAll(std::shared_ptr<http2::TunnelStream> conn, std::string data) {
  constexpr size_t kChunk = 20000;
  for (size_t off = 0; off < data.size(); off += kChunk) {
    auto piece = asio::buffer(data.data() + off, std::min(kChunk, data.size() - off));
    base::IoResult r = co_await conn->Write(piece);
    if (r.err) co_return r.err;
  }
  co_return base::Error{};
}

// Reads until |n| bytes, end of stream or an error; the error is returned beside the bytes.
asio::awaitable<std::pair<std::string, base::Error>> ReadUpTo(
    std::shared_ptr<http2::TunnelStream> conn, size_t n) {
  std::string out;
  std::vector<char> buf(32768);
  while (out.size() < n) {
    base::IoResult r = co_await conn->Read(asio::buffer(buf));
    out.append(buf.data(), r.n);
    if (r.err) co_return std::pair{out, r.err};
  }
  co_return std::pair{out, base::Error{}};
}

asio::awaitable<std::pair<base::Error, std::pair<std::string, base::Error>>> Exchange(
    std::shared_ptr<http2::TunnelStream> conn, std::string data, size_t want) {
  auto [writeErr, read] = co_await (WriteAll(conn, data) && ReadUpTo(conn, want));
  co_return std::pair{writeErr, read};
}

class TcpStreamRelay : public ::testing::Test {
 protected:
  void Start(const std::function<void(devrelay::RelayOptions&)>& tweak = nullptr) {
    cert_ = testcerts::MakeSelfSigned({"127.0.0.1"});
    devrelay::RelayOptions ro;
    ro.certPem = cert_.certPem;
    ro.keyPem = cert_.keyPem;
    ro.token = kToken;
    if (tweak) tweak(ro);
    relay_ = std::make_unique<devrelay::DevRelay>(ro);
    ASSERT_FALSE(relay_->error()) << relay_->error().Text();

    http2::ClientConfig cfg;
    cfg.ProxyAddr = "127.0.0.1:" + std::to_string(relay_->port());
    cfg.AuthToken = kToken;
    cfg.CertData = cert_.certPem;
    cfg.Logger = testsupport::CaptureLogger(log_);
    client_ = http2::NewClient(io_.get_executor(), cfg);
    base::Error err = RunTask(io_, client_->ConnectToProxy());
    ASSERT_FALSE(err) << err.Text();
  }

  void TearDown() override {
    client_.reset();
    relay_.reset();
  }

  std::shared_ptr<http2::TunnelStream> Open(const std::string& destination) {
    auto [conn, err] = RunTask(io_, client_->CreateTCPStream(destination));
    EXPECT_FALSE(err) << err.Text() << "\n" << log_;
    return conn;
  }

  // The relay's record of the stream whose ":authority" is |authority|, the |nth| such one.
  std::optional<devrelay::RecordedStream> RelayStream(const std::string& authority,
                                                      size_t nth = 0) {
    for (const auto& st : relay_->streams()) {
      for (const auto& [name, value] : st.headers) {
        if (name == ":authority" && value == authority && nth-- == 0) return st;
      }
    }
    return std::nullopt;
  }

  // Runs the client's loop until |done| holds (at most a few seconds).
  bool RunUntil(const std::function<bool()>& done) {
    for (int i = 0; i < 500 && !done(); ++i) {
      io_.restart();
      io_.run_for(10ms);
    }
    return done();
  }

  asio::io_context io_;
  std::string log_;
  testcerts::Cert cert_;
  std::unique_ptr<devrelay::DevRelay> relay_;
  std::shared_ptr<http2::Client> client_;
};

TEST_F(TcpStreamRelay, BytesFlowBothWays) {
  Start();
  OriginServer origin(OriginServer::Mode::kEcho);
  auto conn = Open(origin.address());
  ASSERT_TRUE(conn);

  // More than one stream window's worth, written and read at once.
  const std::string data = Pattern(5 * 1024 * 1024 + 17);
  auto [writeErr, read] = RunTask(io_, Exchange(conn, data, data.size()), 60s);
  EXPECT_FALSE(writeErr) << writeErr.Text();
  EXPECT_FALSE(read.second) << read.second.Text();
  EXPECT_TRUE(read.first == data) << "echoed " << read.first.size() << " of " << data.size();
  EXPECT_TRUE(conn->InSession());

  conn->Close();
  EXPECT_FALSE(conn->InSession());
  EXPECT_TRUE(RunUntil([&] {
    auto st = RelayStream(origin.address());
    return st && st->clientReset;
  }));
  EXPECT_EQ(RelayStream(origin.address())->clientResetCode, kCancel);
  // A second Close changes nothing and says nothing.
  conn->Close();
}

TEST_F(TcpStreamRelay, RefusalStillYieldsAStream) {
  Start([](devrelay::RelayOptions& ro) {
    ro.fixedStatus = 403;
    ro.fixedBody = "not for you";
  });
  auto conn = Open("blocked.example:443");
  ASSERT_TRUE(conn);
  auto [body, readErr] = RunTask(io_, ReadUpTo(conn, 1000));
  EXPECT_EQ(body, "not for you");
  EXPECT_TRUE(readErr.Is(base::ErrEOF())) << readErr.Text();
  base::IoResult w = RunTask(io_, conn->Write(asio::buffer(std::string_view("hello"))));
  EXPECT_TRUE(w.err.Is(base::ErrClosedPipe())) << w.err.Text();
  EXPECT_TRUE(conn->InSession());
  conn->Close();
}

TEST_F(TcpStreamRelay, RelayEndingItsSideIsEndOfStream) {
  Start();
  OriginServer origin(OriginServer::Mode::kHttp);
  auto conn = Open(origin.address());
  ASSERT_TRUE(conn);
  const std::string request = "GET / HTTP/1.1\r\nHost: origin\r\n\r\n";
  ASSERT_FALSE(RunTask(io_, WriteAll(conn, request)));
  auto [answer, readErr] = RunTask(io_, ReadUpTo(conn, 100000));
  EXPECT_EQ(answer, origin.httpResponse);
  EXPECT_TRUE(readErr.Is(base::ErrEOF())) << readErr.Text();

  // Still open in its session until closed; Close then resets the stream.
  EXPECT_TRUE(conn->InSession());
  char buf[4];
  std::optional<base::IoResult> now = conn->ReadNow(asio::buffer(buf));
  ASSERT_TRUE(now) << "the end is there at once";
  EXPECT_TRUE(now->err.Is(base::ErrEOF())) << now->err.Text();
  conn->Close();
  EXPECT_FALSE(conn->InSession());
  const std::string closed = "HTTP req " + std::to_string(conn->sid()) + " was closed";
  base::IoResult r = RunTask(io_, conn->Read(asio::buffer(buf)));
  EXPECT_EQ(r.err.Text(), closed);
  now = conn->ReadNow(asio::buffer(buf));
  ASSERT_TRUE(now);
  EXPECT_EQ(now->err.Text(), closed);
}

// A read at once takes what has arrived, byte for byte; with nothing there it gives nothing
// and leaves the stream as it was.
TEST_F(TcpStreamRelay, ReadNowTakesOnlyWhatHasArrived) {
  Start();
  OriginServer origin(OriginServer::Mode::kEcho);
  auto conn = Open(origin.address());
  ASSERT_TRUE(conn);
  char buf[64];
  EXPECT_FALSE(conn->ReadNow(asio::buffer(buf)));

  const std::string sent(200000, 'e');  // many reads' worth
  ASSERT_FALSE(RunTask(io_, WriteAll(conn, sent)));
  std::string got;
  for (int i = 0; i < 2000 && got.size() < sent.size(); ++i) {
    RunTask(io_, [](std::shared_ptr<http2::TunnelStream> c) -> asio::awaitable<int> {
      co_await base::WaitReadable(*c);
      co_return 0;
    }(conn));
    while (std::optional<base::IoResult> now = conn->ReadNow(asio::buffer(buf))) {
      ASSERT_FALSE(now->err) << now->err.Text();
      ASSERT_GT(now->n, 0u);
      got.append(buf, now->n);
    }
  }
  EXPECT_EQ(got, sent);
  EXPECT_FALSE(conn->ReadNow(asio::buffer(buf)));
  conn->Close();
}

TEST_F(TcpStreamRelay, WrongTokenIsStillAStreamThatEnds) {
  Start([](devrelay::RelayOptions& ro) { ro.token = "another-token"; });
  auto conn = Open("example.com:443");
  ASSERT_TRUE(conn);
  auto [body, readErr] = RunTask(io_, ReadUpTo(conn, 100000));
  EXPECT_TRUE(readErr) << "the relay's refusal ends the stream";
  conn->Close();
}

struct LimitCase {
  uint32_t limit;
  // For the first three streams, which pooled connection carries each (0 = first dialed).
  std::vector<size_t> connOf;
};

class StreamLimitTest : public TcpStreamRelay, public ::testing::WithParamInterface<LimitCase> {};

// With a limit of 2 a connection never offers the two free slots a stream needs once it
// carries one, so each stream gets a connection of its own. With 3 the second stream shares
// the first connection, which starts a spare; the third stream takes the spare.
TEST_P(StreamLimitTest, ThirdStreamUsesANewConnection) {
  const LimitCase& c = GetParam();
  Start([&](devrelay::RelayOptions& ro) { ro.maxConcurrentStreams = c.limit; });
  OriginServer origin(OriginServer::Mode::kEcho);
  std::vector<std::shared_ptr<http2::TunnelStream>> conns;
  for (int i = 0; i < 3; ++i) {
    conns.push_back(Open(origin.address()));
    ASSERT_TRUE(conns.back());
    // Each stream works.
    auto [werr, read] = RunTask(io_, Exchange(conns.back(), "ping", 4));
    EXPECT_EQ(read.first, "ping");
  }
  // The relay's first connection is the client's start-up TLS connection.
  std::vector<size_t> connOf;
  for (int i = 0; i < 3; ++i) {
    auto st = RelayStream(origin.address(), i);
    ASSERT_TRUE(st);
    connOf.push_back(st->conn - 1);
  }
  EXPECT_EQ(connOf, c.connOf);
  for (auto& conn : conns) conn->Close();
}

INSTANTIATE_TEST_SUITE_P(Limits, StreamLimitTest,
                         ::testing::Values(LimitCase{2, {0, 1, 2}}, LimitCase{3, {0, 0, 1}}),
                         [](const ::testing::TestParamInfo<LimitCase>& info) {
                           return "Limit" + std::to_string(info.param.limit);
                         });

}  // namespace
