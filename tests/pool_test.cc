// Pool selection over crafted connection states: which connection is chosen, what the pool
// keeps, when it dials (at once or as a spare) and the exact lines it logs.
#include "http2/client.h"
#include "support/fake_h2_conn.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace {

namespace asio = boost::asio;
using http2::ConnState;
using http2::H2Conn;
using testsupport::Closed;
using testsupport::Closing;
using testsupport::FakeH2Conn;
using testsupport::Load;

// A connection whose relay announced a stream limit of 0 while |active| streams are open.
ConnState AtZero(uint32_t active) {
  ConnState s = Load(active, 0, 0);
  s.settingsReceived = true;
  return s;
}

const std::string kAddr = "dest:443";
const std::string kOpt = "level=DEBUG msg=getReadyH2ClientConnOpt addr=dest:443";
const std::string kAssume =
    "level=DEBUG msg=\"getReadyH2ClientConn assuming 100 MaxConcurrentStreams, server didn't "
    "tell us\" addr=dest:443";
std::string Slower(int spare) {
  return "level=DEBUG msg=\"getReadyH2ClientConn slower path\" addr=dest:443 spareCount=" +
         std::to_string(spare);
}
std::string Slowest(int spare) {
  return "level=DEBUG msg=\"getReadyH2ClientConn slowest path\" addr=dest:443 spareCount=" +
         std::to_string(spare);
}
const std::string kSpareFailed =
    "level=ERROR msg=\"Error calling c.makeNewH2ClientConn\" addr=dest:443 "
    "err=\"connection refused\" addr=dest:443";

// Connections are named by their index in the starting pool, or -1, -2, ... for the first,
// second, ... connection dialed during the test.
constexpr int kNew = -1;
constexpr int kNone = -100;

struct PoolCase {
  std::string name = {};
  std::vector<ConnState> pool = {};
  bool lowLatency = false;
  bool dialFails = false;
  bool connStartFails = false;
  // Expected:
  std::string error = {};  // empty: a connection is returned
  int chosen = kNone;
  std::vector<std::string> lines = {};
  std::vector<int> poolAfter = {};  // once every task has ended
  int dials = 0;                    // at once and for a spare
  int reserveCalls = 0;
};

void PrintTo(const PoolCase& c, std::ostream* os) { *os << c.name; }

class PoolSelectionTest : public ::testing::TestWithParam<PoolCase> {};

