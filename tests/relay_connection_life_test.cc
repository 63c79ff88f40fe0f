// A relay connection's life: the write timeout, the state report and reservations,
// GOAWAY, a relay that breaks the protocol or goes away, and teardown with tasks still
// waiting. Against the development relay over real TLS on loopback.
#include "http2/relay_connection.h"

#include "support/h2_conn_fixture.h"
#include "support/memory_stream.h"
#include "support/origin_server.h"

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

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
using testsupport::OriginServer;
using testsupport::Pattern;
using testsupport::ReadN;
using testsupport::ReadToEnd;
using testsupport::RelayOpts;
using testsupport::RunFor;
using testsupport::RunOn;
using testsupport::RunUntil;
using testsupport::WriteAll;

// Drives single relay connections through their limits and endings, with the development relay
// playing the misbehaving side. Each test sets relay options, starts the relay, connects, opens
// streams with Open, and then reads conn->State(), the streams' results and ReserveNewRequest to
// see what the connection made of it. Everything on the client side runs on one event loop that
// advances only inside helpers such as RunOn and RunUntil, so a state check with no such call
// before it sees exactly what the last call left behind. Options have to be set before the relay
// starts; stalls and drops are triggered on the running relay.
class RelayConnectionLifeTest : public testsupport::H2ConnFixture {};

}  // namespace

TEST_F(RelayConnectionLifeTest, StalledRelayFailsTheWriteAfterTheTimeoutAndClosesTheConnection) {
  auto o = RelayOpts();
  // Windows so large that only the socket can hold the writer back.
  o.initialWindowSize = 1u << 30;
  o.connectionWindowSize = 1u << 30;
  auto& relay = StartRelay(o);
  OriginServer dest(OriginServer::Mode::kEcho);
  // A small send buffer fills soon after the relay stops reading, so the writer stalls early in
  // the loop instead of after many buffered chunks.
  auto conn = Connect(/*sendBuffer=*/32 * 1024);
  auto pipe = std::make_shared<TunnelStream>();
  auto [resp, err] = Open(conn, Request(dest.address()), pipe);
  ASSERT_FALSE(err) << err.Text();
  // Only after Open has succeeded: the connection start and the CONNECT need a relay that still
  // reads.
  relay.setStopReading(true);

  // At most 512 writes of 1 MiB make 512 MiB, half of the 1 GiB windows set above, so flow control
  // cannot be what stops the writer.
  const std::string chunk = Pattern(1024 * 1024);
  base::Error writeErr;
  std::chrono::steady_clock::time_point lastProgress = std::chrono::steady_clock::now();
  std::chrono::steady_clock::time_point failedAt;
  bool done = false;
  asio::co_spawn(
      io_,
      [&]() -> asio::awaitable<void> {
        for (int i = 0; i < 512; ++i) {
          auto r = co_await pipe->Write(asio::buffer(chunk));
          if (r.err) {
            writeErr = r.err;
            break;
          }
          // Moves only when a whole chunk has been accepted. The stall measured below therefore
          // runs from the last completed write to the failure, and includes any part of the
          // failing chunk that still went through.
          lastProgress = std::chrono::steady_clock::now();
        }
        failedAt = std::chrono::steady_clock::now();
        done = true;
      },
      asio::detached);
  ASSERT_TRUE(RunUntil(
      io_, [&] { return done; }, 30s));
  ASSERT_TRUE(writeErr) << "the writer never stalled";
  // The two sides of the stream report differently: the writer sees a closed pipe, while the
  // reader below gets the cause, the write timeout.
  EXPECT_TRUE(writeErr.Is(base::ErrClosedPipe())) << writeErr.Text();
  auto stalled = failedAt - lastProgress;
  EXPECT_GE(stalled, 2500ms);
  EXPECT_LE(stalled, 10s);
  EXPECT_TRUE(conn->State().closed);
  auto [text, readErr] = RunOn(io_, ReadToEnd(resp.body));
  EXPECT_EQ(readErr.Text(), "http2: write to relay timed out");
  EXPECT_FALSE(conn->ReserveNewRequest());
  auto [resp2, err2] = Open(conn, Request(dest.address()));
  EXPECT_TRUE(err2) << "the error sticks";
  relay.setStopReading(false);
}

