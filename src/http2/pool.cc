// The pool of HTTP/2 connections to the relay: selection of a connection with room for one
// more stream, the spare connection made ahead of need, and the dial of a new connection.
#include "base/spawn.h"
#include "http2/client.h"
#include "http2/relay_connection.h"

namespace http2 {
namespace {

// A connection may take a low-latency stream only below this load.
constexpr uint32_t kLowLatencyMaxLoad = 5;
// A connection is chosen only with more free slots than this.
constexpr uint32_t kMinFreeSlots = 1;
// A spare connection is made when fewer free slots than this remain across the pool.
constexpr uint32_t kSpareThreshold = 20;

}  // namespace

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
  co_return made;
}

boost::asio::awaitable<std::pair<std::shared_ptr<H2Conn>, base::Error>>
Client::getReadyH2ClientConnOpt(std::string addr, bool lowLatency) {
  using Result = std::pair<std::shared_ptr<H2Conn>, base::Error>;
  base::Logger L = logger.With({base::Str("addr", addr)});
  L.Debug("getReadyH2ClientConnOpt");
  auto lock = co_await mu.ScopedLock();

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
    if (limit == 0) {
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
    if (spareCount < kSpareThreshold && !makingSpare) {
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
  auto [conn, err] = co_await self->makeNewH2ClientConn();
  if (err) {
    L.Error("Error calling c.makeNewH2ClientConn",
            {base::Err("err", err), base::Str("addr", addr)});
  }
  self->makingSpare = false;
}

}  // namespace http2