TEST_P(PoolSelectionTest, Selects) {
  const PoolCase& c = GetParam();
  testsupport::FakePool h;
  h.dialFails = c.dialFails;
  h.connStartFails = c.connStartFails;
  std::vector<std::shared_ptr<FakeH2Conn>> original;
  for (const ConnState& s : c.pool) {
    original.push_back(std::make_shared<FakeH2Conn>(s));
    h.pool->Add(original.back());
  }

  auto [conn, err] = testsupport::RunTask(h.ctx, h.pool->Select(kAddr, c.lowLatency));

  auto id = [&](const std::shared_ptr<H2Conn>& p) {
    for (size_t i = 0; i < original.size(); ++i) {
      if (p == original[i]) return static_cast<int>(i);
    }
    for (size_t i = 0; i < h.dialed.size(); ++i) {
      if (p == h.dialed[i]) return -1 - static_cast<int>(i);
    }
    return kNone;
  };
  if (!c.error.empty()) {
    EXPECT_EQ(err.Text(), c.error);
    EXPECT_FALSE(conn);
  } else {
    ASSERT_FALSE(err) << err.Text();
    EXPECT_EQ(id(conn), c.chosen);
  }
  EXPECT_EQ(testsupport::LogLines(h.log), c.lines);
  std::vector<int> after;
  for (const auto& p : h.pool->Connections()) after.push_back(id(p));
  EXPECT_EQ(after, c.poolAfter);
  EXPECT_EQ(h.dials, c.dials);
  int reserveCalls = 0;
  for (const auto& p : original) reserveCalls += p->reserveCalls;
  for (const auto& p : h.dialed) reserveCalls += p->reserveCalls;
  EXPECT_EQ(reserveCalls, c.reserveCalls);
  EXPECT_FALSE(h.pool->Dialling());
  if (c.chosen >= 0) {
    EXPECT_EQ(original[c.chosen]->state.reservedSlots, c.pool[c.chosen].reservedSlots + 1);
  } else if (c.chosen == kNew) {
    EXPECT_EQ(h.dialed.front()->state.reservedSlots, 0u) << "a dialed connection is not reserved";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, PoolSelectionTest,
    ::testing::Values(
        PoolCase{.name = "EmptyPoolDialsAtOnce",
                 .chosen = kNew,
                 .lines = {kOpt, Slowest(0)},
                 .poolAfter = {kNew},
                 .dials = 1},
        PoolCase{.name = "LowLatencyTakesLightConnection",
                 .pool = {Load(5, 0, 100), Load(4, 0, 100)},
                 .lowLatency = true,
                 .chosen = 1,
                 .lines = {kOpt},
                 .poolAfter = {0, 1},
                 .reserveCalls = 1},
        PoolCase{.name = "LowLatencyDialsWhenAllLoaded",
                 .pool = {Load(5, 0, 100), Load(3, 2, 100)},
                 .lowLatency = true,
                 .chosen = kNew,
                 .lines = {kOpt, Slowest(190)},
                 .poolAfter = {0, 1, kNew},
                 .dials = 1},
        PoolCase{.name = "LoadedConnectionServesOrdinaryStream",
                 .pool = {Load(50, 0, 100)},
                 .chosen = 0,
                 .lines = {kOpt},
                 .poolAfter = {0},
                 .reserveCalls = 1},
        PoolCase{.name = "OneFreeSlotSkipped",
                 .pool = {Load(9, 0, 10), Load(0, 0, 100)},
                 .chosen = 1,
                 .lines = {kOpt},
                 .poolAfter = {0, 1},
                 .reserveCalls = 1},
        PoolCase{.name = "OneFreeSlotAloneDials",
                 .pool = {Load(8, 1, 10)},
                 .chosen = kNew,
                 .lines = {kOpt, Slowest(1)},
                 .poolAfter = {0, kNew},
                 .dials = 1},
        PoolCase{.name = "NinePlusTenStartsSpare",
                 .pool = {Load(1, 0, 10), Load(0, 0, 10)},
                 .chosen = 0,
                 .lines = {kOpt, Slower(19)},
                 .poolAfter = {0, 1, kNew},
                 .dials = 1,
                 .reserveCalls = 1},
        PoolCase{.name = "TenPlusTenNoSpare",
                 .pool = {Load(0, 0, 10), Load(0, 0, 10)},
                 .chosen = 0,
                 .lines = {kOpt},
                 .poolAfter = {0, 1},
                 .reserveCalls = 1},
        PoolCase{.name = "ClosedInMiddleRemovedNextExamined",
                 .pool = {Load(10, 0, 10), Closed(), Closed(), Load(0, 0, 100)},
                 .chosen = 3,
                 .lines = {kOpt},
                 .poolAfter = {0, 3},
                 .reserveCalls = 1},
        PoolCase{.name = "ClosedAfterChosenStillRemoved",
                 .pool = {Load(0, 0, 100), Closed()},
                 .chosen = 0,
                 .lines = {kOpt},
                 .poolAfter = {0},
                 .reserveCalls = 1},
        PoolCase{.name = "GoawayCountedNotChosen",
                 .pool = {Closing(0, 100), Load(0, 0, 10)},
                 .chosen = 1,
                 .lines = {kOpt},
                 .poolAfter = {0, 1},
                 .reserveCalls = 2},
        PoolCase{.name = "GoawayAloneDials",
                 .pool = {Closing(2, 10)},
                 .chosen = kNew,
                 .lines = {kOpt, Slowest(8)},
                 .poolAfter = {0, kNew},
                 .dials = 1,
                 .reserveCalls = 1},
        PoolCase{.name = "NoSettingsAssumes100EvenAfterPick",
                 .pool = {Load(0, 0, 0), Load(0, 0, 0)},
                 .chosen = 0,
                 .lines = {kOpt, kAssume, kAssume},
                 .poolAfter = {0, 1},
                 .reserveCalls = 1},
        PoolCase{.name = "NoSettingsNearlyFullMakesSpare",
                 .pool = {Load(90, 0, 0)},
                 .chosen = 0,
                 .lines = {kOpt, kAssume, Slower(10)},
                 .poolAfter = {0, kNew},
                 .dials = 1,
                 .reserveCalls = 1},
        // The relay lowered its limit below the load: no room, and nothing added to the count.
        PoolCase{.name = "LoadOverLoweredLimitOffersNothing",
                 .pool = {Load(12, 0, 10), Load(0, 0, 15)},
                 .chosen = 1,
                 .lines = {kOpt, Slower(15)},
                 .poolAfter = {0, 1, kNew},
                 .dials = 1,
                 .reserveCalls = 1},
        // The relay allows no stream now: no dial, and after the wait the selection fails.
        PoolCase{.name = "RelayAllowingNoStreamDialsNothing",
                 .pool = {AtZero(1)},
                 .error = "the relay allows no new stream",
                 .lines = {kOpt, Slowest(0)},
                 .poolAfter = {0}},
        PoolCase{.name = "DialFailureReturnedAtOnce",
                 .dialFails = true,
                 .error = "connection refused",
                 .lines = {kOpt, Slowest(0)},
                 .poolAfter = {},
                 .dials = 1},
        PoolCase{.name = "ConnectionStartFailureAddsNothing",
                 .pool = {Closed()},
                 .connStartFails = true,
                 .error = "broken pipe",
                 .lines = {kOpt, Slowest(0)},
                 .poolAfter = {},
                 .dials = 1},
        PoolCase{.name = "SpareDialFailureLogged",
                 .pool = {Load(1, 0, 10)},
                 .dialFails = true,
                 .chosen = 0,
                 .lines = {kOpt, Slower(9), kSpareFailed},
                 .poolAfter = {0},
                 .dials = 1,
                 .reserveCalls = 1}),
    [](const ::testing::TestParamInfo<PoolCase>& info) { return info.param.name; });

// Starts |task| in the background on |ctx|, recording its result in |out|.
using Outcome = std::optional<http2::ConnResult>;
void Spawn(asio::io_context& ctx, asio::awaitable<http2::ConnResult> task, Outcome& out) {
  asio::co_spawn(ctx, std::move(task), [&out](std::exception_ptr e, http2::ConnResult r) {
    if (e) std::rethrow_exception(e);
    out = std::move(r);
  });
}

// Runs |ctx| until |done| holds, for at most a few seconds.
template <typename Pred>
void RunUntil(asio::io_context& ctx, Pred done) {
  for (int i = 0; i < 200 && !done(); ++i) {
    ctx.restart();
    ctx.run_for(std::chrono::milliseconds(10));
  }
}

// A selection that finds room is served at once while a spare's dial is held on the network,
// and no second spare starts meanwhile; the spare joins the pool when its dial ends.
TEST(PoolDials, SelectionDuringAHeldDialIsServedAtOnce) {
  testsupport::FakePool h;
  h.holdDials = true;
  auto conn = std::make_shared<FakeH2Conn>(Load(1, 0, 10));
  h.pool->Add(conn);

  Outcome results[3];
  for (auto& r : results) Spawn(h.ctx, h.pool->Select(kAddr, false), r);
  RunUntil(h.ctx, [&] { return results[0] && results[1] && results[2]; });
  ASSERT_EQ(h.dials, 1);
  EXPECT_TRUE(h.pool->Dialling()) << "the spare's dial is held";
  for (auto& r : results) {
    ASSERT_TRUE(r) << "a selection waited for the held dial";
    EXPECT_EQ(r->first, conn);
  }
  EXPECT_EQ(conn->state.reservedSlots, 3u);
  EXPECT_EQ(testsupport::LogLines(h.log), (std::vector<std::string>{kOpt, Slower(9), kOpt, kOpt}));

  h.OpenDials();
  RunUntil(h.ctx, [&] { return !h.pool->Dialling(); });
  EXPECT_EQ(h.dials, 1);
  ASSERT_EQ(h.dialed.size(), 1u);
  EXPECT_EQ(h.pool->Connections(), (std::vector<std::shared_ptr<H2Conn>>{conn, h.dialed[0]}));
}

// Selections that find no room while a dial is under way wait for that dial and take their
// share of what it made: one dial in all, whether the slowest path or a spare started it.
TEST(PoolDials, SelectionsWithoutRoomShareTheDialUnderWay) {
  for (const bool spareFirst : {false, true}) {
    SCOPED_TRACE(spareFirst ? "a spare's dial" : "a slowest path's dial");
    testsupport::FakePool h;
    h.holdDials = true;
    Outcome first;
    if (spareFirst) {
      // Takes the busy connection (14 free) and starts a spare.
      h.pool->Add(std::make_shared<FakeH2Conn>(Load(6, 0, 20)));
      Spawn(h.ctx, h.pool->Select(kAddr, false), first);
    } else {
      Spawn(h.ctx, h.pool->Select(kAddr, false), first);  // dials on the empty pool
    }
    RunUntil(h.ctx, [&] { return h.dials == 1; });
    // Low latency: the busy connection's load is too high, so these find no room.
    Outcome waiting[2];
    for (auto& r : waiting) Spawn(h.ctx, h.pool->Select(kAddr, true), r);
    RunUntil(h.ctx, [&] { return testsupport::LogLines(h.log).size() >= 6; });
    EXPECT_FALSE(waiting[0] || waiting[1]);
    EXPECT_EQ(h.dials, 1) << "a second dial while one is under way";

    h.OpenDials();
    RunUntil(h.ctx, [&] { return first && waiting[0] && waiting[1]; });
    ASSERT_TRUE(first && waiting[0] && waiting[1]);
    EXPECT_EQ(h.dials, 1);
    ASSERT_EQ(h.dialed.size(), 1u);
    for (auto& r : waiting) EXPECT_EQ(r->first, h.dialed[0]);
    EXPECT_EQ(h.dialed[0]->state.reservedSlots, 2u) << "each waiter holds a reservation";
  }
}

// The selections that waited for a dial get its failure; none dials again.
TEST(PoolDials, WaitersGetTheFailureOfTheDialTheyWaitedFor) {
  testsupport::FakePool h;
  h.holdDials = true;
  h.failFirstDials = 1;
  Outcome results[3];
  for (auto& r : results) Spawn(h.ctx, h.pool->Select(kAddr, false), r);
  RunUntil(h.ctx, [&] { return testsupport::LogLines(h.log).size() >= 6; });
  h.OpenDials();
  RunUntil(h.ctx, [&] { return results[0] && results[1] && results[2]; });
  for (auto& r : results) {
    ASSERT_TRUE(r);
    EXPECT_EQ(r->second.Text(), "connection refused");
  }
  EXPECT_EQ(h.dials, 1);
}

// While the relay allows no stream on a connection, a selection neither dials nor takes it: it
// waits until the relay raises its limit there.
TEST(PoolDials, RelayAllowingNoStreamIsWaitedFor) {
  testsupport::FakePool h(std::chrono::seconds(20));
  auto full = std::make_shared<FakeH2Conn>(AtZero(1));
  h.pool->Add(full);
  Outcome result;
  Spawn(h.ctx, h.pool->Select(kAddr, false), result);
  RunUntil(h.ctx, [&] { return testsupport::LogLines(h.log).size() >= 2; });
  EXPECT_FALSE(result);

  full->state.peerMaxConcurrentStreams = 100;
  full->idleHandler();  // the relay's new SETTINGS
  RunUntil(h.ctx, [&] { return result.has_value(); });
  ASSERT_TRUE(result);
  EXPECT_EQ(result->first, full);
  EXPECT_EQ(h.dials, 0);
}

}  // namespace