// ---- State report and reservations ----

struct LimitCase {
  const char* name;
  uint32_t relaySetting;  // 0: the relay's SETTINGS lacks MAX_CONCURRENT_STREAMS
  // What State() reports once the SETTINGS have arrived; 1000 stands in when the relay names no
  // limit.
  uint32_t wantLimit;
};

class PeerLimitTest : public RelayConnectionLifeTest,
                      public ::testing::WithParamInterface<LimitCase> {};

TEST_P(PeerLimitTest, ZeroUntilTheRelaysSettingsThenItsValue) {
  auto o = RelayOpts();
  o.maxConcurrentStreams = GetParam().relaySetting;
  // Holds the SETTINGS back long enough for the checks right after Connect to see the state before
  // they arrive; 0 there means not known yet.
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

TEST_F(RelayConnectionLifeTest, ReservationsCountAgainstTheStreamLimit) {
  auto o = RelayOpts();
  o.maxConcurrentStreams = 2;
  StartRelay(o);
  OriginServer dest(OriginServer::Mode::kEcho);
  auto conn = Connect();
  // The reservations below are counted against the relay's limit of 2, so that limit must have
  // arrived first.
  ASSERT_TRUE(RunUntil(io_, [&] { return conn->State().peerMaxConcurrentStreams == 2; }));

  // With no stream active, the first two calls give 0 + 0 + 1 = 1 and 0 + 1 + 1 = 2, both within
  // the limit; the third would give 0 + 2 + 1 = 3.
  EXPECT_TRUE(conn->ReserveNewRequest());
  EXPECT_TRUE(conn->ReserveNewRequest());
  EXPECT_FALSE(conn->ReserveNewRequest()) << "active + reserved + 1 would pass the limit";
  EXPECT_EQ(conn->State().reservedSlots, 2u);

  // Open turns a reservation into an active stream instead of taking a further slot: active and
  // reserved go from 0 and 2 to 1 and 1, then to 2 and 0.
  auto [r1, e1] = Open(conn, Request(dest.address()));
  ASSERT_FALSE(e1) << e1.Text();
  EXPECT_EQ(conn->State().activeStreams, 1u);
  EXPECT_EQ(conn->State().reservedSlots, 1u);
  auto [r2, e2] = Open(conn, Request(dest.address()));
  ASSERT_FALSE(e2) << e2.Text();
  EXPECT_EQ(conn->State().activeStreams, 2u);
  EXPECT_EQ(conn->State().reservedSlots, 0u);

  // With no slot left a round trip fails at once instead of waiting.
  auto start = std::chrono::steady_clock::now();
  auto [r3, e3] = Open(conn, Request(dest.address()));
  EXPECT_TRUE(e3);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);

  // Close frees the slot within the call, as the event loop does not run before the next check.
  // One active stream plus the new reservation then fits the limit of 2 again.
  r1.body->Close();
  EXPECT_EQ(conn->State().activeStreams, 1u);
  EXPECT_TRUE(conn->ReserveNewRequest());
  EXPECT_FALSE(conn->State().closed);
  r2.body->Close();
}

