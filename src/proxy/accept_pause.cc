#include "proxy/accept_pause.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>

namespace proxy {

namespace asio = boost::asio;

std::chrono::milliseconds AcceptPause::Next() {
  pause_ = pause_.count() == 0 ? kFirst : std::min(pause_ * 2, kMax);
  return pause_;
}

asio::awaitable<void> AcceptPause::Sleep(std::chrono::milliseconds pause) {
  asio::steady_timer timer(co_await asio::this_coro::executor, pause);
  co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
}

}  // namespace proxy
