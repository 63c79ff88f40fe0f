// H2ClientConn: one HTTP/2 client connection to the relay over an established TLS connection,
// driven through nghttp2 in memory. It owns the TLS socket, its one reader task and one writer
// task, the batching of writes and the table of open streams; every task that uses it runs on
// one event loop.
//
// Each round trip opens one CONNECT stream (ids 3, 5, 7, ...). Request bytes come from the
// request's pipe and go out as DATA, never with END_STREAM; response bytes are queued per
// stream and window credit goes back to the relay as they are read.
#pragma once

#include "base/error.h"
#include "http2/h2_conn.h"
#include "http2/h2_stream.h"
#include "http2/tls_conn.h"
#include "http2/tls_io.h"
#include "http2/transport.h"
#include "http2/wake_slot.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include <nghttp2/nghttp2.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace http2 {

class H2ClientConn : public H2Conn, public std::enable_shared_from_this<H2ClientConn> {
  struct Passkey {};

 public:
  // Writes the connection start (preface, SETTINGS, WINDOW_UPDATE) over |tls| in one write and
  // starts the reader and writer tasks; does not wait for the relay's SETTINGS. If that write
  // fails, the TLS connection is closed and the error returned.
  static boost::asio::awaitable<std::pair<std::shared_ptr<H2ClientConn>, base::Error>> New(
      TlsConn tls, const TransportSettings& settings);

  H2ClientConn(Passkey, TlsConn tls, const TransportSettings& settings);
  ~H2ClientConn() override;
  H2ClientConn(const H2ClientConn&) = delete;
  H2ClientConn& operator=(const H2ClientConn&) = delete;

  ConnState State() const override;
  bool ReserveNewRequest() override;
  boost::asio::awaitable<std::pair<TunnelResponse, base::Error>> RoundTrip(
      TunnelRequest req) override;

  // Fails the connection at once: the socket is closed and every stream ends with an error.
  // The pool calls it for connections it does not need; it also runs when the event loop is
  // torn down, so tasks still waiting on the connection are released with the loop.
  void Close() override;
  void SetIdleHandler(std::function<void()> handler) override;

  // Response body operations (see ResponseBody); |st| belongs to this connection. ReadBody
  // and WaitBodyReadable are static, so that a read is one coroutine frame and a wait none;
  // they keep the connection (|self|) and the stream alive while they wait.
  static boost::asio::awaitable<base::IoResult> ReadBody(std::shared_ptr<H2ClientConn> self,
                                                         std::shared_ptr<H2Stream> st,
                                                         boost::asio::mutable_buffer buf);
  static bool BodyReadable(const H2Stream& st);
  // What ReadBody would give now, or nothing when it would wait.
  std::optional<base::IoResult> ReadBodyNow(H2Stream& st, boost::asio::mutable_buffer buf);
  static void WaitBodyReadable(std::shared_ptr<H2ClientConn> self, std::shared_ptr<H2Stream> st,
                               const boost::asio::any_io_executor& ex, base::ReadableHandler done);
  boost::asio::awaitable<void> CloseBody(std::shared_ptr<H2Stream> st);
  // The body was dropped without Close: reset the stream without waiting.
  void AbandonBody(H2Stream& st);

 private:
  friend struct SessionCallbacks;

  // The MAX_HEADER_LIST_SIZE we announce, and the largest response header block we accept.
  static constexpr uint32_t kMaxHeaderListSize = 10 * 1024 * 1024;

  base::Error InitSession();
  // Wakes the writer task unless it is awake; it sends whatever nghttp2 has queued.
  void ScheduleFlush();
  boost::asio::awaitable<void> WriteLoop(std::shared_ptr<H2ClientConn> self);
  // Moves the frames nghttp2 has ready into the write buffer.
  base::Error Gather();
  // Writes the whole write buffer under the write timeout.
  boost::asio::awaitable<base::Error> WriteOut();
  void AppendOut(const uint8_t* p, size_t n);
  void ArmWatchdog();
  void OnWatchdog();
  boost::asio::awaitable<void> WaitFlushed(uint64_t offset);
  void WakeFlushWaiters();

  boost::asio::awaitable<void> ReadLoop(std::shared_ptr<H2ClientConn> self);
  // After the session consumed input or produced output: finish a terminated session.
  void CheckSessionDone();