TEST_F(RelayConnectionLifeTest, GoawayMakesTheConnectionClosingThenClosedAfterItsLastStream) {
  auto o = RelayOpts();
  o.goawayAfterStreams = 1;
  StartRelay(o);
  OriginServer dest(OriginServer::Mode::kEcho);
  auto conn = Connect();
  auto pipe = std::make_shared<TunnelStream>();
  auto [resp, err] = Open(conn, Request(dest.address()), pipe);
  ASSERT_FALSE(err) << err.Text();
  // Closing and closed are separate states: the GOAWAY sets the first while the open stream keeps
  // the connection from reaching the second.
  ASSERT_TRUE(RunUntil(io_, [&] { return conn->State().closing; }));
  EXPECT_FALSE(conn->State().closed);
  EXPECT_FALSE(conn->ReserveNewRequest());
  auto [resp2, err2] = Open(conn, Request(dest.address()));
  EXPECT_TRUE(err2) << "a closing connection takes no new stream";

  // The stream named by the GOAWAY goes on working.
  std::optional<base::IoResult> w;
  // The write is only queued here; it runs while the ReadN below drives the loop, so the echo can
  // arrive in the same run.
  asio::co_spawn(
      io_, [&]() -> asio::awaitable<void> { w = co_await WriteAll(pipe, "ping"); }, asio::detached);
  auto [echo, readErr] = RunOn(io_, ReadN(resp.body, 4));
  EXPECT_EQ(echo, "ping");
  EXPECT_FALSE(readErr) << readErr.Text();

  // This was the last stream, and its end is what lets the closing connection become closed.
  resp.body->Close();
  ASSERT_TRUE(RunUntil(io_, [&] { return conn->State().closed; }));
}

// ---- A relay that breaks the protocol ----

struct HostileCase {
  const char* name;
  devrelay::HostileMode mode;
  // When false, the test makes no claim about the log, rather than requiring it to be empty.
  bool protocolError;  // reported through the plain logger
};

class HostileRelayTest : public RelayConnectionLifeTest,
                         public ::testing::WithParamInterface<HostileCase> {};

