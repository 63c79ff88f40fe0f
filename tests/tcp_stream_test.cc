// Opening tunnel streams over crafted HTTP/2 connections: the order of the errors, the retries
// of failed round trips and their log lines, and the streams' numbers.
#include "http2/client.h"
#include "http2/tunnel_stream.h"
#include "support/fake_h2_conn.h"

#include <boost/asio/detached.hpp>

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

namespace {

namespace asio = boost::asio;
using testsupport::FakePoolClient;
using testsupport::LogLines;
using testsupport::RunTask;

using StreamResult = std::pair<std::shared_ptr<http2::TunnelStream>, base::Error>;

// rfind with start position 0 can match only at the very beginning of the line, so a record that
// merely mentions level=ERROR further along is not counted. The matches keep the order in which
// they were logged.
std::vector<std::string> ErrorLines(const std::string& log) {
  std::vector<std::string> out;
  for (const std::string& line : LogLines(log)) {
    if (line.rfind("level=ERROR", 0) == 0) out.push_back(line);
  }
  return out;
}

TEST(CreateTCPStream, RefusedBeforeConnectToProxy) {
  FakePoolClient h;
  // Dropping the transport puts the client in the state it has before a connection. The
  // destination is one that ErrorOrderTest shows to be invalid, so getting the transport message
  // here also proves that this check comes before the parsing of the destination.
  h.client->h2Transport.reset();
  auto [conn, err] = RunTask(h.ctx, h.client->CreateTCPStream("my_host:80"));
  EXPECT_FALSE(conn);
  EXPECT_EQ(err.Text(), "HTTP2 connection has not been established");
  EXPECT_EQ(h.log, "");
}

// One row of the table: the token the client is built with, the destination asked for and the full
// text of the error. The name becomes the test's suffix, so it must be unique and hold only
// characters that gtest accepts in a test name.
struct OrderCase {
  std::string name;
  std::string token;
  std::string destination;
  std::string error;
};

class ErrorOrderTest : public ::testing::TestWithParam<OrderCase> {};

// Destination errors come before the token test; neither asks the pool.
TEST_P(ErrorOrderTest, FailsWithoutAskingThePool) {
  const OrderCase& c = GetParam();
  FakePoolClient h(c.token);
  auto [conn, err] = RunTask(h.ctx, h.client->CreateTCPStream(c.destination));
  EXPECT_FALSE(conn);
  EXPECT_EQ(err.Text(), c.error);
  EXPECT_EQ(h.log, "") << "the pool logs its first line when asked";
  EXPECT_EQ(h.dials, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Table, ErrorOrderTest,
    ::testing::Values(OrderCase{"BadDestinationEmptyToken", "", "my_host:80",
                                "an invalid destination addr: not a IPPort or URL"},
                      OrderCase{"UnparsableUrlEmptyToken", "", "1.2.3.4:+443",
                                "parse \"http://1.2.3.4:+443\": invalid port \":+443\" after host"},
                      OrderCase{
                          "GoodDestinationEmptyToken", "", "example.com:443",
                          "No proxy authorization token supplied, can't connect without one."},
                      OrderCase{"BadDestinationWithToken", "secret", ":443",
                                "an invalid destination addr: not a IPPort or URL"}),
    [](const ::testing::TestParamInfo<OrderCase>& info) { return info.param.name; });

TEST(CreateTCPStream, PoolDialFailureReturnedAtOnce) {
  FakePoolClient h;
  // A failed dial ends the call with the dial's own error, unlike a failed round trip, which is
  // logged and tried again.
  h.dialFails = true;
  auto [conn, err] = RunTask(h.ctx, h.client->CreateTCPStream("example.com:443"));
  EXPECT_FALSE(conn);
  EXPECT_EQ(err.Text(), "connection refused");
  EXPECT_EQ(h.dials, 1) << "no second attempt";
  EXPECT_TRUE(ErrorLines(h.log).empty());
}

TEST(CreateTCPStream, ThreeFailedRoundTrips) {
  FakePoolClient h("s3cr3t-token");
  // One error for each attempt. Three use up the attempts, and the caller then gets a general
  // error; the cause, "stream reset", shows only in the log.
  h.roundTripErrors = {base::Error::New("stream reset"), base::Error::New("stream reset"),
                       base::Error::New("stream reset")};
  auto [conn, err] = RunTask(h.ctx, h.client->CreateTCPStream("10.0.0.1:443"));
  EXPECT_FALSE(conn);
  EXPECT_EQ(err.Text(), "unable to establish an h2Conn");

  // The record names the relay as URL and the destination as Host. The proxy authorization value
  // is replaced as a whole, and all three attempts must log the identical text.
  const std::string line =
      "level=ERROR msg=\"Error calling h2Conn.RoundTrip\" err=\"stream reset\" "
      "req=\"&{Method:CONNECT URL:http://relay.test:443 Proto:HTTP/1.1 "
      "Header:map[Proxy-Authorization:[REDACTED]] Host:10.0.0.1:443}\"";
  EXPECT_EQ(ErrorLines(h.log), (std::vector<std::string>{line, line, line}));
  EXPECT_EQ(h.log.find("s3cr3t-token"), std::string::npos) << "the token reached the log";

  // The first attempt dialed; the other two reused that connection. Every attempt sent the
  // same request with the same stream, and so the same pipe.
  ASSERT_EQ(h.dialed.size(), 1u);
  const auto& reqs = h.dialed[0]->requests;
  ASSERT_EQ(reqs.size(), 3u);
  for (size_t i = 0; i < reqs.size(); ++i) {
    EXPECT_EQ(reqs[i].authority, "10.0.0.1:443");
    EXPECT_EQ(reqs[i].headers, (std::vector<std::pair<std::string, std::string>>{
                                   {"proxy-authorization", "PrivacyToken token=s3cr3t-token"}}));
    // Checked apart from the comparison below, because three null streams would also be equal to
    // each other.
    EXPECT_TRUE(h.dialed[0]->streams[i]);
    EXPECT_EQ(h.dialed[0]->streams[i], h.dialed[0]->streams[0]);
  }
}

TEST(CreateTCPStream, RetryAfterOneFailedRoundTrip) {
  FakePoolClient h;
  // Only the first attempt finds an error waiting, so the second one succeeds: one ERROR line, one
  // dial and two requests on the same connection. The host is sent in lower case, "MyHost:443" as
  // "myhost:443".
  h.roundTripErrors = {base::Error::New("refused stream")};
  auto [conn, err] = RunTask(h.ctx, h.client->CreateTCPStream("MyHost:443"));
  ASSERT_FALSE(err) << err.Text();
  ASSERT_TRUE(conn);
  EXPECT_EQ(ErrorLines(h.log).size(), 1u);
  ASSERT_EQ(h.dialed.size(), 1u);
  ASSERT_EQ(h.dialed[0]->requests.size(), 2u);
  EXPECT_EQ(h.dialed[0]->requests[1].authority, "myhost:443");
  EXPECT_EQ(h.dialed[0]->streams[1], conn);
  conn->Close();
}

// A destination in the low-latency set avoids a connection at load 5; others take it.
TEST(CreateTCPStream, LowLatencyDestinationsPreferLightConnections) {
  for (const std::string dest : {"fast.example:443", "slow.example:443"}) {
    SCOPED_TRACE(dest);
    FakePoolClient h("secret", {"fast.example:443"});
    // The loaded connection is in the pool before the stream is asked for, so a dial can only mean
    // that the pool passed it over. For fast.example that gives 1 dial and 0 requests on it, for
    // slow.example 0 dials and 1 request.
    auto busy = std::make_shared<testsupport::FakeH2Conn>(testsupport::Load(5, 0, 100));
    h.client->pool().Add(busy);
    auto [conn, err] = RunTask(h.ctx, h.client->CreateTCPStream(dest));
    ASSERT_FALSE(err) << err.Text();
    const bool lowLatency = dest == "fast.example:443";
    EXPECT_EQ(h.dials, lowLatency ? 1 : 0);
    EXPECT_EQ(busy->requests.size(), lowLatency ? 0u : 1u);
    conn->Close();
  }
}

TEST(TunnelStreamNumbers, RiseAndASecondCloseIsHarmless) {
  FakePoolClient h;
  auto [a, errA] = RunTask(h.ctx, h.client->CreateTCPStream("a.example:443"));
  auto [b, errB] = RunTask(h.ctx, h.client->CreateTCPStream("b.example:443"));
  ASSERT_FALSE(errA || errB);
  // Only the difference is checked, since streams opened by earlier tests in this process have
  // already moved the counter on.
  EXPECT_EQ(b->sid(), a->sid() + 1);
  a->Close();
  a->Close();
  char buf[4];
  base::IoResult r = RunTask(h.ctx, a->Read(asio::buffer(buf)));
  EXPECT_EQ(r.err.Text(), "HTTP req " + std::to_string(a->sid()) + " was closed");
  b->Close();
}

// A stream outliving its client closes without touching it.
TEST(TunnelStreamNumbers, CloseAfterClientIsGone) {
  // Declared outside the block so that the stream survives the fake client and its context, which
  // are destroyed at the closing brace. Close then runs with neither of them left.
  std::shared_ptr<http2::TunnelStream> conn;
  {
    FakePoolClient h;
    auto [c, err] = RunTask(h.ctx, h.client->CreateTCPStream("example.com:443"));
    ASSERT_FALSE(err);
    conn = c;
  }
  conn->Close();
  EXPECT_FALSE(conn->InSession());
}

// Opens and closes one stream; 0 when it got the number 0 and Read then reports it closed.
int FirstStreamScenario() {
  FakePoolClient h;
  auto [conn, err] = RunTask(h.ctx, h.client->CreateTCPStream("example.com:443"));
  // The error is tested first, so a null stream is not dereferenced. The results 1 and 2 tell a
  // failed open or wrong number apart from a wrong message after Close.
  if (err || conn->sid() != 0) return 1;
  conn->Close();
  char buf[4];
  base::IoResult r = RunTask(h.ctx, conn->Read(asio::buffer(buf)));
  return r.err.Text() == "HTTP req 0 was closed" ? 0 : 2;
}

// The counter is process-wide, so the first stream is checked in a fresh process.
TEST(ConnDeathTest, FirstStreamOfProcessIsZero) {
  // The threadsafe style starts the test binary anew for the statement below, so the counter
  // begins at zero. A plain fork would inherit whatever number the parent process had reached.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // std::exit turns the scenario's result into the exit status; a statement that simply returned
  // would fail the death test.
  EXPECT_EXIT(std::exit(FirstStreamScenario()), ::testing::ExitedWithCode(0), "");
}

}  // namespace
