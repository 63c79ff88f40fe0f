// Starts a detached coroutine whose unexpected exception is reported on stderr instead of
// ending the process.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>

#include <cstdio>
#include <exception>

namespace devrelay {

template <typename Executor>
void Spawn(const Executor& ex, boost::asio::awaitable<void> task) {
  boost::asio::co_spawn(ex, std::move(task), [](std::exception_ptr e) {
    if (!e) return;
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      std::fprintf(stderr, "dev-relay: task failed: %s\n", ex.what());
    }
  });
}

}  // namespace devrelay
