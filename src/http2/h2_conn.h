// What the pool and the opening of tunnel streams need of one HTTP/2 connection to the relay.
// RelayConnection implements it; pool tests use crafted implementations.
#pragma once

#include "base/error.h"
#include "http2/tunnel_stream.h"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace http2 {

// The stream limit the relay is counted on to allow until its first SETTINGS.
inline constexpr uint32_t kAssumedStreamLimit = 100;

// The connection's state report.
struct ConnState {
  bool closed = false;   // finished for good: read error, write error, or last stream of a
                         // closing connection ended
  bool closing = false;  // GOAWAY received, or a stream reset with PROTOCOL_ERROR
  uint32_t activeStreams = 0;
  uint32_t reservedSlots = 0;
  // 0 until the relay's first SETTINGS (the pool then counts on kAssumedStreamLimit); then its
  // SETTINGS_MAX_CONCURRENT_STREAMS, or 1000 when that first frame lacked it.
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
  HeaderFields headers;
};

class H2Conn {
 public:
  virtual ~H2Conn() = default;

  virtual ConnState State() const = 0;
  // The local address the connection leaves from; unspecified when not known.
  virtual boost::asio::ip::address LocalAddress() const = 0;
  // Reserves a stream slot: true (reserved slots + 1) when the connection can take one more
  // stream, false with nothing changed otherwise.
  virtual bool ReserveNewRequest() = 0;
  // Opens one CONNECT stream for |req| carried by |stream| and returns once the relay's final
  // response header block arrived (the stream then holds the status and fields), or with the
  // error that ended the attempt (the stream is then ready for another one). Uses up one
  // reservation when the connection holds any.
  virtual boost::asio::awaitable<base::Error> Open(const TunnelRequest& req,
                                                   std::shared_ptr<TunnelStream> stream) = 0;
  // Fails the connection at once: its socket is closed and every stream on it ends with an
  // error. The pool calls it only for a connection that holds no stream and no reservation.
  virtual void Close() = 0;
  // Ends the connection in order: a GOAWAY with NO_ERROR goes out, no new stream is taken, and
  // the connection closes once that is written and no stream is left. The pool calls it for a
  // connection that holds no reservation.
  virtual void GoAway() = 0;
  // |handler| is called on the connection's executor, never from inside a call into the
  // connection, after a change that may let the pool close or drop it: its last stream ended,
  // it became closed, or the relay's SETTINGS arrived or changed. Changes close together may
  // give a single call.
  virtual void SetIdleHandler(std::function<void()> handler) = 0;
};

}  // namespace http2
