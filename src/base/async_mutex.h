// A mutex for coroutines on one event loop: a task that must wait across I/O while holding it
// (a dial, say) suspends instead of blocking the thread; waiters get it in FIFO order.
#pragma once

#include "base/waiter.h"

#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <deque>
#include <utility>

namespace base {

class AsyncMutex {
 public:
  AsyncMutex() = default;
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  // Releases the mutex when it goes out of scope.
  class Guard {
   public:
    explicit Guard(AsyncMutex* mu) : mu_(mu) {}
    Guard(Guard&& o) noexcept : mu_(std::exchange(o.mu_, nullptr)) {}
    Guard& operator=(Guard&&) = delete;
    ~Guard() {
      if (mu_) mu_->Unlock();
    }

   private:
    AsyncMutex* mu_;
  };

  // Waits until the mutex is free and takes it.
  boost::asio::awaitable<void> Lock() {
    if (!locked_) {
      locked_ = true;
      co_return;
    }
    co_await boost::asio::async_initiate<decltype(boost::asio::use_awaitable), void()>(
        [this](auto handler) { waiters_.emplace_back(std::move(handler)); },
        boost::asio::use_awaitable);
  }

  // Lock() and a Guard that unlocks.
  boost::asio::awaitable<Guard> ScopedLock() {
    co_await Lock();
    co_return Guard(this);
  }

  bool TryLock() {
    if (locked_) return false;
    locked_ = true;
    return true;
  }

  // Hands the mutex to the first waiter, if any, or frees it.
  void Unlock() {
    if (waiters_.empty()) {
      locked_ = false;
      return;
    }
    Waiter<void()> next = std::move(waiters_.front());
    waiters_.pop_front();
    next.Release();
  }

  bool Locked() const { return locked_; }

 private:
  bool locked_ = false;
  std::deque<Waiter<void()>> waiters_;
};

}  // namespace base
