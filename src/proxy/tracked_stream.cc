/*
 * Keeps the per-road tunnel counters balanced: counted_ makes CountOpened act once and lets the
 * destructor take back only what was added.
 */
#include "proxy/tracked_stream.h"

#include "proxy/metrics.h"

namespace proxy {

TrackedStream::~TrackedStream() {
  if (counted_) --metrics().tunnelsOpen[index(entry_.road)];
}

void TrackedStream::CountOpened() {
  if (counted_) return;
  counted_ = true;
  ++metrics().tunnelsOpened[index(entry_.road)];
  ++metrics().tunnelsOpen[index(entry_.road)];
}

TrackedStream* tracked(http2::TunnelStream* stream) { return dynamic_cast<TrackedStream*>(stream); }

}  // namespace proxy
