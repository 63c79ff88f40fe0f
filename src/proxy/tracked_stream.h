// A tunnel stream that the front end opened for one client request: it carries the request's
// access-log entry, counts the bytes written into it (towards the destination), and counts
// itself among the open tunnels of its road from the relay's 2xx answer until it is gone.
#pragma once

#include "http2/tunnel_stream.h"
#include "proxy/access_log.h"

#include <cstdint>

namespace proxy {

class TrackedStream : public http2::TunnelStream {
 public:
  explicit TrackedStream(AccessEntry entry) : entry_(std::move(entry)) {}
  ~TrackedStream() override;

  // Counts the bytes offered; a write takes all of them or fails the stream.
  boost::asio::awaitable<base::IoResult> Write(boost::asio::const_buffer buf) override {
    written_ += static_cast<int64_t>(buf.size());
    return TunnelStream::Write(buf);
  }

  // The relay answered with a 2xx: one more tunnel opened and open on the entry's road.
  void CountOpened();

  AccessEntry& entry() { return entry_; }
  // Bytes written into the stream so far.
  int64_t written() const { return written_; }

 private:
  AccessEntry entry_;
  int64_t written_ = 0;
  bool counted_ = false;
};

// The entry of the tunnel that |stream| is, or nullptr for a stream the front end did not open.
TrackedStream* tracked(http2::TunnelStream* stream);

}  // namespace proxy
