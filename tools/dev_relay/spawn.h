// Starts a task of the development relay; an unexpected exception is reported on stderr instead
// of ending the process.
#pragma once

#include "base/spawn.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <cstdio>
#include <exception>

namespace devrelay {

inline void Spawn(const boost::asio::any_io_executor& ex, boost::asio::awaitable<void> task) {
  base::Spawn(ex, std::move(task), [](std::exception_ptr e) {
    std::fprintf(stderr, "dev-relay: task failed: %s\n", base::TaskExceptionText(e).c_str());
  });
}

}  // namespace devrelay
