// The fixed errors of the relay connections and their streams, each built in one place.
#pragma once

#include "base/error.h"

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

}  // namespace http2
