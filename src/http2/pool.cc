// The pool of HTTP/2 connections to the relay: selection of a connection with room for one
// more stream, the spare connection made ahead of need, the dial of a new connection, and the
// upkeep that closes connections the pool does not need.
#include "base/spawn.h"
#include "http2/client.h"
#include "http2/relay_connection.h"

#include <algorithm>
#include <optional>

namespace http2 {
namespace {

// A connection may take a low-latency stream only below this load.
constexpr uint32_t kLowLatencyMaxLoad = 5;
// A connection is chosen only with more free slots than this.
constexpr uint32_t kMinFreeSlots = 1;
// A spare connection is made when fewer free slots than this remain across the pool.
constexpr uint32_t kSpareThreshold = 20;

const char kDraining[] = "the relay client is draining: no new tunnel is opened";

}  // namespace

void Client::BeginDrain() {
  if (draining) return;
  draining = true;
  if (tlsConn && tlsConn->stream) {
    boost::system::error_code ignored;
    tlsConn->stream->lowest_layer().close(ignored);
  }
  // Connections that hold no stream go now; the others as their last stream ends, through
  // the upkeep their idle handler starts.
  scheduleTidy();
}

void Client::CutAll() {
  BeginDrain();
  for (const std::shared_ptr<H2Conn>& c : h2Conns) c->Close();
}

boost::asio::awaitable<std::pair<std::shared_ptr<H2Conn>, base::Error>>
Client::makeNewH2ClientConn() {
  using Result = std::pair<std::shared_ptr<H2Conn>, base::Error>;
  if (!h2Transport || !h2Transport->dial) {
    co_return Result{nullptr, base::Error::New("the HTTP/2 transport is not set up")};
  }
  auto [tls, err] = co_await h2Transport->dial();
  if (err) co_return Result{nullptr, err};
  Result made;
  if (h2ConnFactory) {
    made = co_await h2ConnFactory(std::move(tls), *h2Transport);
  } else {
    made = co_await NewRelayConnection(std::move(tls), *h2Transport);
  }
  if (made.second) co_return Result{nullptr, made.second};
  if (!made.first) co_return Result{nullptr, base::Error::New("HTTP/2 connection not made")};
  h2Conns.push_back(made.first);
  std::weak_ptr<Client> weak = weak_from_this();
  made.first->SetIdleHandler([weak] {
    if (std::shared_ptr<Client> self = weak.lock()) self->scheduleTidy();
  });
  // A connection that never gets a stream must reach its idle time too.
  scheduleTidy();
  co_return made;
}

boost::asio::awaitable<std::pair<std::shared_ptr<H2Conn>, base::Error>>
Client::getReadyH2ClientConnOpt(std::string addr, bool lowLatency) {
  using Result = std::pair<std::shared_ptr<H2Conn>, base::Error>;
  base::Logger L = logger.With({base::Str("addr", addr)});
  L.Debug("getReadyH2ClientConnOpt");
  if (draining) co_return Result{nullptr, base::Error::New(kDraining)};
  auto lock = co_await mu.ScopedLock();
  if (draining) co_return Result{nullptr, base::Error::New(kDraining)};

  std::shared_ptr<H2Conn> chosen;
  uint32_t spareCount = 0;
  size_t i = 0;
  while (i < h2Conns.size()) {
    const std::shared_ptr<H2Conn>& c = h2Conns[i];
    const ConnState st = c->State();
    if (st.closed) {
      // Removed in place: the next connection is examined at the same position.
      h2Conns.erase(h2Conns.begin() + static_cast<std::ptrdiff_t>(i));
      continue;
    }
    const uint32_t a = st.activeStreams + st.reservedSlots;
    uint32_t limit = st.peerMaxConcurrentStreams;
    // A relay that announced a limit of 0 takes no stream now: no room, nothing assumed.
    if (limit == 0 && !st.settingsReceived) {
      L.Debug("getReadyH2ClientConn assuming 100 MaxConcurrentStreams, server didn't tell us");
      limit = kAssumedStreamLimit;
    }
    // A relay that lowered its limit below the load leaves the connection no room at all.
    const uint32_t b = a < limit ? limit - a : 0;
    spareCount += b;
    if ((!lowLatency || a < kLowLatencyMaxLoad) && b > kMinFreeSlots && !chosen &&
        c->ReserveNewRequest()) {
      chosen = c;
    }
    ++i;
  }

  if (chosen) {
    if (spareCount < kSpareThreshold && !makingSpare && !draining) {
      L.Debug("getReadyH2ClientConn slower path", {base::Uint("spareCount", spareCount)});
      makingSpare = true;
      startSpareTask(addr, L);
    }
    co_return Result{chosen, {}};
  }

  L.Debug("getReadyH2ClientConn slowest path", {base::Uint("spareCount", spareCount)});
  auto [conn, err] = co_await makeNewH2ClientConn();
  if (err) co_return Result{nullptr, err};
  makingSpare = false;
  co_return Result{conn, {}};
}

void Client::startSpareTask(std::string addr, base::Logger L) {
  base::Spawn(executor, makeSpare(shared_from_this(), std::move(addr), std::move(L)));
}

boost::asio::awaitable<void> Client::makeSpare(std::shared_ptr<Client> self, std::string addr,
                                               base::Logger L) {
  auto lock = co_await self->mu.ScopedLock();
  // A slowest path may have made a connection while this task waited: then nothing to do.
  if (!self->makingSpare) co_return;
  if (self->draining) {
    self->makingSpare = false;
    co_return;
  }
  auto [conn, err] = co_await self->makeNewH2ClientConn();
  if (err) {
    L.Error("Error calling c.makeNewH2ClientConn",
            {base::Err("err", err), base::Str("addr", addr)});
  }
  self->makingSpare = false;
}

void Client::scheduleTidy() {
  if (tidyScheduled) return;
  tidyScheduled = true;
  base::Spawn(executor, tidyPool(shared_from_this()));
}

boost::asio::awaitable<void> Client::tidyPool(std::shared_ptr<Client> self) {
  using Clock = std::chrono::steady_clock;
  auto lock = co_await self->mu.ScopedLock();
  // Changes from here on need another run.
  self->tidyScheduled = false;
  const Clock::time_point now = Clock::now();
  std::optional<Clock::time_point> next;
  bool spareKept = false;
  std::vector<std::shared_ptr<H2Conn>>& conns = self->h2Conns;
  for (size_t i = 0; i < conns.size();) {
    const ConnState st = conns[i]->State();
    bool drop = st.closed;
    // Unused, and no stream about to start: a reservation or a round trip in progress shows
    // in the counts, and both begin only under mu.
    const bool unused = !st.closed && !st.closing && st.activeStreams == 0 && st.reservedSlots == 0;
    if (self->draining) {
      // Nothing new comes: a connection that holds nothing ends in order.
      if (!st.closed && st.activeStreams == 0 && st.reservedSlots == 0) conns[i]->GoAway();
    } else if (unused) {
      if (st.settingsReceived && st.peerMaxConcurrentStreams == 0) {
        drop = true;  // it offers nothing, and the next stream may dial anew
      } else if (!spareKept) {
        spareKept = true;
      } else if (now - st.lastIdle >= self->idleConnTimeout) {
        drop = true;
      } else {
        const Clock::time_point expiry =
            st.lastIdle + std::chrono::duration_cast<Clock::duration>(self->idleConnTimeout);
        next = next ? std::min(*next, expiry) : expiry;
      }
    }
    if (drop) {
      if (!st.closed) conns[i]->Close();
      conns.erase(conns.begin() + static_cast<std::ptrdiff_t>(i));
      continue;
    }
    ++i;
  }
  if (!next || (self->tidyAt && *self->tidyAt <= *next)) co_return;
  if (!self->tidyTimer) {
    self->tidyTimer = std::make_unique<boost::asio::steady_timer>(self->executor);
  }
  self->tidyAt = next;
  self->tidyTimer->expires_at(*next);
  std::weak_ptr<Client> weak = self;
  self->tidyTimer->async_wait([weak](const boost::system::error_code& ec) {
    if (ec) return;  // re-armed for an earlier time, or the client is going away
    std::shared_ptr<Client> client = weak.lock();
    if (!client) return;
    client->tidyAt.reset();
    client->scheduleTidy();
  });
}

}  // namespace http2
