// TunnelStream: one tunnel through the relay, one CONNECT stream on a relay connection, read,
// written and closed by the front end like a socket.
//
// The stream owns what both of its directions hold: the bytes received from the relay and not
// read yet (pushed in by the session as they arrive), the unbuffered pipe whose writer offers
// the bytes that go out as DATA, and how far each direction has got. The session reaches it
// through nghttp2's stream user data; the stream keeps its relay connection alive while it
// exists, and resets the stream there when it is closed or dropped while still open.
//
// After Close, Read and Write fail with "HTTP req %d was closed" (the stream's number).
#pragma once

#include "base/error.h"
#include "base/pipe.h"
#include "base/stream.h"
#include "base/wake_slot.h"
#include "http2/recv_buffer.h"

#include <boost/asio/awaitable.hpp>
#include <boost/intrusive/list_hook.hpp>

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

class TunnelStream : public base::ByteStream, public std::enable_shared_from_this<TunnelStream> {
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
  // Hands |buf| to the session and returns once it took every byte (the pipe holds no buffer,
  // so the writer is paced by the relay's flow control). ErrClosedPipe() once the relay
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

  // Ends the sending side: END_STREAM goes out after every byte written before (on the last
  // DATA frame, or on an empty one). Later writes fail with ErrClosedPipe().
  base::Error CloseWrite() override;

  // Closes the stream: reads and writes fail with the closed error from now on, bytes not read
  // are dropped, and a stream still open in its session is reset (CANCEL). A stream that ended
  // both ways is not reset: when its END_STREAM is still on its way, the stream stays with its
  // session (keeping itself alive) until that has gone out. Later calls do nothing.
  void Close();
  // Resets a stream still open in its session with |code| (RST_STREAM), as when the TCP
  // connection it stands for failed. Reads and writes then fail as after a reset by the relay.
  void Reset(uint32_t code);

  // The stream's number in the process (shown in the closed error).
  uint64_t sid() const { return sid_; }
  void setSid(uint64_t sid) { sid_ = sid; }
  // The relay's final response: its status (0 until it arrived) and fields.
  int status() const { return status_; }
  const HeaderFields& responseHeaders() const { return responseHeaders_; }
  // Whether the stream is still open in a session.
  bool InSession() const { return phase_ == Phase::kOpening || phase_ == Phase::kOpen; }
  // Whether the stream is open in a session and waits for the relay's final response.
  bool AwaitingResponse() const { return phase_ == Phase::kOpening; }
  // Whether the stream ended other than cleanly both ways: reset by either side, or lost with
  // its connection.
  bool Failed() const { return !InSession() && err_; }
  bool Closed() const { return closed_; }

  // --- The relay connection's side ---

  // Waits for the relay's final response header block on the stream just opened. On failure
  // the stream is ready for another attempt, its pipe untouched.
  boost::asio::awaitable<base::Error> AwaitResponse();
  // Holds |owner| (the relay connection that runs the session) while the stream lives.
  void KeepAlive(std::shared_ptr<void> owner) { owner_ = std::move(owner); }

 private:
  friend class H2Session;

  enum class Phase {
    kIdle,      // on no session: before the first attempt, or after a failed one
    kOpening,   // the request went to a session; no final response yet
    kOpen,      // the relay answered: bytes flow, each direction until it ends
    kFinished,  // closed in its session, or the connection ended; |err_| says how
  };

  // The session's calls, as its events arrive.
  void Attached(H2Session& session, int32_t id);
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
    return holding_ || (through_ != nullptr && recv_.Empty() && !closed_);
  }
  // The bytes the session held for this stream, in order: what the waiting reader's destination
  // takes now is credited, the rest is buffered for the reader.
  void Deliver(std::span<const boost::asio::const_buffer> bytes);
  void OnRemoteEnd();
  // The stream left the session: |err| none for a clean end of both sides.
  void OnClosed(base::Error err);
  // The pipe's writer offered bytes, or the sending side ended.
  void OnSendReady();

  // Ends the reader's wait (and the direct writes to its destination).
  void WakeReader();
  // Bytes, end or failure, whatever a read would give at once; nothing when it would wait.
  std::optional<base::IoResult> Available(std::span<uint8_t> dst);
  base::Error ClosedError() const;
  void Credit(size_t n);

  uint64_t sid_ = 0;
  Phase phase_ = Phase::kIdle;
  bool closed_ = false;  // Close was called
  base::Error err_;      // why the stream finished, when not cleanly

  // Where the stream runs. |session_| stays set after the stream left the session, so that
  // bytes read late still return their connection credit; |owner_| keeps it alive.
  H2Session* session_ = nullptr;
  std::shared_ptr<void> owner_;
  std::shared_ptr<TunnelStream> lingering_;  // set while a closed stream's END_STREAM goes out
  int32_t id_ = 0;
  boost::intrusive::list_member_hook<> sessionHook_;  // in the session's list of open streams

  // The response.
  int status_ = 0;
  HeaderFields responseHeaders_;
  size_t headerBytes_ = 0;  // size of the block being received

  // Receiving.
  RecvBuffer recv_;
  bool remoteEnded_ = false;              // the relay sent END_STREAM
  bool resetByRelay_ = false;             // the relay sent RST_STREAM
  base::WakeSlot reader_;                 // AwaitResponse, Read or a parked reader
  base::PassThrough* through_ = nullptr;  // the parked reader's destination, while it waits
  bool holding_ = false;                  // the session holds bytes for this stream

  // Sending.
  base::Pipe pipe_;
  bool opened_ = false;       // the HEADERS went out: DATA can be queued
  bool sending_ = false;      // a DATA item for the pipe's current offer is queued
  bool sendStopped_ = false;  // the relay refused the tunnel: nothing more goes out
  uint32_t maxPiece_ = 0;     // largest DATA payload, fixed when the stream starts sending
};

}  // namespace http2
