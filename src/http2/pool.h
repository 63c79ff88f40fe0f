// Pool: the HTTP/2 connections to the relay. A selection hands out a connection with room for
// one more stream (with a reservation made for the caller) and asks for a spare connection
// ahead of need; dials run one at a time and never hold a selection that finds room. Its upkeep
// closes the connections it does not need. Everything runs on the client's one event loop.
#pragma once

#include "base/error.h"
#include "base/log.h"
#include "http2/h2_conn.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace http2 {

// How long a pooled connection may hold no stream before the pool closes it, unless it is the
// pool's one spare (the first such connection in the pool's order).
inline constexpr std::chrono::seconds kIdleConnTimeout{60};
// How long a selection waits for room while the relay allows no stream on any connection.
inline constexpr std::chrono::seconds kRoomWaitLimit{30};

using ConnResult = std::pair<std::shared_ptr<H2Conn>, base::Error>;

struct PoolConfig {
  boost::asio::any_io_executor executor;
  base::Logger logger;
  // Makes one new relay connection (dial and connection start); the error goes back unchanged.
  std::function<boost::asio::awaitable<ConnResult>()> dial;
  std::chrono::nanoseconds idleConnTimeout = kIdleConnTimeout;
  std::chrono::nanoseconds roomWaitLimit = kRoomWaitLimit;
};

class Pool : public std::enable_shared_from_this<Pool> {
 public:
  explicit Pool(PoolConfig config);
  ~Pool();
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // A connection for one more stream toward |addr| (used for logging only). Walks every
  // connection, dropping the closed ones, and picks the first with more than one free slot
  // (for |lowLatency|, also a load under 5) whose reservation succeeds; then, when fewer than
  // 20 free slots remain and no dial is under way, starts a spare dial in the background.
  // With no room: waits for a dial under way and looks again; waits for room while the relay
  // allows no stream at all (bounded by roomWaitLimit); otherwise dials itself and returns the
  // new connection without a reservation. A dial's failure goes to the selections that waited
  // for it. Fails at once once the pool drains.
  boost::asio::awaitable<ConnResult> Select(std::string addr, bool lowLatency);

  // A connection made outside the pool's own dials joins it, without a reservation.
  void Add(std::shared_ptr<H2Conn> conn);
  // The pooled connections, in the pool's order (closed ones until the next walk drops them).
  std::vector<std::shared_ptr<H2Conn>> Connections() const { return conns_; }
  // Whether a dial is under way.
  bool Dialling() const { return dialling_; }

  // Runs the upkeep soon (once, however often it is asked): drops closed connections, and
  // closes the ones not needed: beyond the first, every connection whose relay allows no
  // stream and that holds none (the first stays for the idle time, or while a selection waits
  // for room), and, beyond the one spare, every connection that has held no stream for the
  // idle time. While draining, ends each connection that holds
  // nothing with GOAWAY.
  void Tidy();

  // From now on selections fail at once, no dial starts, and connections end with GOAWAY as
  // they come to hold nothing.
  void BeginDrain();
  bool Draining() const { return draining_; }
  // Closes every connection now (their streams end with an error).
  void CloseAll();
  // Closes now every connection for which |match| holds; returns how many were closed.
  size_t CloseWhere(const std::function<bool(const H2Conn&)>& match);
  // Closes every connection that holds no stream and no reservation and, when there was any,
  // dials a new spare unless a dial is under way; returns how many were closed.
  size_t RenewIdle();

 private:
  struct Walk {
    std::shared_ptr<H2Conn> chosen;
    uint32_t spareCount = 0;
    bool relayFull = false;  // a live connection's relay allows no stream at all
  };
  Walk WalkConns(const base::Logger& L, bool lowLatency);
  // Dials one connection (the caller checked that none is under way) and adds it.
  boost::asio::awaitable<ConnResult> DialOne();
  void StartSpare(std::string addr, base::Logger L);
  static boost::asio::awaitable<void> SpareTask(std::shared_ptr<Pool> self, std::string addr,
                                                base::Logger L);
  // Waits until something in the pool changed or |deadline| passed; false on the deadline.
  boost::asio::awaitable<bool> WaitForChange(std::chrono::steady_clock::time_point deadline);
  // Wakes every waiting selection and schedules the upkeep.
  void Changed();
  void TidyNow();
  void ArmTidyTimer(std::chrono::steady_clock::time_point at);

  PoolConfig config_;
  std::vector<std::shared_ptr<H2Conn>> conns_;
  bool dialling_ = false;
  uint64_t dialsEnded_ = 0;
  base::Error lastDialErr_;  // of the dial that ended last
  bool draining_ = false;
  // Selections waiting for a change; each is woken by cancelling its timer.
  std::vector<boost::asio::steady_timer*> waiters_;

  bool tidyScheduled_ = false;
  // Fires when the next idle connection may reach the idle time; tidyAt_ is that time, or
  // none while the timer is not armed.
  boost::asio::steady_timer tidyTimer_;
  std::optional<std::chrono::steady_clock::time_point> tidyAt_;
};

}  // namespace http2
