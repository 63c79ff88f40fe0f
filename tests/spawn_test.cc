// Starting a task: it runs at once from inside its executor and only there otherwise, keeps
// the io_context running while it waits on something that is not work of its own, and hands
// an exception that leaves it to the hook. For an io_context's own executor (the small entry)
// and for a strand (plain co_spawn).
#include "base/spawn.h"

#include "base/waiter.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <exception>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

namespace asio = boost::asio;

struct ExecutorCase {
  const char* name;
  bool strand;
};

class SpawnTest : public ::testing::TestWithParam<ExecutorCase> {
 protected:
  void SetUp() override {
    if (GetParam().strand) ex_ = asio::make_strand(io);
  }
  const asio::any_io_executor& Executor() const { return ex_; }
  asio::io_context io;

 private:
  asio::any_io_executor ex_ = io.get_executor();
};

// Parks the task in |w| until someone releases it; a parked task is no work of the loop's.
asio::awaitable<void> Park(base::Waiter<void()>& w) {
  return asio::async_initiate<decltype(asio::use_awaitable), void()>(
      [&w](auto handler) { w = base::Waiter<void()>(std::move(handler)); }, asio::use_awaitable);
}

// Tasks take what they touch as parameters, which their frames keep (a lambda's captures would
// be gone with the lambda).
asio::awaitable<void> Note(std::vector<std::string>& steps, std::string first,
                           base::Waiter<void()>* parked, std::string then) {
  steps.push_back(std::move(first));
  if (parked == nullptr) co_return;
  co_await Park(*parked);
  steps.push_back(std::move(then));
}

asio::awaitable<void> Throw(const char* what) {
  co_await asio::post(asio::use_awaitable);
  throw std::runtime_error(what);
}

std::vector<std::string>* failures = nullptr;
void RecordFailure(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    failures->push_back(ex.what());
  }
}

TEST_P(SpawnTest, RunsOnItsExecutorUpToItsFirstWait) {
  std::vector<std::string> steps;
  base::Waiter<void()> parked;
  // From outside the loop: nothing runs until the loop does.
  base::Spawn(Executor(), Note(steps, "task starts", &parked, "task resumed"));
  EXPECT_TRUE(steps.empty());
  // From a task on the loop: the new task runs up to its wait before Spawn returns.
  asio::post(Executor(), [&] {
    steps.push_back("outer posts");
    base::Spawn(Executor(), Note(steps, "inner starts", nullptr, ""));
    steps.push_back("outer goes on");
  });
  io.run_for(std::chrono::milliseconds(100));
  parked.Release();
  io.restart();
  io.run_for(std::chrono::seconds(5));
  const std::vector<std::string> want = {"task starts", "outer posts", "inner starts",
                                         "outer goes on", "task resumed"};
  EXPECT_EQ(steps, want);
}

TEST_P(SpawnTest, TheLoopRunsWhileATaskWaits) {
  base::Waiter<void()> parked;
  std::vector<std::string> steps;
  base::Spawn(Executor(), Note(steps, "waits", &parked, "ended"));
  // Nothing but the parked task: run_for returns at its deadline, not for lack of work.
  const auto start = std::chrono::steady_clock::now();
  io.run_for(std::chrono::milliseconds(100));
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(90));
  EXPECT_FALSE(io.stopped());
  // Once the task ends the loop has no more work and run returns by itself.
  parked.Release();
  io.run_for(std::chrono::seconds(5));
  EXPECT_EQ(steps, (std::vector<std::string>{"waits", "ended"}));
  EXPECT_TRUE(io.stopped());
}

TEST_P(SpawnTest, AnExceptionGoesToTheHook) {
  std::vector<std::string> got;
  failures = &got;
  std::vector<std::string> steps;
  base::Spawn(Executor(), Throw("first"), RecordFailure);
  base::Spawn(Executor(), Throw("unheard"));  // no hook: dropped
  base::Spawn(Executor(), Note(steps, "no exception", nullptr, ""), RecordFailure);
  io.run_for(std::chrono::seconds(5));
  failures = nullptr;
  EXPECT_EQ(got, std::vector<std::string>{"first"});
  EXPECT_EQ(steps, std::vector<std::string>{"no exception"});
  EXPECT_TRUE(io.stopped());
}

INSTANTIATE_TEST_SUITE_P(Executors, SpawnTest,
                         ::testing::Values(ExecutorCase{"IoContext", false},
                                           ExecutorCase{"Strand", true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
