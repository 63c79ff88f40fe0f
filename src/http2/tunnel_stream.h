// TunnelStream: one tunnel through the relay, one CONNECT stream on a relay connection, read,
// written and closed by the front end like a socket.
//
// The stream owns what both of its directions hold: the bytes received from the relay and not
// read yet (pushed in by the session as they arrive), and the bytes to send. A writer's bytes
// are sent from where they lie: Write tells the session and waits until the session has put
// them into DATA frames, so the writer is paced by the relay's flow control. Bytes written
// before the relay's response are copied and kept instead (up to kMaxSentAhead): they go out
// at once, right behind the stream's HEADERS, and again, in order, on the next attempt when
// an attempt fails before its response; the response lets go of them.
//
// The session reaches the stream through nghttp2's stream user data and the named calls
// below; the stream keeps its relay connection alive while it exists, and resets the stream
// there when it is closed or dropped while still open.
//
// After Close, Read and Write fail with "HTTP req %d was closed" (the stream's number).
#pragma once

#include "base/error.h"
#include "base/stream.h"
#include "base/wake_slot.h"
#include "http2/recv_buffer.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/intrusive/list_hook.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace http2 {

class H2Session;

using HeaderFields = std::vector<std::pair<std::string, std::string>>;

// Bytes a stream keeps from before the relay's response, at most; a writer with more waits
// for the response.
inline constexpr size_t kMaxSentAhead = 64 * 1024;

// How long a stream ended with CloseAfterEnd may take to end both ways (its END_STREAM out,
// the relay's end back) before it is reset.
inline constexpr std::chrono::milliseconds kCloseAfterEndBound{3000};

