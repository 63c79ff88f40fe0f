// State that the whole relay shares with each of its connections: the options, the record,
// the switches that tests flip while the relay runs, and the idle origin connections.
#pragma once

#include "dev_relay/origin_pool.h"
#include "dev_relay/relay_options.h"
#include "dev_relay/relay_record.h"

#include <atomic>
#include <cstdint>

namespace devrelay {

struct RelayState {
  explicit RelayState(RelayOptions o)
      : opts(std::move(o)),
        stopReading(opts.stopReading),
        refuseNewConnections(opts.refuseNewConnections),
        hostile(opts.hostile),
        resetStreams(opts.resetStreams),
        resetCode(opts.resetCode) {}

  const RelayOptions opts;
  Recorder recorder;
  // Runtime switches, written from any thread.
  std::atomic<bool> stopReading;
  std::atomic<bool> refuseNewConnections;
  std::atomic<HostileMode> hostile;
  std::atomic<ResetMode> resetStreams;
  std::atomic<uint32_t> resetCode;
  // A connection that receives a request while this is on stops reading for good.
  std::atomic<bool> stallNewStreams{false};
  // SETTINGS_MAX_CONCURRENT_STREAMS announced to new connections, 0 included; -1: as the
  // options say.
  std::atomic<int64_t> announcedMaxStreams{-1};
  // Authorised requests reset so far under RelayOptions::resetFirstRequests (relay's thread).
  uint32_t firstRequestsReset = 0;

  // Idle connections of forwarded requests (RelayOptions::forwardHttp); the relay's thread
  // only. Cleared before the event loop goes away.
  OriginPool originPool;

  Recorder* record() { return opts.record ? &recorder : nullptr; }
};

}  // namespace devrelay
