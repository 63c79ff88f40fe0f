// One client connection to the relay: the TLS handshake, an nghttp2 server session driven in
// memory, one reader coroutine feeding it, one writer coroutine that collects everything
// nghttp2 has to send into one buffer and writes it in one go, and the table of streams.
// Once the handshake is done, the connection reads and writes through the same TLS I/O as the
// proxy's relay connections (whole socket reads decrypted at once, batches encrypted into one
// socket write).
#pragma once

#include "base/wake_slot.h"
#include "dev_relay/relay_state.h"
#include "dev_relay/relay_stream.h"
#include "http2/tls_conn.h"
#include "http2/tls_io.h"

#include <nghttp2/nghttp2.h>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <span>
#include <string>

namespace devrelay {

class RelaySession : public std::enable_shared_from_this<RelaySession> {
 public:
  RelaySession(boost::asio::ip::tcp::socket socket, boost::asio::ssl::context& ctx,
               RelayState& state);
  ~RelaySession();
  RelaySession(const RelaySession&) = delete;
  RelaySession& operator=(const RelaySession&) = delete;

  // Serves the connection until it ends; the socket is closed on return.
  boost::asio::awaitable<void> Run();
  // Ends the connection at once: the socket is closed and every stream dropped. |reason|
  // goes to the record.
  void Close(std::string_view reason);
  // Sends SETTINGS with SETTINGS_MAX_CONCURRENT_STREAMS |n|.
  void AnnounceMaxStreams(uint32_t n);
  // Stops reading and writing for good; the socket stays open.
  void Freeze();

  // For streams.
  nghttp2_session* h2() const { return h2_; }
  bool closed() const { return closed_; }
  RelayState& state() const { return state_; }
  boost::asio::any_io_executor executor() { return ex_; }
  // Tells the writer that nghttp2 may have something to send.
  void Wake() { writeReady_.Wake(); }

  // nghttp2 callbacks (called through the trampolines in the .cc file).
  int OnBeginHeaders(const nghttp2_frame* frame);
  int OnHeader(const nghttp2_frame* frame, std::string_view name, std::string_view value);
  int OnFrameRecv(const nghttp2_frame* frame);
  int OnFrameSend(const nghttp2_frame* frame);
  int OnDataChunk(int32_t streamId, const uint8_t* data, size_t len);
  int OnStreamClose(int32_t streamId, uint32_t errorCode);
  int OnSendData(const uint8_t* framehd, size_t length, size_t padlen, RelayStream& stream);

 private:
  bool InitH2();
  void OnRequest(const std::shared_ptr<RelayStream>& stream);
  // Serves an authorised request (after the bytes RelayOptions::answerAfterBytes asks for).
  void Serve(const std::shared_ptr<RelayStream>& stream);
  // Misbehaves on purpose as the options ask; true when the request was handled that way.
  bool ActHostile(const std::shared_ptr<RelayStream>& stream);
  std::shared_ptr<RelayStream> Find(int32_t streamId) const;
  boost::asio::awaitable<void> Reader();
  boost::asio::awaitable<void> Writer();

  // Shuts the connection's socket, in whichever stage it is.
  void CloseSocket();
  // The idle timeout (RelayOptions::idleTimeout) starts counting, or stops.
  void ArmIdle();
  void CancelIdle();
  void OnIdle();

  RelayState& state_;
  boost::asio::any_io_executor ex_;
  // The TLS stream until its handshake is done; then the TLS I/O that took it over.
  std::unique_ptr<http2::TlsStream> handshaking_;
  std::unique_ptr<http2::TlsIo> tls_;
  boost::asio::steady_timer handshakeTimer_;
  boost::asio::steady_timer idleTimer_;
  uint64_t idleArmings_ = 0;  // a firing of an earlier arming is ignored
  nghttp2_session* h2_ = nullptr;
  size_t conn_ = 0;  // index in the record, when recording
  bool closed_ = false;
  // Set when nghttp2 may produce more output; the writer waits on it.
  base::WakeSlot writeReady_;
  // Bytes to write: nghttp2's output and DATA payloads appended by OnSendData; writing_ is
  // the batch being written.
  std::string out_, writing_;
  // Raw bytes of a hostile act, written after nghttp2's pending output; from then on the
  // connection is frozen: nghttp2 is neither fed nor asked for output.
  std::string hostileBytes_;
  bool frozen_ = false;
  // Once everything queued is written, the connection closes with this reason; empty: not.
  std::string closeAfterFlush_;
  bool stalled_ = false;  // reading stopped for good (RelayState::stallNewStreams)
  std::map<int32_t, std::shared_ptr<RelayStream>> streams_;
  uint32_t requests_ = 0;               // request header blocks seen
  std::set<int32_t> resetAfterAnswer_;  // streams to reset once their answer is sent
};

}  // namespace devrelay
