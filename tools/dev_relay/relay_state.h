// State that the whole relay shares with each of its connections: the options, the record
// and the switches that tests flip while the relay runs.
#pragma once

#include "dev_relay/relay_options.h"
#include "dev_relay/relay_record.h"

#include <atomic>

namespace devrelay {

struct RelayState {
  explicit RelayState(RelayOptions o)
      : opts(std::move(o)),
        stopReading(opts.stopReading),
        refuseNewConnections(opts.refuseNewConnections) {}

  const RelayOptions opts;
  Recorder recorder;
  // Runtime switches, written from any thread.
  std::atomic<bool> stopReading;
  std::atomic<bool> refuseNewConnections;

  Recorder* record() { return opts.record ? &recorder : nullptr; }
};

}  // namespace devrelay
