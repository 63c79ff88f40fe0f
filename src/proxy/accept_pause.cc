/*
 * Sorts accept failures into those worth another try and works out the growing wait between tries,
 * keeping only the last pause as its state.
 */
#include "proxy/accept_pause.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <cerrno>

namespace proxy {

namespace asio = boost::asio;

bool isTemporaryAcceptError(const boost::system::error_code& ec) {
  if (ec.category() != boost::system::system_category()) return false;
  switch (ec.value()) {
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
    case EINTR:
    case EAGAIN:
    case ETIMEDOUT:
    case ECONNABORTED:
      return true;
  }
  return false;
}

std::chrono::milliseconds AcceptPause::Next() {
  // Zero means no failure since the last success. The pauses then run 5, 10, 20 and so on to 640
  // ms; the next doubling, 1280, is cut to 1000.
  pause_ = pause_.count() == 0 ? kFirst : std::min(pause_ * 2, kMax);
  return pause_;
}

asio::awaitable<void> AcceptPause::Sleep(std::chrono::milliseconds pause) {
  asio::steady_timer timer(co_await asio::this_coro::executor, pause);
  co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
}

}  // namespace proxy
