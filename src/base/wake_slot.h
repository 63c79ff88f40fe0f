// A place where one task waits until another part of the event loop wakes it. A wake with no
// waiter is kept, so the next wait returns at once; several wakes before a wait count as one.
// Wake() never runs the waiter inline: it is posted to the waiter's executor, so it is safe to
// call from inside library callbacks.
#pragma once

#include "base/waiter.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <utility>

namespace base {

class WakeSlot {
 public:
  WakeSlot() = default;
  WakeSlot(const WakeSlot&) = delete;
  WakeSlot& operator=(const WakeSlot&) = delete;

  // Waits for the next Wake(), or returns at once after a wake that found no waiter. One
  // waiter at a time; callers re-check their condition in a loop, since a wake only means
  // "something changed".
  boost::asio::awaitable<void> Wait() {
    return boost::asio::async_initiate<decltype(boost::asio::use_awaitable), void()>(
        [this](auto handler) {
          waiter_ = Waiter<void()>(std::move(handler));
          if (pending_) Wake();
        },
        boost::asio::use_awaitable);
  }

  // Makes |handler| the waiter, to be posted to |ex| by the next Wake() (at once after a wake
  // that found no waiter): a wait that needs no coroutine frame of its own.
  template <typename Handler>
  void Park(const boost::asio::any_io_executor& ex, Handler&& handler) {
    waiter_ = Waiter<void()>(ex, std::forward<Handler>(handler));
    if (pending_) Wake();
  }

  // Resumes the waiter, or, when there is none, lets the next wait return at once.
  void Wake() {
    pending_ = !waiter_;
    waiter_.Release();
  }

  // Forgets a wake that found no waiter.
  void Clear() { pending_ = false; }

 private:
  Waiter<void()> waiter_;
  bool pending_ = false;
};

}  // namespace base
