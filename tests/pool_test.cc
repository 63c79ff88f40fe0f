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
  bool makingSpare = false;  // before the selection
  bool dialFails = false;
  bool connStartFails = false;
  // Expected:
  std::string error = {};  // empty: a connection is returned
  int chosen = kNone;
  std::vector<std::string> lines = {};
  std::vector<int> poolAfter = {};  // once every task has ended
  int dials = 0;                    // at once and for a spare
  int reserveCalls = 0;
  bool makingSpareAfter = false;
};

void PrintTo(const PoolCase& c, std::ostream* os) { *os << c.name; }

class PoolSelectionTest : public ::testing::TestWithParam<PoolCase> {};

TEST_P(PoolSelectionTest, Selects) {
  const PoolCase& c = GetParam();
  testsupport::FakePoolClient h;
  h.dialFails = c.dialFails;
  h.connStartFails = c.connStartFails;
  std::vector<std::shared_ptr<FakeH2Conn>> original;
  for (const ConnState& s : c.pool) {
    original.push_back(std::make_shared<FakeH2Conn>(s));
    h.client->h2Conns.push_back(original.back());
  }
  h.client->makingSpare = c.makingSpare;

  auto [conn, err] =
      testsupport::RunTask(h.ctx, h.client->getReadyH2ClientConnOpt(kAddr, c.lowLatency));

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
  for (const auto& p : h.client->h2Conns) after.push_back(id(p));
  EXPECT_EQ(after, c.poolAfter);
  EXPECT_EQ(h.dials, c.dials);
  int reserveCalls = 0;
  for (const auto& p : original) reserveCalls += p->reserveCalls;
  for (const auto& p : h.dialed) reserveCalls += p->reserveCalls;
  EXPECT_EQ(reserveCalls, c.reserveCalls);
  EXPECT_EQ(h.client->makingSpare, c.makingSpareAfter);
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
        PoolCase{.name = "SlowestPathClearsMakingSpare",
                 .makingSpare = true,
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
        PoolCase{.name = "NinePlusTenSpareAlreadyComing",
                 .pool = {Load(1, 0, 10), Load(0, 0, 10)},
                 .makingSpare = true,
                 .chosen = 0,
                 .lines = {kOpt},
                 .poolAfter = {0, 1},
                 .reserveCalls = 1,
                 .makingSpareAfter = true},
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
        PoolCase{.name = "DialFailureReturnedAtOnce",
                 .makingSpare = true,
                 .dialFails = true,
                 .error = "connection refused",
                 .lines = {kOpt, Slowest(0)},
                 .poolAfter = {},
                 .dials = 1,
                 .makingSpareAfter = true},
        PoolCase{.name = "DialFailureKeepsFlagCleared",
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
void Spawn(asio::io_context& ctx,
           asio::awaitable<std::pair<std::shared_ptr<H2Conn>, base::Error>> task,
           std::optional<std::pair<std::shared_ptr<H2Conn>, base::Error>>& out) {
  asio::co_spawn(ctx, std::move(task),
                 [&out](std::exception_ptr e, std::pair<std::shared_ptr<H2Conn>, base::Error> r) {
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

// Selections queue up behind a dial in progress, as they do on a slow network: a selection on
// the empty pool dials, and its dial holds the pool until the test lets it end (in failure).
// Returns that selection's outcome.
using Outcome = std::optional<std::pair<std::shared_ptr<H2Conn>, base::Error>>;
std::unique_ptr<Outcome> HoldThePoolWithAFailingDial(testsupport::FakePoolClient& h) {
  auto holder = std::make_unique<Outcome>();
  h.holdDials = true;
  h.failFirstDials = 1;
  Spawn(h.ctx, h.client->getReadyH2ClientConnOpt(kAddr, false), *holder);
  RunUntil(h.ctx, [&] { return h.dials == 1; });
  return holder;
}

// A spare task that gets the pool after a slowest path made a connection does not dial.
TEST(PoolSpareTask, FlagClearedByNewConnectionMeansNoDial) {
  testsupport::FakePoolClient h;
  auto holder = HoldThePoolWithAFailingDial(h);
  auto busy = std::make_shared<FakeH2Conn>(Load(6, 0, 20));
  h.client->h2Conns.push_back(busy);

  Outcome first, second;
  // Takes the busy connection (free 14 < 20): the slower path starts the spare task, which
  // waits behind the second selection.
  Spawn(h.ctx, h.client->getReadyH2ClientConnOpt(kAddr, false), first);
  // Low latency: the busy connection's load is too high, so it dials at once.
  Spawn(h.ctx, h.client->getReadyH2ClientConnOpt(kAddr, true), second);
  RunUntil(h.ctx, [&] { return testsupport::LogLines(h.log).size() >= 4; });
  EXPECT_FALSE(first || second);

  h.OpenDials();
  RunUntil(h.ctx, [&] { return *holder && first && second; });
  h.ctx.restart();
  h.ctx.run_for(std::chrono::milliseconds(50));

  ASSERT_TRUE(*holder && first && second);
  EXPECT_EQ((*holder)->second.Text(), "connection refused");
  EXPECT_EQ(first->first, busy);
  ASSERT_EQ(h.dialed.size(), 1u);
  EXPECT_EQ(second->first, h.dialed[0]);
  EXPECT_EQ(h.dials, 2) << "the spare task found the flag cleared and must not dial";
  EXPECT_FALSE(h.client->makingSpare);
  EXPECT_EQ(testsupport::LogLines(h.log),
            (std::vector<std::string>{kOpt, Slowest(0), kOpt, kOpt, Slower(14), Slowest(13)}));
}

// Selections that meet the slower-path condition while a spare is already coming start no
// further task: one spare dial in all.
TEST(PoolSpareTask, OneSpareForManySelections) {
  testsupport::FakePoolClient h;
  auto holder = HoldThePoolWithAFailingDial(h);
  auto conn = std::make_shared<FakeH2Conn>(Load(1, 0, 10));
  h.client->h2Conns.push_back(conn);

  Outcome results[3];
  for (auto& r : results) Spawn(h.ctx, h.client->getReadyH2ClientConnOpt(kAddr, false), r);
  RunUntil(h.ctx, [&] { return testsupport::LogLines(h.log).size() >= 5; });
  h.OpenDials();
  RunUntil(h.ctx, [&] { return results[2] && h.dials == 2; });
  h.ctx.restart();
  h.ctx.run_for(std::chrono::milliseconds(50));

  ASSERT_TRUE(*holder);
  EXPECT_TRUE((*holder)->second);
  for (auto& r : results) {
    ASSERT_TRUE(r);
    EXPECT_EQ(r->first, conn);
  }
  EXPECT_EQ(conn->state.reservedSlots, 3u);
  EXPECT_EQ(h.dials, 2) << "the failed dial, then one spare";
  EXPECT_EQ(h.client->h2Conns.size(), 2u);
  EXPECT_FALSE(h.client->makingSpare);
  EXPECT_EQ(testsupport::LogLines(h.log),
            (std::vector<std::string>{kOpt, Slowest(0), kOpt, kOpt, kOpt, Slower(9)}));
}

}  // namespace