// In its session's list of open streams through the list hook.
class TunnelStream : public base::ByteStream,
                     public std::enable_shared_from_this<TunnelStream>,
                     public boost::intrusive::list_base_hook<> {
 public:
  TunnelStream();
  // A stream still open in its session is reset there (CANCEL).
  ~TunnelStream() override;
  TunnelStream(const TunnelStream&) = delete;
  TunnelStream& operator=(const TunnelStream&) = delete;

  // --- The front end's side ---

  // Bytes from the relay. ErrEOF() once the relay ended its side and every byte was read; an
  // error when the relay reset the stream or the connection failed. Window credit goes back to
  // the relay as bytes are read.
  boost::asio::awaitable<base::IoResult> Read(boost::asio::mutable_buffer buf) override;
  // Sends |buf| and returns once the session took every byte (into DATA frames, or, before the
  // relay's response, into the bytes kept for sending ahead). ErrClosedPipe() once the relay
  // refused the tunnel, the stream ended, or the sending side was closed.
  boost::asio::awaitable<base::IoResult> Write(boost::asio::const_buffer buf) override;
  bool ReadReady() override;
  std::optional<base::IoResult> ReadNow(boost::asio::mutable_buffer buf) override;
  void AsyncWaitReadable(const boost::asio::any_io_executor& ex,
                         base::ReadableHandler done) override;
  // While the reader waits and nothing is buffered, the bytes that arrive are written to
  // |through| straight from the session's input (their window credit goes back as it takes
  // them); only what it does not take is buffered, and then the reader is woken.
  void AsyncWaitReadableThrough(const boost::asio::any_io_executor& ex, base::ReadableHandler done,
                                base::PassThrough& through) override;
  // The received bytes of the first block of the buffer, read in place; Consume returns their
  // window credit.
  std::span<const uint8_t> Peek() override;
  void Consume(size_t n) override;

  // Takes what fits of |bytes| into the bytes kept for sending before the relay's response,
  // without waiting; returns the count taken. 0 once the relay answered, or when the stream
  // was closed, its sending side ended, or kMaxSentAhead bytes are kept.
  size_t SendAhead(std::span<const uint8_t> bytes);
  // How many more bytes SendAhead would take now.
  size_t SendAheadRoom() const;
  // How many bytes SendAhead took in all (a writer's bytes kept ahead are not counted).
  uint64_t TakenAhead() const { return takenAhead_; }

  // Ends the sending side: END_STREAM goes out after every byte written before (on the last
  // DATA frame, or on an empty one). Later writes fail with ErrClosedPipe().
  base::Error CloseWrite() override;

  // Closes the stream: reads and writes fail with the closed error from now on, bytes not read
  // are dropped, and a stream still open in its session is reset (CANCEL). A stream that ended
  // both ways is not reset: when its END_STREAM is still on its way, the stream stays with its
  // session (keeping itself alive) until that has gone out. Later calls do nothing.
  void Close();
  // Ends the sending side and closes the stream as Close does, but without a reset: the stream
  // stays with its session (keeping itself alive, dropping what the relay still sends) until
  // its END_STREAM has gone out and the relay ended its side too. A stream still there after
  // |bound| is reset (CANCEL). The timer runs on |ex|.
  void CloseAfterEnd(const boost::asio::any_io_executor& ex,
                     std::chrono::milliseconds bound = kCloseAfterEndBound);
  // Resets a stream still open in its session with |code| (RST_STREAM), as when the TCP
  // connection it stands for failed. Reads and writes then fail as after a reset by the relay.
  void Reset(uint32_t code);

  // The stream's number in the process (shown in the closed error).
  uint64_t sid() const { return sid_; }
  void setSid(uint64_t sid) { sid_ = sid; }
  // The relay's final response status; 0 until it arrived.
  int status() const { return status_; }
  // Whether the stream is still open in a session.
  bool InSession() const { return is_linked(); }
  // Whether the stream is open in a session and waits for the relay's final response.
  bool AwaitingResponse() const { return InSession() && state_ == State::kOpening; }
  // Whether the stream ended other than cleanly both ways: reset by either side, or lost with
  // its connection.
  bool Failed() const { return !InSession() && err_; }
  bool Closed() const { return state_ == State::kClosed; }

  // --- The relay connection's side ---

  // Waits for the relay's final response header block on the stream just opened. On failure
  // the stream is ready for another attempt, the bytes sent ahead kept for it.
  boost::asio::awaitable<base::Error> AwaitResponse();
  // Holds |owner| (the relay connection that runs the session) while the stream lives.
  void KeepAlive(std::shared_ptr<void> owner) { owner_ = std::move(owner); }

  // --- The session's side, called as its events arrive ---

  // The stream's request went to |session| as stream |id|.
  void Attached(H2Session& session, int32_t id);
  int32_t id() const { return id_; }
  bool AttachedTo(const H2Session& session) const { return InSession() && session_ == &session; }
  void OnHeaderBlockStart() { headerBytes_ = 0; }
  // One field of a response block; false when the block grew past |limit| bytes.
  bool OnHeaderField(std::string_view name, std::string_view value, size_t limit);
  // A response block ended; |final| unless it was an interim (1xx) one.
  void OnHeaderBlockEnd();
  void OnData(std::span<const uint8_t> bytes);
  // Whether bytes arriving now go to the waiting reader's destination (the session holds them
  // where they lie, then calls Deliver): the reader waits with a destination and nothing is
  // buffered, or earlier bytes are held already.
  bool TakesDirect() const {
    return holding_ || (through_ != nullptr && recv_.Empty() && !Closed());
  }
  // The session holds bytes for this stream from now on; false when it did already.
  bool StartHolding() { return !std::exchange(holding_, true); }
  // The bytes the session held for this stream, in order: what the waiting reader's destination
  // takes now is credited, the rest is buffered for the reader.
  void Deliver(std::span<const boost::asio::const_buffer> bytes);
  void OnRemoteEnd();
  // Whether the relay's final response arrived, with any status.
  bool Answered() const {
    return state_ != State::kIdle && state_ != State::kOpening && status_ != 0;
  }
  bool RemoteEnded() const { return remoteEnded_; }
  // The stream left the session: |err| none for a clean end of both sides.
  void OnClosed(base::Error err);

  // Sending. What goes out next as DATA: the bytes kept from before the response that this
  // attempt has not sent, or else the writer's bytes not yet taken; empty when none (or when
  // nothing may go out any more).
  std::span<const uint8_t> Outgoing() const;
  // |n| bytes of Outgoing() went into DATA frames.
  void Sent(size_t n);
  // Whether END_STREAM follows once Outgoing() is empty.
  bool SendEnded() const { return localEnded_ && Sending(); }
  // Whether anything may still go out: no refusal, no close, still in its session.
  bool Sending() const;
  // The largest DATA payload for this stream: |now| (the relay's frame size at this moment)
  // the first time it is asked in an attempt, the same value afterwards.
  uint32_t DataPiece(uint32_t now);

 private:
  // The stream's life.
  enum class State {
    kIdle,      // on no session: before the first attempt, or after one that failed (the bytes
                // sent ahead are kept for the next)
    kOpening,   // the request went to a session; no final response yet: bytes written are
                // sent and kept
    kOpen,      // the relay answered with a 2xx status: bytes flow, each direction until it ends
    kRefused,   // the relay answered with a status above 299: nothing more goes out, and its
                // body can still be read
    kFinished,  // left its session after it was answered: ended both ways, reset by either
                // side, or lost with its connection; |err_| says how
    kClosed,    // closed by the front end; it may stay with its session until its END_STREAM
                // is out (see Close and CloseAfterEnd)
  };

  // Ends the reader's wait (and the direct writes to its destination).
  void WakeReader();
  // Bytes, end or failure, whatever a read would give at once; nothing when it would wait.
  std::optional<base::IoResult> Available(std::span<uint8_t> dst);
  base::Error ClosedError() const;
  void Credit(size_t n);
  // Tells the session there is something to send.
  void NotifySend();
  // Copies what fits of |bytes| into the bytes kept ahead; returns the count.
  size_t KeepAhead(std::span<const uint8_t> bytes);
  // Drops the bytes kept from before the response.
  void DropSentAhead();
  // Takes the stream out of its front end's hands: reads and writes fail from now on.
  void CloseHandle();

  uint64_t sid_ = 0;
  State state_ = State::kIdle;
  base::Error err_;  // why the stream finished, when not cleanly

  // Where the stream runs. |session_| stays set after the stream left the session, so that
  // bytes read late still return their connection credit; |owner_| keeps it alive.
  H2Session* session_ = nullptr;
  std::shared_ptr<void> owner_;
  std::shared_ptr<TunnelStream> lingering_;  // set while a closed stream's END_STREAM goes out
  std::unique_ptr<boost::asio::steady_timer> endBound_;  // CloseAfterEnd's bound
  int32_t id_ = 0;

  // The response.
  int status_ = 0;
  size_t headerBytes_ = 0;  // size of the block being received

  // Receiving.
  RecvBuffer recv_;
  bool remoteEnded_ = false;              // the relay sent END_STREAM
  base::WakeSlot reader_;                 // AwaitResponse, Read or a parked reader
  base::PassThrough* through_ = nullptr;  // the parked reader's destination, while it waits
  bool holding_ = false;                  // the session holds bytes for this stream

  // Sending.
  bool localEnded_ = false;         // CloseWrite: END_STREAM after the last byte
  std::vector<uint8_t> ahead_;      // written before the response; kept until it arrives
  size_t aheadSent_ = 0;            // how many of |ahead_| this attempt has sent
  uint64_t takenAhead_ = 0;         // given through SendAhead
  std::span<const uint8_t> offer_;  // the waiting writer's bytes not yet taken
  base::WakeSlot writer_;           // a writer waiting for its bytes to be taken, or for room
  uint32_t maxPiece_ = 0;           // largest DATA payload, fixed when the stream starts sending
};

}  // namespace http2
