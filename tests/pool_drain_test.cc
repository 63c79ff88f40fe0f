// Winding the relay client down: after BeginDrain no tunnel opens, the open ones go on, and
// each relay connection ends with GOAWAY (NO_ERROR) once it holds no stream; CutAll ends
// everything at once. The client against the in-process development relay and an echo origin.
#include "dev_relay/relay.h"
#include "http2/client.h"
#include "http2/tunnel_stream.h"
#include "support/fake_h2_conn.h"
#include "support/h2_conn_fixture.h"
#include "support/origin_server.h"

#include <gtest/gtest.h>

#include <boost/asio/buffer.hpp>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testsupport::OriginServer;
using testsupport::RunTask;
using testsupport::RunUntil;

asio::awaitable<base::Error> ReadFails(std::shared_ptr<http2::TunnelStream> conn) {
  char byte;
  base::IoResult r = co_await conn->Read(asio::buffer(&byte, 1));
  co_return r.err;
}

class PoolDrain : public ::testing::Test {
 protected:
  void SetUp() override {
    relay_ = std::make_unique<devrelay::DevRelay>(testsupport::RelayOpts());
    ASSERT_FALSE(relay_->error()) << relay_->error().Text();
    http2::ClientConfig cfg;
    cfg.ProxyAddr = "127.0.0.1:" + std::to_string(relay_->port());
    cfg.AuthToken = testsupport::kRelayToken;
    cfg.IgnoreCert = true;
    cfg.Logger = base::NewTextLogger([](std::string_view) {}, base::Level::kInfo);
    client_ = http2::NewClient(io_.get_executor(), cfg);
    base::Error err = RunTask(io_, client_->ConnectToProxy());
    ASSERT_FALSE(err) << err.Text();
  }

  // An open tunnel to the echo origin that echoes.
  std::shared_ptr<http2::TunnelStream> OpenTunnel() {
    auto [conn, err] = RunTask(io_, client_->CreateTCPStream(echo_.address()));
    EXPECT_FALSE(err) << err.Text();
    if (!conn) return nullptr;
    EXPECT_TRUE(RunTask(io_, testsupport::Echoes(conn, "before")));
    return conn;
  }

  // GOAWAY frames the relay received on its connection |conn|, with their error codes.
  std::vector<uint32_t> Goaways(size_t conn) const {
    std::vector<uint32_t> codes;
    for (const auto& f : testsupport::FramesOf(*relay_, conn, devrelay::kGoaway)) {
      codes.push_back(f.errorCode);
    }
    return codes;
  }
  bool RelayClosed(size_t conn) const {
    const auto conns = relay_->connections();
    return conn < conns.size() && conns[conn].closed;
  }

  asio::io_context io_;
  OriginServer echo_{OriginServer::Mode::kEcho};
  std::unique_ptr<devrelay::DevRelay> relay_;
  std::shared_ptr<http2::Client> client_;
};

// Relay connection 0 is the start-up connection, 1 the pool's first.
constexpr size_t kStartup = 0;
constexpr size_t kPooled = 1;

TEST_F(PoolDrain, OpenTunnelsGoOnAndEachConnectionEndsInOrderOnceEmpty) {
  auto tunnel = OpenTunnel();
  ASSERT_TRUE(tunnel);
  const size_t dialedBefore = relay_->connections().size();

  client_->BeginDrain();
  auto [refused, err] = RunTask(io_, client_->CreateTCPStream(echo_.address()));
  EXPECT_FALSE(refused);
  EXPECT_EQ(err.Text(), "the relay client is draining: no new tunnel is opened");
  EXPECT_TRUE(RunUntil(
      io_, [&] { return RelayClosed(kStartup); }, 10s))
      << "the start-up connection is still open";

  // The open tunnel still carries bytes both ways; its connection stays.
  EXPECT_TRUE(RunTask(io_, testsupport::Echoes(tunnel, "during the drain")));
  EXPECT_FALSE(RelayClosed(kPooled));
  EXPECT_TRUE(Goaways(kPooled).empty());

  RunTask(io_, testsupport::CloseStream(tunnel));
  ASSERT_TRUE(RunUntil(
      io_, [&] { return RelayClosed(kPooled); }, 10s))
      << "the emptied connection was not closed";
  EXPECT_EQ(Goaways(kPooled), std::vector<uint32_t>{0}) << "one GOAWAY with NO_ERROR";
  EXPECT_EQ(relay_->connections().size(), dialedBefore) << "no spare is dialled";
}

TEST_F(PoolDrain, IdleConnectionEndsAtOnce) {
  auto tunnel = OpenTunnel();
  ASSERT_TRUE(tunnel);
  RunTask(io_, testsupport::CloseStream(tunnel));
  ASSERT_FALSE(RelayClosed(kPooled));

  client_->BeginDrain();
  ASSERT_TRUE(RunUntil(
      io_, [&] { return RelayClosed(kPooled); }, 10s));
  EXPECT_EQ(Goaways(kPooled), std::vector<uint32_t>{0});
}

TEST_F(PoolDrain, CutAllEndsOpenTunnelsAtOnce) {
  auto tunnel = OpenTunnel();
  ASSERT_TRUE(tunnel);

  client_->CutAll();
  EXPECT_TRUE(RunTask(io_, ReadFails(tunnel), 10s)) << "the tunnel still reads";
  EXPECT_TRUE(RunUntil(
      io_, [&] { return RelayClosed(kPooled); }, 10s));
  auto [refused, err] = RunTask(io_, client_->CreateTCPStream(echo_.address()));
  EXPECT_FALSE(refused);
  EXPECT_TRUE(err);
}

}  // namespace
