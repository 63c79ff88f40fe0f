// What the pool and the tunnel streams need of one HTTP/2 client connection to the relay.
// H2ClientConn implements it over nghttp2; pool tests use crafted implementations.
#pragma once

#include "base/error.h"
#include "base/pipe.h"
#include "base/stream.h"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace http2 {

// The connection's state report.
struct ConnState {
  bool closed = false;   // finished for good: read error, write error, or last stream of a
                         // closing connection ended
  bool closing = false;  // GOAWAY received, or a stream reset with PROTOCOL_ERROR
  uint32_t activeStreams = 0;
  uint32_t reservedSlots = 0;
  uint32_t pendingRequests = 0;  // always 0: a round trip never waits for a slot
  // 0 until the relay's first SETTINGS; then its SETTINGS_MAX_CONCURRENT_STREAMS, or 1000
  // when that first frame lacked it.
  uint32_t peerMaxConcurrentStreams = 0;
  // The relay's first SETTINGS has been processed: a limit of 0 is then the relay's own word
  // (it takes no stream now), not the lack of one.
  bool settingsReceived = false;
  // When the connection last had no stream open: when it was made, or when its last stream
  // ended.
  std::chrono::steady_clock::time_point lastIdle{};
};

// A CONNECT request as the HTTP/2 client sends it.
struct TunnelRequest {
  std::string authority;  // ":authority" (turned to IDNA ASCII by the client when needed)
  // Further request fields in order, lower-case names ("proxy-authorization", ...).
  std::vector<std::pair<std::string, std::string>> headers;
  // The request body: the client reads the pipe's read end and sends it as DATA.
  std::shared_ptr<base::Pipe> body;
};

// The response body of a tunnel stream: the bytes from the destination.
class ResponseBody {
 public:
  virtual ~ResponseBody() = default;
  // Reads what the relay sent; ErrEOF() when the relay ended its side, an error when it
  // reset the stream or the connection failed. Window credit is returned as bytes are read.
  virtual boost::asio::awaitable<base::IoResult> Read(boost::asio::mutable_buffer buf) = 0;
  // Whether Read would not wait now.
  virtual bool ReadReady() = 0;
  // What Read would give now, or nothing when it would wait (or when this body cannot tell).
  virtual std::optional<base::IoResult> ReadNow(boost::asio::mutable_buffer /*buf*/) {
    return std::nullopt;
  }
  // Calls |done| on |ex| once Read would not wait; never from inside this call.
  virtual void AsyncWaitReadable(const boost::asio::any_io_executor& ex,
                                 base::ReadableHandler done) = 0;
  // Closes the body: resets the stream (CANCEL, or NO_ERROR after the relay ended its side;
  // nothing after the relay reset it), closes the request pipe's read end, and returns once
  // the stream's sending side is finished. A blocked Read then fails.
  virtual boost::asio::awaitable<void> Close() = 0;
};

struct TunnelResponse {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::shared_ptr<ResponseBody> body;
};

class H2Conn {
 public:
  virtual ~H2Conn() = default;

  virtual ConnState State() const = 0;
  // Reserves a stream slot: true (reserved slots + 1) when the connection can take one more
  // stream, false with nothing changed otherwise.
  virtual bool ReserveNewRequest() = 0;
  // Opens one stream and returns at the final response header block.
  virtual boost::asio::awaitable<std::pair<TunnelResponse, base::Error>> RoundTrip(
      TunnelRequest req) = 0;
  // Fails the connection at once: its socket is closed and every stream on it ends with an
  // error. The pool calls it only for a connection that holds no stream and no reservation.
  virtual void Close() = 0;
  // |handler| is called on the connection's executor, never from inside a call into the
  // connection, after a change that may let the pool close or drop it: its last stream ended,
  // it became closed, or the relay's SETTINGS arrived or changed. Changes close together may
  // give a single call.
  virtual void SetIdleHandler(std::function<void()> handler) = 0;
};

}  // namespace http2
