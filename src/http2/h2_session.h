// H2Session: the HTTP/2 client side of one relay connection, driven in memory. Bytes from the
// relay go in with Feed; the frames to send come out with Drain. It owns the nghttp2 session
// and its callbacks; each stream is a TunnelStream, which the callbacks reach through nghttp2's
// stream user data and into which they push what arrives. No sockets, timers or tasks: the
// driver (RelayConnection) does the I/O and learns through the Observer when there is
// something new to send or a stream has left.
//
// Each stream is a CONNECT request (ids 3, 5, 7, ...): HEADERS without END_STREAM, then the
// bytes the stream has to send as DATA (from the first attempt on, before the relay's answer),
// taken in place; END_STREAM once its sending side ends.
// Response bytes are credited back to the relay as the stream's reader takes them.
#pragma once

#include "base/error.h"
#include "http2/h2_conn.h"
#include "http2/tunnel_stream.h"

#include <boost/asio/buffer.hpp>
#include <boost/intrusive/list.hpp>

#include <nghttp2/nghttp2.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace http2 {

class H2Session {
 public:
  enum class State {
    kOpen,     // new streams can be opened
    kClosing,  // the relay sent GOAWAY or reset a stream with PROTOCOL_ERROR, or the session
               // is sending its own GOAWAY: no new stream; open ones go on
    kFailed,   // finished for good: the relay broke the protocol, the connection failed, or
               // nothing is left to send or receive; every stream has ended
  };

  // The driver's side of the session.
  class Observer {
   public:
    virtual ~Observer() = default;
    // Something new was queued for Drain (called outside Feed and Drain only).
    virtual void OnWantWrite() = 0;
    // A stream left the session.
    virtual void OnStreamGone() = 0;
  };

  // Where Drain puts the bytes to send. A failure stops the drain.
  class Sink {
   public:
    virtual ~Sink() = default;
    virtual base::Error Put(std::span<const uint8_t> bytes) = 0;
  };

  // The MAX_HEADER_LIST_SIZE we announce, and the largest response header block we accept.
  static constexpr uint32_t kMaxHeaderListSize = 10 * 1024 * 1024;

  // Streams start at |firstStreamId| (odd; the ids below it are skipped without a frame).
  H2Session(Observer& observer, uint32_t firstStreamId);
  // Ends every stream still open with the session's error.
  ~H2Session();
  H2Session(const H2Session&) = delete;
  H2Session& operator=(const H2Session&) = delete;

  // Queues the connection start: preface, SETTINGS, WINDOW_UPDATE. Call once, first.
  base::Error Start();
  // Takes bytes from the relay. An error the session cannot read past (too many CONTINUATION
  // frames, a header block over the limit, a flood, ...) fails the session: its streams end with
  // the error, which is returned, and a GOAWAY saying why is queued, the last thing Drain gives.
  // An error the library answers with a GOAWAY of its own makes the session closing, and failed
  // once that GOAWAY has been drained.
  base::Error Feed(std::span<const uint8_t> bytes);
  // DATA payloads for a stream whose reader waits with a destination and has nothing buffered
  // are not copied: they are held where they lie in the inputs fed, and written to that
  // destination, each stream's in one gathered write, by DeliverHeld. The driver calls it before
  // those inputs are reused or freed and before it lets the event loop run anything else (in
  // practice: once the relay socket has nothing more at once).
  bool HoldsBytes() const { return !held_.empty(); }
  void DeliverHeld();
  // Puts the queued frames into |sink| until about |max| bytes went in or nothing is left.
  // Returns the sink's or the library's failure (the session is then failed). A failed session
  // drains only the GOAWAY it queued when it failed, and what was queued before it.
  base::Error Drain(Sink& sink, size_t max);
  bool WantsWrite() const;
  // The connection under the session failed: the session is failed and its streams end with
  // |err|.
  void Fail(base::Error err);
  // Queues a GOAWAY with NO_ERROR: the session takes no new stream from then on (closing),
  // open streams go on, and it is spent once the GOAWAY is out and no stream is left.
  void GoAway();

  // Opens a CONNECT stream for |req| carried by |stream|, which must not be open elsewhere.
  // Fails, sending nothing, when the session cannot take a stream, the stream was closed, or
  // the request cannot be sent (its header block is checked in full first).
  base::Error Open(const TunnelRequest& req, TunnelStream& stream);

  State state() const;
  // Why the session failed; none while it has not.
  const base::Error& error() const { return err_; }
  // Whether a stream could be opened now: open, and stream ids left.
  bool CanOpen() const;
  // Streams open in the session.
  uint32_t ActiveStreams() const { return static_cast<uint32_t>(streams_.size()); }
  // The relay's SETTINGS_MAX_CONCURRENT_STREAMS: 0 until its first SETTINGS arrived (1000 when
  // that frame lacked it), then its latest value.
  uint32_t PeerMaxStreams() const { return peerSettingsSeen_ ? peerMaxStreams_ : 0; }
  bool PeerSettingsSeen() const { return peerSettingsSeen_; }
  // The stream limit to count on: the relay's, or kAssumedStreamLimit before it said.
  uint32_t StreamLimit() const { return peerSettingsSeen_ ? peerMaxStreams_ : kAssumedStreamLimit; }

