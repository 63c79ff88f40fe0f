// A counter that a task raises before starting others; each of them lowers it once when it
// ends, and the first task can wait until it is zero, or leave a handler to be called then.
#pragma once

#include "base/waiter.h"

#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

namespace base {

class WaitGroup {
 public:
  WaitGroup() = default;
  WaitGroup(const WaitGroup&) = delete;
  WaitGroup& operator=(const WaitGroup&) = delete;

  void Add(int64_t delta) {
    count_ += delta;
    if (count_ <= 0) WakeAll();
  }
  void Done() { Add(-1); }
  int64_t Count() const { return count_; }

  // Calls |done| on |ex| once the count is zero; never from inside this call.
  template <typename Handler>
  void AsyncWait(const boost::asio::any_io_executor& ex, Handler&& done) {
    waiters_.emplace_back(ex, std::forward<Handler>(done));
    if (count_ <= 0) WakeAll();
  }

  // Returns once the count is zero.
  boost::asio::awaitable<void> Wait() {
    if (count_ <= 0) co_return;
    co_await boost::asio::async_initiate<decltype(boost::asio::use_awaitable), void()>(
        [this](auto handler) { waiters_.emplace_back(std::move(handler)); },
        boost::asio::use_awaitable);
  }

 private:
  void WakeAll() {
    auto waiters = std::move(waiters_);
    waiters_.clear();
    for (auto& w : waiters) w.Release();
  }

  int64_t count_ = 0;
  std::vector<Waiter<void()>> waiters_;
};

}  // namespace base
