// One CONNECT stream of an H2ClientConn: the header block it sends, the response it gets, the
// response bytes not yet read, and the flags both directions share. The connection owns the
// stream through its stream table; the response body shares it once the round trip returns.
#pragma once

#include "base/error.h"
#include "base/pipe.h"
#include "http2/wake_slot.h"

#include <nghttp2/nghttp2.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace http2 {

// Response bytes received and not yet read: a queue of fixed-size blocks. Blocks come from and
// go back to a small per-thread free list, so a busy stream neither grows nor moves its buffer
// and new memory is not touched on every refill; an idle stream holds no block at all.
class RecvBuffer {
 public:
  static constexpr size_t kBlockSize = 32 * 1024;

  RecvBuffer() = default;
  RecvBuffer(const RecvBuffer&) = delete;
  RecvBuffer& operator=(const RecvBuffer&) = delete;
  ~RecvBuffer() { Clear(); }

  bool Empty() const { return size_ == 0; }
  size_t Size() const { return size_; }
  void Append(const uint8_t* p, size_t n);
  // Moves up to dst.size() bytes into |dst|; returns the count.
  size_t Take(std::span<uint8_t> dst);
  // Drops everything; returns the count dropped.
  size_t Clear();

 private:
  std::vector<std::unique_ptr<uint8_t[]>> blocks_;
  size_t head_ = 0;  // read position in blocks_.front()
  size_t tail_ = 0;  // write position in blocks_.back()
  size_t size_ = 0;
};

struct H2Stream {
  int32_t id = 0;
  // The request body; its read end feeds DATA frames.
  std::shared_ptr<base::Pipe> body;

  // The request header block. |fields| points into |fieldText|; both are freed once the
  // HEADERS frame has gone out.
  std::vector<std::string> fieldText;
  std::vector<nghttp2_nv> fields;

  // The response.
  int status = 0;
  std::vector<std::pair<std::string, std::string>> responseHeaders;
  size_t headerBytes = 0;     // size of the header block being received
  bool gotResponse = false;   // the final (non-1xx) header block arrived
  bool remoteEnded = false;   // the relay sent END_STREAM
  bool resetByRelay = false;  // the relay sent RST_STREAM
  bool finished = false;      // closed in the session, or the connection failed
  bool bodyClosed = false;    // the response body was closed locally
  base::Error err;            // why the stream finished, when it did not end cleanly

  // The sending side.
  bool sendStopped = false;  // no more request DATA (status above 299)
  bool opened = false;       // the HEADERS went out: DATA items can be queued
  bool sending = false;      // a DATA item for the pipe's current writer is queued
  uint32_t maxPiece = 0;     // largest DATA payload, fixed when the stream starts sending

  RecvBuffer recv;
  // A Read waiting with its buffer: incoming DATA is copied straight into it.
  uint8_t* directBuf = nullptr;
  size_t directCap = 0;
  size_t directLen = 0;

  WakeSlot reader;  // RoundTrip, Read or WaitReadable
  WakeSlot closer;  // Close waiting for the stream to end in the session
};

}  // namespace http2