  // --- A stream's calls ---
  // |n| bytes of |stream| were read: their window credit goes back (the connection's too, also
  // after the stream has left).
  void Credit(const TunnelStream& stream, size_t n);
  // |n| bytes that nobody will read: the connection's window gets them back.
  void ReturnConnectionCredit(size_t n);
  // The stream has bytes to send (TunnelStream::Outgoing), or its sending side ended.
  void SendReady(TunnelStream& stream);
  // Resets the stream with |code| and lets go of it at once.
  void Cancel(TunnelStream& stream, uint32_t code);
  // The relay's response to |stream| did not come in time: a stream still waiting for it is
  // reset (CANCEL) and ends with |err|. When the relay is in the middle of that response's header
  // block, nothing else can come on the connection until it ends: the session fails as well.
  void ResponseTimedOut(TunnelStream& stream, base::Error err);

 private:
  friend struct SessionCallbacks;

  // Ends |stream| (still listed) with |err| and takes it out of the list.
  void Finish(TunnelStream& stream, base::Error err);
  void WantWrite();
  // The relay sent GOAWAY or reset a stream with PROTOCOL_ERROR: no new stream on it.
  void RelayClosing();
  // Ends the session once nghttp2 has nothing more to read or send.
  void EndIfSpent();
  // Fails the session with |err| and queues a GOAWAY with |code| and |debug|, which Drain still
  // gives out.
  void Abort(uint32_t code, std::string_view debug, base::Error err);

  // Session events, called by the nghttp2 callbacks (h2_session_callbacks.cc).
  int OnBeginHeaders(const nghttp2_frame& frame);
  int OnHeader(const nghttp2_frame& frame, std::string_view name, std::string_view value);
  int OnFrameRecv(const nghttp2_frame& frame);
  int OnDataChunkRecv(int32_t streamId, std::span<const uint8_t> data);
  int OnStreamClose(int32_t streamId, uint32_t errorCode);
  int OnFrameSend(const nghttp2_frame& frame);
  int OnFrameNotSend(const nghttp2_frame& frame, int libError);
  int OnInvalidFrameRecv(const nghttp2_frame& frame, int libError);
  ssize_t OnDataSourceRead(TunnelStream& stream, size_t length, uint32_t* flags);
  int OnSendData(TunnelStream& stream, const uint8_t* frameHeader, size_t length, size_t padLength);
  ssize_t OnReadLength(int32_t streamId, int32_t connWindow, int32_t streamWindow,
                       uint32_t remoteMaxFrameSize);
  TunnelStream* StreamOf(int32_t id) const;

  // The session's life. The relay's GOAWAY changes nothing once our own is queued: both stop
  // new streams, and only ours decides how a GOAWAY going out is read.
  enum class Phase {
    kNotStarted,   // Start has not made the nghttp2 session (or could not): nothing to send
    kOpen,         // new streams can be opened
    kClosing,      // the relay sent GOAWAY or reset a stream with PROTOCOL_ERROR: no new
                   // stream; open ones go on
    kGoingAway,    // GoAway queued our orderly GOAWAY (NO_ERROR): no new stream; open ones go
                   // on until the session is spent
    kTerminating,  // the library sent a GOAWAY of its own after a relay error: the session
                   // fails with |terminateErr_| once nothing is left to read or send
    kLastWords,    // failed, its streams ended; the GOAWAY saying why is still to drain
    kFailed,       // failed for good: nothing more is read or sent
  };

  bool Failed() const { return phase_ == Phase::kLastWords || phase_ == Phase::kFailed; }
  // Fails the session with |err| (none: the connection closed) into |phase| (kLastWords or
  // kFailed) and ends its streams; a failed session stays as it is.
  void FailAs(Phase phase, base::Error err);

  using StreamList = boost::intrusive::list<TunnelStream>;

  Observer& observer_;
  nghttp2_session* session_ = nullptr;
  const uint32_t firstStreamId_;
  StreamList streams_;  // open in the session, in the order they were opened

  Phase phase_ = Phase::kNotStarted;
  base::Error terminateErr_;  // what the relay did wrong, when it did
  base::Error err_;           // why the session failed, once it has
  int32_t blockStream_ = 0;   // the stream whose header block is being received, if any
  bool peerSettingsSeen_ = false;
  uint32_t peerMaxStreams_ = 0;
  size_t lostCredit_ = 0;  // connection credit for DATA nobody will read
  // DATA payloads held in the inputs fed since the last DeliverHeld, in order of arrival, and
  // the streams they are for.
  struct Held {
    TunnelStream* stream;
    boost::asio::const_buffer bytes;
  };
  std::vector<Held> held_;
  std::vector<std::shared_ptr<TunnelStream>> holding_;
  std::vector<boost::asio::const_buffer> deliver_;  // one stream's part of held_
  Sink* sink_ = nullptr;                            // during Drain
  base::Error sinkErr_;
};

}  // namespace http2
