// A suspended task's handler and where to resume it: posted, never run inside the caller, on
// the task's own executor whichever kind it is.
#include "base/waiter.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

#include <gtest/gtest.h>

#include <string>
#include <thread>

namespace {

struct ExecutorCase {
  const char* name;
  bool strand;  // a strand is not the io_context's own executor: kept boxed
};

class WaiterRelease : public ::testing::TestWithParam<ExecutorCase> {};

TEST_P(WaiterRelease, PostsOnTheTasksExecutorWithItsArguments) {
  boost::asio::io_context io;
  boost::asio::any_io_executor ex = io.get_executor();
  if (GetParam().strand) ex = boost::asio::make_strand(io);
  const std::thread::id loopThread = std::this_thread::get_id();

  std::string got;
  std::thread::id ranOn;
  // From the handler's own executor, and from one given beside it.
  base::Waiter<void(std::string)> own(boost::asio::bind_executor(ex, [&](std::string s) {
    got += s;
    ranOn = std::this_thread::get_id();
  }));
  base::Waiter<void(std::string)> given(ex, [&](std::string s) { got += s; });
  ASSERT_TRUE(own);
  ASSERT_TRUE(given);

  EXPECT_EQ(base::PostTarget(ex).Executor(), ex);
  own.Release("a");
  given.Release("b");
  EXPECT_EQ(got, "");  // not inside the call
  EXPECT_FALSE(own);
  EXPECT_FALSE(given);
  given.Release("c");  // an empty waiter does nothing

  io.run_for(std::chrono::seconds(5));
  EXPECT_EQ(got, "ab");
  EXPECT_EQ(ranOn, loopThread);
}

// A waiter taken over by assignment: the new handler runs once, the one it replaced never.
TEST(Waiter, AssignmentTakesTheHandlerOver) {
  boost::asio::io_context io;
  std::string got;
  base::Waiter<void()> slot(io.get_executor(), [&] { got += "old"; });
  base::Waiter<void()> next(io.get_executor(), [&] { got += "new"; });
  slot = std::move(next);
  EXPECT_FALSE(next);
  slot.Release();
  io.run_for(std::chrono::seconds(5));
  EXPECT_EQ(got, "new");
}

INSTANTIATE_TEST_SUITE_P(Executors, WaiterRelease,
                         ::testing::Values(ExecutorCase{"IoContext", false},
                                           ExecutorCase{"Strand", true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
