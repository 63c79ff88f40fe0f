// The fixed errors of the relay connections and their streams, each built in one place.
#pragma once

#include "base/error.h"

#include <chrono>
#include <string>

namespace http2 {

// A round trip on a connection that is closed, closing or out of stream slots.
inline const base::Error& ErrConnNotUsable() {
  static const base::Error kErr = base::Error::New("http2: connection cannot take a new stream");
  return kErr;
}

// The connection was closed on purpose (teardown, or a closing connection with no stream left).
inline const base::Error& ErrConnClosed() {
  static const base::Error kErr = base::Error::New("http2: connection closed");
  return kErr;
}

// A stream that was reset from our side before it ended. It stands for a connection that was
// closed, so it counts as the closed-pipe error.
inline const base::Error& ErrStreamCancelled() {
  static const base::Error kErr = base::Error::Wrap("http2: stream reset", base::ErrClosedPipe());
  return kErr;
}

// A write to the relay made no progress for the write timeout.
inline const base::Error& ErrWriteTimeout() {
  static const base::Error kErr = base::Error::New("http2: write to relay timed out");
  return kErr;
}

// The relay sent no final response header block in time. Every such error wraps this one.
inline const base::Error& ErrNoResponse() {
  static const base::Error kErr = base::Error::New("http2: no response from the relay");
  return kErr;
}

// ErrNoResponse with the bound that ran out: "http2: no response from the relay within 30s"
// (whole seconds), or in milliseconds otherwise.
inline base::Error ErrNoResponseWithin(std::chrono::nanoseconds bound) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(bound).count();
  const std::string within = ms % 1000 == 0
                                 ? base::Sprintf("%llds", static_cast<long long>(ms / 1000))
                                 : base::Sprintf("%lldms", static_cast<long long>(ms));
  return base::Error::Wrap(ErrNoResponse().Text() + " within " + within, ErrNoResponse());
}

}  // namespace http2
