#include "proxy/drain.h"

#include "proxy/service_state.h"

#include <unistd.h>

namespace proxy {

namespace {

// After the last record, what the cut and the relay connections' ends queued (RST_STREAM,
// GOAWAY) gets this long to be written before the process exits.
constexpr std::chrono::milliseconds kFlushTime{50};

}  // namespace

Drain::Drain(boost::asio::io_context& io, TunnelRegistry& registry,
             std::chrono::milliseconds drainTime, base::Logger logger)
    : registry_(registry),
      drainTime_(drainTime),
      logger_(std::move(logger)),
      deadline_(io),
      exit_(io) {}

void Drain::OnBegin(std::function<void()> stop) {
  if (begun_) {
    stop();
    return;
  }
  onBegin_.push_back(std::move(stop));
}

void Drain::OnCut(std::function<void()> cut) { onCut_.push_back(std::move(cut)); }

void Drain::OnExit(std::function<void()> exit) { onExit_.push_back(std::move(exit)); }

void Drain::Begin(const std::string& signal) {
  if (begun_) return;
  begun_ = true;
  // Nothing is accepted once the record says so.
  for (auto& stop : onBegin_) stop();
  onBegin_.clear();
  notifyServiceManager("STOPPING=1", logger_);
  logger_.Info("Shutting down", {base::Str("signal", signal)});
  registry_.BeginDrain([this] { Finish(); });
  if (drainTime_.count() <= 0) {
    Cut();
    return;
  }
  deadline_.expires_after(drainTime_);
  deadline_.async_wait([this](const boost::system::error_code& ec) {
    if (!ec) Cut();
  });
}

void Drain::CutNow(const std::string& signal) {
  if (!begun_) {
    // The drain's own deadline does not matter any more.
    drainTime_ = std::chrono::milliseconds(0);
    Begin(signal);
    return;
  }
  Cut();
}

void Drain::Cut() {
  if (cut_ || finished_) return;
  cut_ = true;
  deadline_.cancel();
  registry_.CutAll();
  Finish();
}

void Drain::Finish() {
  if (finished_) return;
  finished_ = true;
  deadline_.cancel();
  logger_.Info("Drain finished",
               {base::Int("ended", registry_.Ended()), base::Int("cut", registry_.CutCount())});
  exit_.expires_after(kFlushTime);
  // The log sink writes each record straight to its descriptor: nothing is left to flush.
  exit_.async_wait([this](const boost::system::error_code&) {
    if (cut_) {
      for (auto& cut : onCut_) cut();
    }
    for (auto& exit : onExit_) exit();
    ::_exit(0);
  });
}

}  // namespace proxy
