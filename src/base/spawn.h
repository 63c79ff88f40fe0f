// Starting tasks: a client's request, each burst of a tunnel direction, the tasks of a relay
// connection. The one place where an exception that leaves a task is caught and logged.
//
// co_spawn wraps every task in an entry coroutine of its own that keeps three copies of the
// executor (56 bytes each) for the completion handler it calls at the end; its frame, about 470
// bytes, is held for the task's whole life, and it always starts with a dispatch to the
// executor. Spawn starts a task on an io_context on Asio's own awaitable thread under a smaller
// entry (about 240 bytes) that keeps the io_context's executor as such (8 bytes) to count the
// task as work, goes on at once when the caller already runs on that io_context, and has no
// completion handler: an exception that leaves the task goes to |onException|.
//
// Asio offers the awaitable thread only inside boost::asio::detail, so spawn.cc is tied to the
// Boost it was checked against (a static_assert there says which). On an executor that is not
// an io_context's, Spawn is plain co_spawn.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <exception>
#include <string>

namespace base {

using TaskExceptionHook = void (*)(std::exception_ptr);

// What escaped a task, as text: the exception's what(), or "unknown exception".
std::string TaskExceptionText(std::exception_ptr e);

// Logs what escaped a task as an ERROR record "task failed" with "err" on the process logger,
// instead of letting it end the process.
void LogTaskException(std::exception_ptr e);

// Starts |task| on |ex| as co_spawn does: it runs at once when the caller is on |ex|, else it
// is dispatched there, and the io_context counts it as work until it ends. An exception that
// leaves the task goes to |onException| (nothing is done with it when that is null).
void Spawn(const boost::asio::any_io_executor& ex, boost::asio::awaitable<void> task,
           TaskExceptionHook onException = LogTaskException);

}  // namespace base
