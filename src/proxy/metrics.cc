/*
 * Keeps the process's one set of counters and files each duration under the first bound it does
 * not exceed; cumulative counts are summed only when read.
 */
#include "proxy/metrics.h"

namespace proxy {

Metrics& metrics() {
  static Metrics m;
  return m;
}

void Histogram::Observe(std::chrono::steady_clock::duration d) {
  const double secs = std::chrono::duration<double>(d).count();
  ++count_;
  sum_ += secs;
  for (size_t i = 0; i < kBounds.size(); ++i) {
    if (secs <= kBounds[i]) {
      ++buckets_[i];
      return;
    }
  }
}

uint64_t Histogram::CumulativeCount(size_t i) const {
  uint64_t n = 0;
  for (size_t j = 0; j <= i && j < buckets_.size(); ++j) n += buckets_[j];
  return n;
}

}  // namespace proxy
