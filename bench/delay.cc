// The delaying forwarder of the load tool: stands in front of a relay on loopback and passes
// every byte on a fixed time after it arrived, each way, so that the relay seems that far away.
// A connection's first bytes can be held longer still (a slow dial: a TLS handshake that takes
// more round trips, or a lost SYN); what follows them keeps the delay, behind them.
#include "bench.h"

#include <cstdio>
#include <deque>
#include <memory>
#include <vector>

namespace bench {
namespace {

using asio::awaitable;
using asio::use_awaitable;
using Clock = std::chrono::steady_clock;
constexpr auto kTuple = asio::as_tuple(use_awaitable);
constexpr size_t kChunk = 64 * 1024;
// Bytes held per direction before the reader waits for the writer: bounds the memory of a fast
// sender, far above what a round trip of a set-up or a window of a transfer holds.
constexpr size_t kMaxHeld = 64 * 1024 * 1024;

// Bytes read at one time, to be written at |due|; no bytes: the sender's end of stream.
struct Piece {
  Clock::time_point due;
  std::vector<char> bytes;
};

// One direction of a forwarded connection: what was read and is not yet due.
struct Direction {
  explicit Direction(const asio::any_io_executor& ex)
      : wake(ex, Clock::time_point::max()), room(ex, Clock::time_point::max()) {}
  std::deque<Piece> held;
  size_t heldBytes = 0;
  bool ended = false;       // the reader has stopped (end of stream or error)
  asio::steady_timer wake;  // the writer waits on it for the next piece
  asio::steady_timer room;  // the reader waits on it while kMaxHeld bytes are held
};

struct Link {
  Link(tcp::socket c, tcp::socket r)
      : client(std::move(c)),
        relay(std::move(r)),
        up(client.get_executor()),
        down(client.get_executor()) {}
  tcp::socket client, relay;
  Direction up, down;
  void Close() {
    boost::system::error_code ignored;
    client.close(ignored);
    relay.close(ignored);
    up.wake.cancel();
    up.room.cancel();
    down.wake.cancel();
    down.room.cancel();
  }
};

// |link| keeps the connection alive while it reads.
awaitable<void> Read([[maybe_unused]] std::shared_ptr<Link> link, tcp::socket& from, Direction& d,
                     Clock::duration delay, Clock::duration firstExtra) {
  bool first = true;
  for (;;) {
    while (d.heldBytes >= kMaxHeld) {
      d.room.expires_at(Clock::time_point::max());
      co_await d.room.async_wait(kTuple);
      if (!from.is_open()) co_return;
    }
    std::vector<char> buf(kChunk);
    auto [ec, n] = co_await from.async_read_some(asio::buffer(buf), kTuple);
    Clock::duration wait = delay + (first ? firstExtra : Clock::duration::zero());
    first = false;
    if (ec) {
      d.held.push_back({Clock::now() + wait, {}});
      d.ended = true;
      d.wake.cancel();
      co_return;
    }
    buf.resize(n);
    d.heldBytes += n;
    d.held.push_back({Clock::now() + wait, std::move(buf)});
    d.wake.cancel();
  }
}

awaitable<void> Write(std::shared_ptr<Link> link, tcp::socket& to, Direction& d) {
  for (;;) {
    if (d.held.empty()) {
      d.wake.expires_at(Clock::time_point::max());
      co_await d.wake.async_wait(kTuple);
      if (!to.is_open()) co_return;
      continue;
    }
    if (Clock::now() < d.held.front().due) {
      d.wake.expires_at(d.held.front().due);
      co_await d.wake.async_wait(kTuple);
      if (!to.is_open()) co_return;
      continue;
    }
    Piece p = std::move(d.held.front());
    d.held.pop_front();
    if (p.bytes.empty()) {
      // The sender's end comes through as it went: a close, or a half-close the peer may answer.
      boost::system::error_code ignored;
      to.shutdown(tcp::socket::shutdown_send, ignored);
      if (link->up.ended && link->down.ended && link->up.held.empty() && link->down.held.empty()) {
        link->Close();
      }
      co_return;
    }
    auto [ec, w] = co_await asio::async_write(to, asio::buffer(p.bytes), kTuple);
    if (ec) {
      link->Close();
      co_return;
    }
    d.heldBytes -= p.bytes.size();
    d.room.cancel();
  }
}

struct DelayConfig {
  uint16_t targetPort;
  Clock::duration delay;
  Clock::duration dialExtra;
};

awaitable<void> Forward(tcp::socket client, DelayConfig cfg) {
  auto ex = client.get_executor();
  tcp::socket relay(ex);
  auto [ec] = co_await relay.async_connect(
      tcp::endpoint(asio::ip::make_address("127.0.0.1"), cfg.targetPort), kTuple);
  if (ec) co_return;
  client.set_option(tcp::no_delay(true));
  relay.set_option(tcp::no_delay(true));
  auto link = std::make_shared<Link>(std::move(client), std::move(relay));
  asio::co_spawn(ex, Read(link, link->client, link->up, cfg.delay, cfg.dialExtra), asio::detached);
  asio::co_spawn(ex, Read(link, link->relay, link->down, cfg.delay, Clock::duration::zero()),
                 asio::detached);
  asio::co_spawn(ex, Write(link, link->relay, link->up), asio::detached);
  asio::co_spawn(ex, Write(link, link->client, link->down), asio::detached);
}

}  // namespace

int RunDelay(uint16_t port, uint16_t targetPort, int delayUs, int dialExtraMs) {
  RaiseNofile();
  asio::io_context io(1);
  tcp::acceptor acc = Listen(io, "127.0.0.1", port, "delay");
  DelayConfig cfg{targetPort, std::chrono::microseconds(delayUs),
                  std::chrono::milliseconds(dialExtraMs)};
  auto ex = io.get_executor();
  asio::co_spawn(io,
                 AcceptForever(acc,
                               [ex, cfg](tcp::socket s) {
                                 // One line per connection, so that a run can count the proxy's
                                 // dials.
                                 std::printf("connection accepted\n");
                                 std::fflush(stdout);
                                 asio::co_spawn(ex, Forward(std::move(s), cfg), asio::detached);
                               }),
                 asio::detached);
  io.run();
  return 0;
}

}  // namespace bench