  bool CanTakeNewRequest() const;
  // A closing connection becomes closed once no stream and no reservation is left.
  void MaybeFinishClosing();
  // Fails the connection for good with |err|.
  void Shutdown(base::Error err);
  // Tells the idle handler, in a task of its own, that the state report changed.
  void NotifyIdle();
  // Ends |st| (already removed from the table) with |err| (none for a clean end).
  void FinishStream(H2Stream& st, base::Error err);
  void OnBodyReady(H2Stream& st);
  // Queues a DATA item for the bytes the request body's writer offers now. The item ends with
  // the last of them, so a stream whose writer has nothing to send holds none.
  void SubmitBody(H2Stream& st);
  // Returns |n| bytes of window credit for |st| to the relay.
  void Credit(H2Stream& st, size_t n);
  std::shared_ptr<H2Stream> FindStream(int32_t id) const;

  // Session events, called by the nghttp2 callbacks (h2_session_callbacks.cc).
  int OnBeginHeaders(const nghttp2_frame& frame);
  int OnHeader(const nghttp2_frame& frame, std::string_view name, std::string_view value);
  int OnFrameRecv(const nghttp2_frame& frame);
  int OnDataChunkRecv(int32_t streamId, const uint8_t* data, size_t len);
  int OnStreamClose(int32_t streamId, uint32_t errorCode);
  int OnFrameSend(const nghttp2_frame& frame);
  int OnFrameNotSend(const nghttp2_frame& frame, int libError);
  int OnInvalidFrameRecv(const nghttp2_frame& frame, int libError);
  ssize_t OnDataSourceRead(H2Stream& st, size_t length, uint32_t* flags);
  int OnSendData(H2Stream& st, const uint8_t* frameHeader, size_t length, size_t padLength);
  ssize_t OnReadLength(int32_t streamId, int32_t connWindow, int32_t streamWindow,
                       uint32_t remoteMaxFrameSize);

  boost::asio::any_io_executor ex_;
  // The TLS context outlives the connection's SSL object.
  std::shared_ptr<boost::asio::ssl::context> tlsContext_;
  std::chrono::nanoseconds writeTimeout_;
  uint32_t firstStreamId_;
  nghttp2_session* session_ = nullptr;

  // Stream table: streams submitted and not yet closed in the session.
  std::unordered_map<int32_t, std::shared_ptr<H2Stream>> streams_;
  // Streams of a failed connection, kept while the session may still point at them.
  std::vector<std::shared_ptr<H2Stream>> retired_;

  // Connection state.
  bool closing_ = false;  // GOAWAY received, a PROTOCOL_ERROR reset, or we terminated
  bool closed_ = false;   // finished for good (reported)
  bool dead_ = false;     // socket closed, streams failed
  bool finishAfterFlush_ = false;
  bool terminated_ = false;   // the session sent its own GOAWAY after a relay error
  base::Error terminateErr_;  // what the relay did wrong, when it did
  base::Error stickyErr_;
  uint32_t reserved_ = 0;
  bool peerSettingsSeen_ = false;
  uint32_t peerMaxStreams_ = 0;
  std::chrono::steady_clock::time_point lastIdle_;
  size_t connCredit_ = 0;  // connection credit for DATA nobody will read
  std::function<void()> idleHandler_;
  bool idleNotifyPosted_ = false;

  // Reading and writing the TLS connection.
  std::unique_ptr<TlsIo> io_;

  // Writing. |writerActive_| is false exactly while the writer sleeps on |writerWake_|.
  bool writerActive_ = true;
  WakeSlot writerWake_;
  bool writing_ = false;
  std::vector<uint8_t> wbuf_;
  uint64_t queuedTotal_ = 0;   // bytes ever put in the write buffer
  uint64_t writtenTotal_ = 0;  // bytes ever written to the socket
  std::vector<std::pair<uint64_t, WakeSlot*>> flushWaiters_;
  boost::asio::steady_timer watchdog_;
  bool watchdogArmed_ = false;
  std::chrono::steady_clock::time_point writeDeadline_;
};

// The transport's connection factory: H2ClientConn::New as an H2Conn.
boost::asio::awaitable<std::pair<std::shared_ptr<H2Conn>, base::Error>> NewH2ClientConn(
    TlsConn tls, const TransportSettings& settings);

}  // namespace http2
