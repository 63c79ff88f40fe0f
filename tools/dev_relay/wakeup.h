// A wake-up signal for one waiting coroutine on one executor: Notify() before or during a
// Wait() makes that Wait() return; several notifications before a wait count as one.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace devrelay {

class Wakeup {
 public:
  explicit Wakeup(const boost::asio::any_io_executor& ex)
      : timer_(ex, boost::asio::steady_timer::time_point::max()) {}

  void Notify() {
    pending_ = true;
    timer_.cancel();
  }

  boost::asio::awaitable<void> Wait() {
    if (!pending_) {
      co_await timer_.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    }
    pending_ = false;
  }

 private:
  boost::asio::steady_timer timer_;
  bool pending_ = false;
};

}  // namespace devrelay
