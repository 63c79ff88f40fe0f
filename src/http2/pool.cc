#include "http2/pool.h"

#include "base/spawn.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>

namespace http2 {
namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

// A connection may take a low-latency stream only below this load.
constexpr uint32_t kLowLatencyMaxLoad = 5;
// A connection is chosen only with more free slots than this.
constexpr uint32_t kMinFreeSlots = 1;
// A spare connection is made when fewer free slots than this remain across the pool.
constexpr uint32_t kSpareThreshold = 20;

const char kDraining[] = "the relay client is draining: no new tunnel is opened";
const char kNoRoom[] = "the relay allows no new stream";

bool HoldsNothing(const ConnState& st) { return st.activeStreams == 0 && st.reservedSlots == 0; }

// The relay's own word that it takes no stream on this connection now.
bool AllowsNone(const ConnState& st) {
  return st.settingsReceived && st.peerMaxConcurrentStreams == 0;
}

}  // namespace

Pool::Pool(PoolConfig config) : config_(std::move(config)), tidyTimer_(config_.executor) {}

Pool::~Pool() = default;

void Pool::Add(std::shared_ptr<H2Conn> conn) {
  std::weak_ptr<Pool> weak = weak_from_this();
  conn->SetIdleHandler([weak] {
    if (std::shared_ptr<Pool> self = weak.lock()) self->Changed();
  });
  conns_.push_back(std::move(conn));
  // A connection that never gets a stream must reach its idle time too.
  Changed();
}

Pool::Walk Pool::WalkConns(const base::Logger& L, bool lowLatency) {
  Walk w;
  size_t i = 0;
  while (i < conns_.size()) {
    const std::shared_ptr<H2Conn>& c = conns_[i];
    const ConnState st = c->State();
    if (st.closed) {
      // Removed in place: the next connection is examined at the same position.
      conns_.erase(conns_.begin() + static_cast<std::ptrdiff_t>(i));
      continue;
    }
    const uint32_t a = st.activeStreams + st.reservedSlots;
    uint32_t limit = st.peerMaxConcurrentStreams;
    // A relay that announced a limit of 0 takes no stream now: no room, nothing assumed.
    if (limit == 0 && !st.settingsReceived) {
      L.Debug("getReadyH2ClientConn assuming 100 MaxConcurrentStreams, server didn't tell us");
      limit = kAssumedStreamLimit;
    }
    if (!st.closing && AllowsNone(st)) w.relayFull = true;
    // A relay that lowered its limit below the load leaves the connection no room at all.
    const uint32_t b = a < limit ? limit - a : 0;
    w.spareCount += b;
    if ((!lowLatency || a < kLowLatencyMaxLoad) && b > kMinFreeSlots && !w.chosen &&
        c->ReserveNewRequest()) {
      w.chosen = c;
    }
    ++i;
  }
  return w;
}

asio::awaitable<ConnResult> Pool::Select(std::string addr, bool lowLatency) {
  base::Logger L = config_.logger.With({base::Str("addr", addr)});
  L.Debug("getReadyH2ClientConnOpt");
  const Clock::time_point deadline =
      Clock::now() + std::chrono::duration_cast<Clock::duration>(config_.roomWaitLimit);
  for (;;) {
    if (draining_) co_return ConnResult{nullptr, base::Error::New(kDraining)};
    Walk w = WalkConns(L, lowLatency);
    if (w.chosen) {
      if (w.spareCount < kSpareThreshold && !dialling_) {
        L.Debug("getReadyH2ClientConn slower path", {base::Uint("spareCount", w.spareCount)});
        StartSpare(addr, L);
      }
      co_return ConnResult{w.chosen, {}};
    }
    L.Debug("getReadyH2ClientConn slowest path", {base::Uint("spareCount", w.spareCount)});
    if (dialling_) {
      // One dial at a time: this selection takes its share of the one under way.
      const uint64_t ended = dialsEnded_;
      if (!co_await WaitForChange(deadline)) {
        co_return ConnResult{nullptr, base::Error::New(kNoRoom)};
      }
      if (dialsEnded_ != ended && lastDialErr_) co_return ConnResult{nullptr, lastDialErr_};
      continue;
    }
    if (w.relayFull) {
      // Another connection would hear the same: wait until the relay makes room.
      if (!co_await WaitForChange(deadline)) {
        co_return ConnResult{nullptr, base::Error::New(kNoRoom)};
      }
      continue;
    }
    co_return co_await DialOne();
  }
}

asio::awaitable<ConnResult> Pool::DialOne() {
  dialling_ = true;
  auto self = shared_from_this();
  ConnResult made{nullptr, base::Error::New("the pool cannot dial")};
  if (config_.dial) made = co_await config_.dial();
  if (!made.second && !made.first) made.second = base::Error::New("HTTP/2 connection not made");
  dialling_ = false;
  ++dialsEnded_;
  lastDialErr_ = made.second;
  if (made.second) {
    made.first.reset();
    Changed();
  } else {
    Add(made.first);  // wakes the selections that waited for this dial
  }
  co_return made;
}

