#include "base/spawn.h"

#include "base/log.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/version.hpp>

#include <type_traits>
#include <utility>

namespace base {

namespace asio = boost::asio;

// Entry and awaitable_thread below are Asio's internals as Boost 1.81 has them. Another Boost
// may change them: read boost/asio/impl/co_spawn.hpp and awaitable.hpp again, then update this.
static_assert(BOOST_VERSION == 108100, "Spawn relies on the awaitable thread of Boost 1.81");

namespace {

// The io_context's executor, counting as outstanding work while it exists (8 bytes).
using WorkTracked = std::decay_t<decltype(asio::prefer(
    std::declval<asio::io_context::executor_type>(), asio::execution::outstanding_work.tracked))>;

// The bottom frame of the task's awaitable thread.
asio::awaitable<asio::detail::awaitable_thread_entry_point> Entry(asio::awaitable<void> task,
                                                                  WorkTracked work,
                                                                  TaskExceptionHook onException,
                                                                  bool onLoop) {
  // Onto the executor first, as co_spawn does; a caller already on it goes on at once.
  if (!onLoop) co_await asio::dispatch(asio::use_awaitable);
  std::exception_ptr e;
  try {
    co_await std::move(task);
  } catch (...) {
    e = std::current_exception();
  }
  if (e && onException != nullptr) onException(e);
  (void)work;  // held until the task has ended
}

}  // namespace

std::string TaskExceptionText(std::exception_ptr e) {
  if (!e) return {};
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (...) {
    return "unknown exception";
  }
}

void LogTaskException(std::exception_ptr e) {
  if (e) DefaultLogger().Error("task failed", {Str("err", TaskExceptionText(e))});
}

void Spawn(const asio::any_io_executor& ex, asio::awaitable<void> task,
           TaskExceptionHook onException) {
  if (const auto* loop = ex.target<asio::io_context::executor_type>()) {
    WorkTracked work = asio::prefer(*loop, asio::execution::outstanding_work.tracked);
    const bool onLoop = loop->running_in_this_thread();
    asio::detail::awaitable_thread<asio::any_io_executor>(
        Entry(std::move(task), std::move(work), onException, onLoop), ex, asio::cancellation_slot(),
        asio::cancellation_state())
        .launch();
    return;
  }
  asio::co_spawn(ex, std::move(task), [onException](std::exception_ptr e) {
    if (e && onException != nullptr) onException(e);
  });
}

}  // namespace base
