// A place where one task waits until another part of the event loop wakes it. Wake() never
// runs the waiter inline: it is posted to the waiter's executor, so it is safe to call from
// inside nghttp2 callbacks.
#pragma once

#include "base/waiter.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <utility>

namespace http2 {

class WakeSlot {
 public:
  WakeSlot() = default;
  WakeSlot(const WakeSlot&) = delete;
  WakeSlot& operator=(const WakeSlot&) = delete;

  // Waits for the next Wake(). One waiter at a time; callers re-check their condition in a
  // loop, since a wake only means "something changed".
  boost::asio::awaitable<void> Wait() {
    return boost::asio::async_initiate<decltype(boost::asio::use_awaitable), void()>(
        [this](auto handler) { waiter_ = base::Waiter<void()>(std::move(handler)); },
        boost::asio::use_awaitable);
  }

  // Makes |handler| the waiter, to be posted to |ex| by the next Wake(): a wait that needs no
  // coroutine frame of its own.
  template <typename Handler>
  void Park(const boost::asio::any_io_executor& ex, Handler&& handler) {
    waiter_ = base::Waiter<void()>(ex, std::forward<Handler>(handler));
  }

  // Resumes the waiter, if there is one.
  void Wake() { waiter_.Release(); }

 private:
  base::Waiter<void()> waiter_;
};

}  // namespace http2
