// ResumeWatch: notices that the machine resumed from sleep. The boot-time clock counts the
// time spent suspended and the monotonic clock does not; when, between two checks on a coarse
// timer, the first moved ahead of the second by more than a few seconds, the machine slept.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <functional>
#include <memory>

namespace http2 {

inline constexpr std::chrono::seconds kResumeCheckInterval{5};
// A gap smaller than this is taken for clock noise, not for sleep.
inline constexpr std::chrono::seconds kResumeGap{3};

// The time the machine has spent suspended since boot: CLOCK_BOOTTIME - CLOCK_MONOTONIC.
std::chrono::nanoseconds SuspendedSinceBoot();

class ResumeWatch : public std::enable_shared_from_this<ResumeWatch> {
 public:
  using Clock = std::function<std::chrono::nanoseconds()>;

  // Checks every |interval| how far |suspended| (SuspendedSinceBoot when empty) moved, and
  // calls |onResume| on |ex| after a move of more than kResumeGap.
  static std::shared_ptr<ResumeWatch> Start(boost::asio::any_io_executor ex,
                                            std::chrono::nanoseconds interval, Clock suspended,
                                            std::function<void()> onResume);

  ResumeWatch(boost::asio::any_io_executor ex, std::chrono::nanoseconds interval, Clock suspended,
              std::function<void()> onResume);
  // Ends the checks; |onResume| is not called again.
  void Stop();

 private:
  boost::asio::awaitable<void> Loop(std::shared_ptr<ResumeWatch> self);

  boost::asio::steady_timer timer_;
  std::chrono::nanoseconds interval_;
  Clock suspended_;
  std::function<void()> onResume_;
  bool stopped_ = false;
};

}  // namespace http2
