// The pause an accept loop takes after a temporary accept failure (out of descriptors and the
// like), so that a failure that lasts does not turn the loop into a spin: 5 ms after the first
// failure in a row, doubled after each further one up to 1 s, and back to 5 ms once an accept
// succeeds. The proxy's accept loop and the status endpoint's server both use it.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/system/error_code.hpp>

#include <chrono>

namespace proxy {

// Accept failures that pass: the process short of descriptors or kernel memory (EMFILE,
// ENFILE, ENOBUFS, ENOMEM), an interrupted call (EINTR), a time-out (EAGAIN, ETIMEDOUT), or one
// pending connection that failed before it was taken (ECONNABORTED). Both accept loops pause
// after these and try again; the status server stops on any other failure.
bool isTemporaryAcceptError(const boost::system::error_code& ec);

class AcceptPause {
 public:
  static constexpr std::chrono::milliseconds kFirst{5};
  static constexpr std::chrono::milliseconds kMax{1000};

  // Counts one more failure in a row; returns the pause to take before the next attempt.
  std::chrono::milliseconds Next();
  // An accept succeeded: the next failure pauses kFirst again.
  void Reset() { pause_ = std::chrono::milliseconds{0}; }

  // Waits |pause| on the calling task's executor.
  static boost::asio::awaitable<void> Sleep(std::chrono::milliseconds pause);

 private:
  std::chrono::milliseconds pause_{0};
};

}  // namespace proxy