void Pool::StartSpare(std::string addr, base::Logger L) {
  // Marked at once, so the next selection does not start another.
  dialling_ = true;
  base::Spawn(config_.executor, SpareTask(shared_from_this(), std::move(addr), std::move(L)));
}

asio::awaitable<void> Pool::SpareTask(std::shared_ptr<Pool> self, std::string addr,
                                      base::Logger L) {
  if (self->draining_) {
    self->dialling_ = false;
    self->Changed();
    co_return;
  }
  auto [conn, err] = co_await self->DialOne();
  if (err) {
    L.Error("Error calling c.makeNewH2ClientConn",
            {base::Err("err", err), base::Str("addr", addr)});
  }
}

asio::awaitable<bool> Pool::WaitForChange(Clock::time_point deadline) {
  asio::steady_timer timer(config_.executor, deadline);
  waiters_.push_back(&timer);
  auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  // Still listed when the deadline came first.
  std::erase(waiters_, &timer);
  co_return ec == asio::error::operation_aborted || Clock::now() < deadline;
}

void Pool::Changed() {
  for (asio::steady_timer* t : std::exchange(waiters_, {})) t->cancel();
  Tidy();
}

void Pool::Tidy() {
  if (tidyScheduled_) return;
  tidyScheduled_ = true;
  asio::post(config_.executor, [weak = weak_from_this()] {
    if (std::shared_ptr<Pool> self = weak.lock()) self->TidyNow();
  });
}

void Pool::TidyNow() {
  tidyScheduled_ = false;
  const Clock::time_point now = Clock::now();
  const auto idleTime = std::chrono::duration_cast<Clock::duration>(config_.idleConnTimeout);
  std::optional<Clock::time_point> next;
  bool spareKept = false;
  bool fullKept = false;
  for (size_t i = 0; i < conns_.size();) {
    const ConnState st = conns_[i]->State();
    bool drop = st.closed;
    // Unused, and no stream about to start: a reservation shows in the counts, and a
    // selection reserves in the same step as it chooses.
    const bool unused = !st.closed && !st.closing && HoldsNothing(st);
    if (draining_) {
      // Nothing new comes: a connection that holds nothing ends in order.
      if (!st.closed && HoldsNothing(st)) conns_[i]->GoAway();
    } else if (unused) {
      if (AllowsNone(st)) {
        // It offers nothing now, but it is where the relay will say that it has room again
        // (selections wait for that rather than dial): one such connection stays, for the idle
        // time or while selections wait; the others go.
        const Clock::time_point expiry = st.lastIdle + idleTime;
        if (fullKept || (waiters_.empty() && now >= expiry)) {
          drop = true;
        } else {
          fullKept = true;
          next = next ? std::min(*next, expiry) : expiry;
        }
      } else if (!spareKept) {
        spareKept = true;
      } else if (now - st.lastIdle >= idleTime) {
        drop = true;
      } else {
        const Clock::time_point expiry = st.lastIdle + idleTime;
        next = next ? std::min(*next, expiry) : expiry;
      }
    }
    if (drop) {
      if (!st.closed) conns_[i]->Close();
      conns_.erase(conns_.begin() + static_cast<std::ptrdiff_t>(i));
      continue;
    }
    ++i;
  }
  if (next) ArmTidyTimer(*next);
}

void Pool::ArmTidyTimer(Clock::time_point at) {
  if (tidyAt_ && *tidyAt_ <= at) return;
  tidyAt_ = at;
  tidyTimer_.expires_at(at);
  tidyTimer_.async_wait([weak = weak_from_this()](const boost::system::error_code& ec) {
    if (ec) return;  // re-armed for an earlier time, or the pool is going away
    std::shared_ptr<Pool> self = weak.lock();
    if (!self) return;
    self->tidyAt_.reset();
    self->Tidy();
  });
}

void Pool::BeginDrain() {
  if (draining_) return;
  draining_ = true;
  // Waiting selections fail; connections that hold nothing go now, the others as they empty.
  Changed();
}

void Pool::CloseAll() {
  for (const std::shared_ptr<H2Conn>& c : conns_) c->Close();
}

size_t Pool::CloseWhere(const std::function<bool(const H2Conn&)>& match) {
  size_t n = 0;
  for (const std::shared_ptr<H2Conn>& c : conns_) {
    if (c->State().closed || !match(*c)) continue;
    c->Close();
    ++n;
  }
  if (n > 0) Changed();
  return n;
}

size_t Pool::RenewIdle() {
  const size_t n = CloseWhere([](const H2Conn& c) { return HoldsNothing(c.State()); });
  std::erase_if(conns_, [](const std::shared_ptr<H2Conn>& c) { return c->State().closed; });
  if (n > 0 && !draining_ && !dialling_) StartSpare("", config_.logger);
  return n;
}

}  // namespace http2