TEST_P(HostileRelayTest, ConnectionFailsAndItsStreamsEndWithErrors) {
  testsupport::LogCapture logs;
  // Installed before the connection exists, since a relay that misbehaves on connect can cause the
  // report before any stream is opened.
  testsupport::DefaultLoggerScope scope(logs.logger());
  auto o = RelayOpts();
  o.hostile = GetParam().mode;
  StartRelay(o);
  OriginServer dest(OriginServer::Mode::kEcho);
  auto conn = Connect();
  ASSERT_TRUE(conn);
  // Depending on the mode, the failure may come before or after the CONNECT is answered, so both
  // outcomes are accepted here and the connection's closed state is what must follow.
  auto [resp, err] = Open(conn, Request(dest.address()));
  if (!err) {
    // Whatever came back, the body cannot deliver a clean stream.
    auto [text, readErr] = RunOn(io_, ReadToEnd(resp.body));
    EXPECT_TRUE(readErr);
  }
  ASSERT_TRUE(RunUntil(io_, [&] { return conn->State().closed; }));
  EXPECT_FALSE(conn->ReserveNewRequest());
  auto [resp2, err2] = Open(conn, Request(dest.address()));
  EXPECT_TRUE(err2);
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

TEST_F(RelayConnectionLifeTest, RelayGoingAwayFailsEveryStream) {
  auto& relay = StartRelay();
  OriginServer dest(OriginServer::Mode::kEcho);
  auto conn = Connect();
  auto pipe = std::make_shared<TunnelStream>();
  auto [resp, err] = Open(conn, Request(dest.address()), pipe);
  ASSERT_FALSE(err) << err.Text();
  relay.dropConnections();
  auto [text, readErr] = RunOn(io_, ReadToEnd(resp.body));
  EXPECT_TRUE(readErr);
  // A plain end of stream would make a tunnel cut short look like one that finished normally.
  EXPECT_FALSE(readErr.Is(base::ErrEOF()));
  // Checked without running the loop again: the connection must already count as closed when the
  // reader gets its error.
  EXPECT_TRUE(conn->State().closed);
  auto w = RunOn(io_, WriteAll(pipe, "x"));
  EXPECT_TRUE(w.err.Is(base::ErrClosedPipe()));
}

TEST_F(RelayConnectionLifeTest, ConnectionTasksLetGoOnceTheRelayGoesAway) {
  auto& relay = StartRelay();
  OriginServer dest(OriginServer::Mode::kEcho);
  // Not the fixture's Connect, which keeps a reference of its own.
  auto [conn, connErr] = RunOn(
      io_, RelayConnection::New(RunOn(io_, DialTls(relay.port())), http2::TransportSettings{}));
  ASSERT_TRUE(conn) << connErr.Text();
  auto [resp, err] = Open(conn, Request(dest.address()));
  ASSERT_FALSE(err) << err.Text();
  // Drops the test's own hold on the stream, so that the reference count below depends on the
  // connection's tasks and not on this handle.
  resp.body.reset();
  RunFor(io_, 50ms);  // everything written: the writer is asleep
  relay.dropConnections();
  // The closed state can show before the tasks have finished, so the reference count gets a wait
  // of its own. A count of 1 means that only this test's conn is left.
  ASSERT_TRUE(RunUntil(io_, [&] { return conn->State().closed; }));
  // The reader and the sleeping writer end with the socket and hold the connection no longer.
  EXPECT_TRUE(RunUntil(io_, [&] { return conn.use_count() == 1; })) << conn.use_count();
}

TEST_F(RelayConnectionLifeTest, FailedConnectionStartClosesTheTlsConnection) {
  StartRelay();
  auto tls = RunOn(io_, DialTls(relay_->port()));
  tls.stream->next_layer().close();  // the first write cannot succeed
  auto [conn, err] = RunOn(io_, RelayConnection::New(std::move(tls), http2::TransportSettings{}));
  EXPECT_FALSE(conn);
  EXPECT_TRUE(err);
}

TEST(RelayConnectionTeardown, TasksStillWaitingAreReleasedWithTheEventLoop) {
  // Run under the leak checker: a stream with a blocked Read, a blocked pipe Write and a round
  // trip still waiting for its answer, all dropped with the event loop.
  auto o = RelayOpts();
  o.delaySettings = 0ms;
  devrelay::DevRelay relay(o);
  // On the heap so that the test can destroy the loop at a chosen point, while the relay and the
  // origin still exist.
  auto io = std::make_unique<asio::io_context>();
  OriginServer dest(OriginServer::Mode::kEcho);
  auto tls = RunOn(*io, DialTls(relay.port()));
  auto [conn, err] = RunOn(*io, RelayConnection::New(std::move(tls), http2::TransportSettings{}));
  ASSERT_FALSE(err) << err.Text();

  auto stream = std::make_shared<TunnelStream>();
  base::Error rtErr =
      RunOn(*io, conn->Open(testsupport::H2ConnFixture::Request(dest.address()), stream));
  ASSERT_FALSE(rtErr) << rtErr.Text();

  // From here on the relay takes nothing in, which leaves the 64 MiB write unable to finish and
  // the second CONNECT without an answer.
  relay.setStopReading(true);
  bool started = false;
  // Each of the three tasks captures its own shared pointer, so the stream and the connection
  // outlive the resets at the end and are held by the suspended tasks.
  asio::co_spawn(
      *io,
      [body = stream, &started]() -> asio::awaitable<void> {
        started = true;
        char buf[64];
        co_await body->Read(asio::buffer(buf));
      },
      asio::detached);
  asio::co_spawn(
      *io,
      [stream]() -> asio::awaitable<void> {
        std::string big(64 * 1024 * 1024, 'x');
        co_await stream->Write(asio::buffer(big));
      },
      asio::detached);
  http2::TunnelRequest req2;
  req2.authority = dest.address();
  asio::co_spawn(
      *io,
      [conn = conn, r = std::move(req2)]() mutable -> asio::awaitable<void> {
        co_await conn->Open(r, std::make_shared<TunnelStream>());
      },
      asio::detached);
  // Gives all three tasks time to start and reach the point where they wait; a task that never ran
  // would not test the teardown of a blocked one.
  RunFor(*io, 200ms);
  EXPECT_TRUE(started);
  // The test's handles go first, leaving the waiting tasks as holders. Destroying the loop then
  // destroys those tasks where they are suspended, and their references must go with them; a cycle
  // between stream and connection would show up as a leak.
  stream.reset();
  conn.reset();
  io.reset();
}
