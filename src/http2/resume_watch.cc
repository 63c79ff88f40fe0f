/*
 * A coroutine samples a suspended-time clock on a timer and compares each sample with the one
 * before; Start spawns it, and Stop ends it through a flag and a timer cancel.
 */
#include "http2/resume_watch.h"

#include "base/spawn.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <time.h>

namespace http2 {
namespace {

std::chrono::nanoseconds Read(clockid_t clock) {
  timespec ts{};
  ::clock_gettime(clock, &ts);
  return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

}  // namespace

std::chrono::nanoseconds SuspendedSinceBoot() {
  return Read(CLOCK_BOOTTIME) - Read(CLOCK_MONOTONIC);
}

std::shared_ptr<ResumeWatch> ResumeWatch::Start(boost::asio::any_io_executor ex,
                                                std::chrono::nanoseconds interval, Clock suspended,
                                                std::function<void()> onResume) {
  if (!suspended) suspended = SuspendedSinceBoot;
  auto watch =
      std::make_shared<ResumeWatch>(ex, interval, std::move(suspended), std::move(onResume));
  // The pointer passed to Loop lives in the coroutine, so the watch keeps running even if the
  // caller drops the returned one.
  base::Spawn(ex, watch->Loop(watch));
  return watch;
}

ResumeWatch::ResumeWatch(boost::asio::any_io_executor ex, std::chrono::nanoseconds interval,
                         Clock suspended, std::function<void()> onResume)
    : timer_(ex),
      interval_(interval),
      suspended_(std::move(suspended)),
      onResume_(std::move(onResume)) {}

void ResumeWatch::Stop() {
  stopped_ = true;
  onResume_ = nullptr;
  timer_.cancel();
}

boost::asio::awaitable<void> ResumeWatch::Loop(std::shared_ptr<ResumeWatch> /*self*/) {
  std::chrono::nanoseconds last = suspended_();
  while (!stopped_) {
    timer_.expires_after(
        std::chrono::duration_cast<boost::asio::steady_timer::duration>(interval_));
    // With as_tuple a cancelled wait returns its error instead of throwing, so Stop leads to the
    // check below.
    co_await timer_.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    if (stopped_) break;
    const std::chrono::nanoseconds now = suspended_();
    // From 100 s, a sample of 103 s is not a resume, but 110 s is.
    const bool slept = now - last > kResumeGap;
    // Moves on after small gaps too, so slow drift never adds up to a resume.
    last = now;
    if (slept && onResume_) onResume_();
  }
}

}  // namespace http2
