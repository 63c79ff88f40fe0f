/*
 * Serves one client connection of an HTTP/2 proxy that can misbehave on request, from the TLS
 * handshake to the close. Run() finishes the handshake, sets up nghttp2, starts the writer and
 * then becomes the reader. The reader feeds input to nghttp2, which calls back into the session
 * during that call to create, fill and end streams; their answers wait inside nghttp2 until the
 * writer collects them. Code that queues output outside those callbacks has to call Wake(). Both
 * coroutines test closed_ and frozen_ before they hand nghttp2 input or ask it for output.
 */
#include "dev_relay/relay_session.h"

#include "dev_relay/hostile.h"
#include "dev_relay/spawn.h"
#include "dev_relay/tls_setup.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <fstream>
#include <string>
#include <vector>

namespace devrelay {
namespace {

namespace asio = boost::asio;
using asio::as_tuple;
using asio::use_awaitable;
using namespace std::chrono_literals;

// Output is written once this much is collected, or when nghttp2 has nothing more.
constexpr size_t kWriteBatch = 1024 * 1024;
// The stopReading switch is a plain atomic that wakes nobody, so a paused reader looks at it again
// at this interval.
constexpr auto kStopReadingPoll = 10ms;

// The user data is the session pointer that InitH2() gives to nghttp2_session_server_new2.
RelaySession* Self(void* userData) { return static_cast<RelaySession*>(userData); }

// nghttp2 callbacks: each forwards to the session.

// A header block starts: a new request creates its stream.
int OnBeginHeadersCb(nghttp2_session*, const nghttp2_frame* frame, void* ud) {
  return Self(ud)->OnBeginHeaders(frame);
}
// One header field of a block.
int OnHeaderCb(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name, size_t namelen,
               const uint8_t* value, size_t valuelen, uint8_t /*flags*/, void* ud) {
  return Self(ud)->OnHeader(frame, std::string_view(reinterpret_cast<const char*>(name), namelen),
                            std::string_view(reinterpret_cast<const char*>(value), valuelen));
}
// A whole frame was received (after its header block, for HEADERS).
int OnFrameRecvCb(nghttp2_session*, const nghttp2_frame* frame, void* ud) {
  return Self(ud)->OnFrameRecv(frame);
}
// A frame was serialised for sending.
int OnFrameSendCb(nghttp2_session*, const nghttp2_frame* frame, void* ud) {
  return Self(ud)->OnFrameSend(frame);
}
// DATA payload bytes for a stream.
int OnDataChunkCb(nghttp2_session*, uint8_t /*flags*/, int32_t streamId, const uint8_t* data,
                  size_t len, void* ud) {
  return Self(ud)->OnDataChunk(streamId, data, len);
}
// A stream is closed.
int OnStreamCloseCb(nghttp2_session*, int32_t streamId, uint32_t errorCode, void* ud) {
  return Self(ud)->OnStreamClose(streamId, errorCode);
}
// A DATA frame whose payload the stream hands over without nghttp2 copying it.
int SendDataCb(nghttp2_session*, nghttp2_frame* frame, const uint8_t* framehd, size_t length,
               nghttp2_data_source* source, void* ud) {
  return Self(ud)->OnSendData(framehd, length, frame->data.padlen,
                              *static_cast<RelayStream*>(source->ptr));
}

}  // namespace

// ex_ is declared before handshaking_, so the executor is read from the socket before the socket
// is moved away.
RelaySession::RelaySession(asio::ip::tcp::socket socket, asio::ssl::context& ctx, RelayState& state)
    : state_(state),
      ex_(socket.get_executor()),
      handshaking_(std::make_unique<http2::TlsStream>(std::move(socket), ctx)),
      handshakeTimer_(ex_),
      idleTimer_(ex_) {
  // Without a recorder conn_ stays 0, which is also a valid index, so each use of it is guarded by
  // record() and not by its value.
  if (Recorder* rec = state_.record()) conn_ = rec->AddConnection();
}

// The nghttp2 session is freed here and not in Close(): streams hold a shared_ptr to this object
// and may still reach h2() after the connection has closed.
RelaySession::~RelaySession() {
  if (h2_ != nullptr) nghttp2_session_del(h2_);
}

asio::awaitable<void> RelaySession::Run() {
  auto self = shared_from_this();
  SSL* ssl = handshaking_->native_handle();
  HelloInfo hello;
  AttachHelloInfo(ssl, &hello);
  handshakeTimer_.expires_after(state_.opts.handshakeTimeout);
  // The weak pointer keeps a pending timer from prolonging the session's life. Cancelling the
  // timer delivers an error code, which the handler ignores.
  handshakeTimer_.async_wait([weak = weak_from_this()](boost::system::error_code ec) {
    if (auto s = weak.lock(); s && !ec) s->Close("handshake timed out");
  });
  auto [ec] = co_await handshaking_->async_handshake(asio::ssl::stream_base::server,
                                                     as_tuple(use_awaitable));
  handshakeTimer_.cancel();
  // hello is a local of this coroutine while the TLS object lives on inside tls_, so the pointer
  // is withdrawn as soon as the handshake is over.
  AttachHelloInfo(ssl, nullptr);
  // The timeout may have closed the session during the await. This holds even if the handshake
  // itself reports success, so it is tested before ec.
  if (closed_) co_return;
  if (ec) {
    Close("handshake: " + ec.message());
    co_return;
  }
  if (Recorder* rec = state_.record()) {
    rec->SetHello(conn_, std::move(hello.alpnOffered), std::move(hello.alpnSelected),
                  ServerName(ssl));
  }
  tls_ = std::make_unique<http2::TlsIo>(std::move(handshaking_));

  // In this mode h2_ stays null. Setting frozen_ before the coroutines start is what keeps them
  // from passing that null pointer to nghttp2.
  if (state_.hostile.load() == HostileMode::kGarbageOnConnect) {
    hostileBytes_ = HostileBytes(HostileMode::kGarbageOnConnect, 0);
    frozen_ = true;
  } else if (!InitH2()) {
    Close("nghttp2 session setup failed");
    co_return;
  }
  ArmIdle();
  // The writer holds its own reference to the session, so it can go on flushing after the reader
  // has stopped.
  Spawn(ex_, Writer());
  co_await Reader();
}

// Builds the nghttp2 server session and queues the opening SETTINGS; the bytes leave once Writer()
// runs. After a false return h2_ is either null or a session that the destructor frees.
bool RelaySession::InitH2() {
  nghttp2_session_callbacks* cbs = nullptr;
  if (nghttp2_session_callbacks_new(&cbs) != 0) return false;
  nghttp2_session_callbacks_set_on_begin_headers_callback(cbs, OnBeginHeadersCb);
  nghttp2_session_callbacks_set_on_header_callback(cbs, OnHeaderCb);
  nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, OnFrameRecvCb);
  nghttp2_session_callbacks_set_on_frame_send_callback(cbs, OnFrameSendCb);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, OnDataChunkCb);
  nghttp2_session_callbacks_set_on_stream_close_callback(cbs, OnStreamCloseCb);
  nghttp2_session_callbacks_set_send_data_callback(cbs, SendDataCb);

  nghttp2_option* opt = nullptr;
  if (nghttp2_option_new(&opt) != 0) {
    nghttp2_session_callbacks_del(cbs);
    return false;
  }
  // Receive windows are credited back only once bytes reach the destination.
  nghttp2_option_set_no_auto_window_update(opt, 1);
  // nghttp2 copies the callbacks and applies the options during this call, so both objects can be
  // deleted right after it, on success and on failure.
  int rv = nghttp2_session_server_new2(&h2_, cbs, this, opt);
  nghttp2_option_del(opt);
  nghttp2_session_callbacks_del(cbs);
  if (rv != 0) {
    h2_ = nullptr;
    return false;
  }

  const RelayOptions& o = state_.opts;
  if (!o.omitSettings) {
    std::vector<nghttp2_settings_entry> iv;
    // The runtime value wins over the option when it is 0 or more. With announced 0 and an option
    // of 100, the client is told 0; with -1 and an option of 0, the entry is left out, which in
    // HTTP/2 means no limit.
    if (const int64_t announced = state_.announcedMaxStreams.load(); announced >= 0) {
      iv.push_back({NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, static_cast<uint32_t>(announced)});
    } else if (o.maxConcurrentStreams != 0) {
      iv.push_back({NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, o.maxConcurrentStreams});
    }
    iv.push_back({NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, o.initialWindowSize});
    if (nghttp2_submit_settings(h2_, NGHTTP2_FLAG_NONE, iv.data(), iv.size()) != 0) return false;
  }
  // SETTINGS changes stream windows but not the connection window, which starts at 65535 and grows
  // by WINDOW_UPDATE. A configured 1048576 makes nghttp2 announce the difference, 983041; values
  // up to 65535 leave the default in place.
  if (o.connectionWindowSize > NGHTTP2_INITIAL_CONNECTION_WINDOW_SIZE) {
    nghttp2_session_set_local_window_size(h2_, NGHTTP2_FLAG_NONE, 0,
                                          static_cast<int32_t>(o.connectionWindowSize));
  }
  return true;
}

// Feeds received bytes to nghttp2 until the connection closes, an error occurs or nghttp2 wants no
// more input.
asio::awaitable<void> RelaySession::Reader() {
  asio::steady_timer pause(ex_);
  while (!closed_) {
    // The switches are tested between reads, so a read already waiting still delivers one more
    // batch. While paused, unread bytes pile up in the socket and TCP holds the client back.
    // stalled_ is not cleared again, so that pause lasts until the close.
    if (stalled_ || state_.stopReading.load()) {
      pause.expires_after(kStopReadingPoll);
      co_await pause.async_wait(as_tuple(use_awaitable));
      continue;
    }
    auto [ec, data] = co_await tls_->Read();
    if (closed_) co_return;
    if (ec) {
      Close("read: " + ec.message());
      co_return;
    }
    // Recording comes before the frozen_ test, so what the client sends to a frozen connection
    // still shows up in the record.
    if (Recorder* rec = state_.record()) rec->AddReceived(conn_, data.data(), data.size());
    if (frozen_) continue;
    // The session's receive callbacks run inside this call. None of them asks nghttp2 to pause, so
    // a result that is not negative means the whole batch was taken.
    ssize_t rv = nghttp2_session_mem_recv(h2_, data.data(), data.size());
    if (rv < 0) {
      Close(std::string("HTTP/2 input: ") + nghttp2_strerror(static_cast<int>(rv)));
      co_return;
    }
    Wake();  // nghttp2's answers, and any TLS output of the read
    if (nghttp2_session_want_read(h2_) == 0) co_return;  // the writer flushes, then closes
  }
}

asio::awaitable<void> RelaySession::Writer() {
  auto self = shared_from_this();
  // Nothing is written during this delay, neither SETTINGS nor answers, although the reader
  // already runs. Close() does not cut the wait short; the loop condition notices it afterwards.
  if (state_.opts.delaySettings.count() > 0) {
    asio::steady_timer delay(ex_);
    delay.expires_after(state_.opts.delaySettings);
    co_await delay.async_wait(as_tuple(use_awaitable));
  }
  while (!closed_) {
    if (!frozen_) {
      // The size is tested before each call, so a batch can end somewhat above the limit. The
      // bytes behind data are valid just until the next call and are copied at once. A result of 0
      // may still have lengthened out_, because OnSendData() appends DATA frames during the call.
      while (out_.size() < kWriteBatch) {
        const uint8_t* data = nullptr;
        ssize_t n = nghttp2_session_mem_send(h2_, &data);
        if (n < 0) {
          Close(std::string("HTTP/2 output: ") + nghttp2_strerror(static_cast<int>(n)));
          co_return;
        }
        if (n == 0) break;
        out_.append(reinterpret_cast<const char*>(data), static_cast<size_t>(n));
      }
    }
    // This follows the collecting loop so that frames already gathered precede the raw bytes.
    // Freezing in ActHostile() instead would keep those frames from being collected.
    if (!hostileBytes_.empty()) {
      out_ += hostileBytes_;
      hostileBytes_.clear();
      frozen_ = true;
    }
    // TLS can have output of its own while out_ is empty; the write below then runs with an empty
    // batch to send it.
    if (out_.empty() && !tls_->OutputPending()) {
      if (!closeAfterFlush_.empty()) {
        Close(closeAfterFlush_);
        co_return;
      }
      // frozen_ is tested first because h2_ can be null on a frozen connection.
      if (!frozen_ && nghttp2_session_want_read(h2_) == 0 && nghttp2_session_want_write(h2_) == 0) {
        Close("HTTP/2 session finished");
        co_return;
      }
      co_await writeReady_.Wait();
      continue;
    }
    // The batch must stay unchanged until Write() completes. Swapping also hands the capacity of
    // the previous batch back to out_.
    writing_.swap(out_);
    boost::system::error_code ec = co_await tls_->Write(
        {reinterpret_cast<const uint8_t*>(writing_.data()), writing_.size()}, [] { return true; });
    writing_.clear();
    if (ec && !closed_) Close("write: " + ec.message());
  }
}

// The first reason is the one recorded; later calls return at once. closed_ is set before the
// streams are told, so whatever they try to send or credit from then on does nothing.
void RelaySession::Close(std::string_view reason) {
  if (closed_) return;
  closed_ = true;
  if (Recorder* rec = state_.record()) rec->SetClosed(conn_, std::string(reason));
  handshakeTimer_.cancel();
  CancelIdle();
  CloseSocket();
  // The table is emptied before the streams are notified, so none of them can be found in it any
  // more. This also breaks the reference cycle between the session and its streams.
  auto streams = std::move(streams_);
  streams_.clear();
  for (auto& [id, s] : streams) s->OnClosed();
  // A writer waiting for output has to wake up to see closed_ and end.
  writeReady_.Wake();
}

void RelaySession::CloseSocket() {
  if (tls_) {
    tls_->Close();
  } else if (handshaking_) {
    boost::system::error_code ec;
    handshaking_->lowest_layer().close(ec);
  }
}

// Changes the limit on this live connection; RelayState::announcedMaxStreams is read just once,
// during setup.
void RelaySession::AnnounceMaxStreams(uint32_t n) {
  if (closed_ || frozen_ || h2_ == nullptr) return;
  const nghttp2_settings_entry iv{NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, n};
  if (nghttp2_submit_settings(h2_, NGHTTP2_FLAG_NONE, &iv, 1) == 0) Wake();
}

// frozen_ alone would still let the reader take in and record input; stalled_ stops that too. A
// read or write already under way is not interrupted.
void RelaySession::Freeze() {
  stalled_ = true;
  frozen_ = true;
  CancelIdle();
}

// Called once the connection is set up and again when the last stream closes. A timeout of 0 turns
// the idle limit off.
void RelaySession::ArmIdle() {
  const auto timeout = state_.opts.idleTimeout;
  if (timeout.count() == 0 || closed_) return;
  const uint64_t arming = ++idleArmings_;
  idleTimer_.expires_after(timeout);
  idleTimer_.async_wait([weak = weak_from_this(), arming](boost::system::error_code ec) {
    auto s = weak.lock();
    if (s && !ec && arming == s->idleArmings_) s->OnIdle();
  });
}

// Cancelling cannot recall a handler that is already queued with success, so the counter makes it
// stale. If the timer was armed as number 1, this raises the counter to 2, and the late handler
// sees 1 != 2 and does nothing.
void RelaySession::CancelIdle() {
  ++idleArmings_;
  idleTimer_.cancel();
}

void RelaySession::OnIdle() {
  if (closed_ || frozen_ || !streams_.empty()) return;
  if (!state_.opts.idleGoaway || h2_ == nullptr) {
    Close("idle timeout");
    return;
  }
  // The last processed stream id tells the client which of its requests were taken up. The
  // submission just queues the frame; closeAfterFlush_ makes the writer close once it has gone
  // out.
  nghttp2_submit_goaway(h2_, NGHTTP2_FLAG_NONE, nghttp2_session_get_last_proc_stream_id(h2_),
                        NGHTTP2_NO_ERROR, nullptr, 0);
  closeAfterFlush_ = "idle timeout after GOAWAY";
  Wake();
}

std::shared_ptr<RelayStream> RelaySession::Find(int32_t streamId) const {
  auto it = streams_.find(streamId);
  return it == streams_.end() ? nullptr : it->second;
}

int RelaySession::OnBeginHeaders(const nghttp2_frame* frame) {
  // Trailers also start a header block, on a stream that already exists. Without this test they
  // would replace its RelayStream with an empty one.
  if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
  int32_t id = frame->hd.stream_id;
  size_t rec = RelayStream::kNoRecord;
  if (Recorder* r = state_.record()) rec = r->AddStream(conn_, id);
  streams_[id] = std::make_shared<RelayStream>(shared_from_this(), id, rec);
  CancelIdle();
  return 0;
}

int RelaySession::OnHeader(const nghttp2_frame* frame, std::string_view name,
                           std::string_view value) {
  auto stream = Find(frame->hd.stream_id);
  if (!stream) return 0;
  // The record gets the field as received; AddHeader() may drop it.
  if (Recorder* r = state_.record(); r != nullptr && stream->rec() != RelayStream::kNoRecord) {
    r->AddHeader(stream->rec(), std::string(name), std::string(value));
  }
  stream->AddHeader(name, value);
  return 0;
}

int RelaySession::OnFrameRecv(const nghttp2_frame* frame) {
  auto stream = Find(frame->hd.stream_id);
  switch (frame->hd.type) {
    case NGHTTP2_HEADERS:
      if (!stream) break;
      // The client's end comes first, so that a forwarded request knows it has no body.
      if (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) stream->OnClientEnd();
      if (frame->headers.cat == NGHTTP2_HCAT_REQUEST) OnRequest(stream);
      break;
    case NGHTTP2_DATA:
      // nghttp2 reports the frame after its payload has gone through OnDataChunk(), so the end is
      // signalled behind the last byte.
      if (stream && (frame->hd.flags & NGHTTP2_FLAG_END_STREAM)) stream->OnClientEnd();
      break;
    case NGHTTP2_RST_STREAM:
      // The reset is just noted here; the stream is torn down in OnStreamClose().
      if (Recorder* r = state_.record();
          r != nullptr && stream && stream->rec() != RelayStream::kNoRecord) {
        r->SetClientReset(stream->rec(), frame->rst_stream.error_code);
      }
      break;
    default:
      break;
  }
  return 0;
}

int RelaySession::OnFrameSend(const nghttp2_frame* frame) {
  // erase() both tests and removes the id, so one reset is queued per stream. It is queued while
  // the HEADERS frame is being sent and therefore follows it.
  if (frame->hd.type == NGHTTP2_HEADERS && resetAfterAnswer_.erase(frame->hd.stream_id) > 0) {
    nghttp2_submit_rst_stream(h2_, NGHTTP2_FLAG_NONE, frame->hd.stream_id, state_.resetCode.load());
  }
  return 0;
}

int RelaySession::OnDataChunk(int32_t streamId, const uint8_t* data, size_t len) {
  if (auto stream = Find(streamId)) {
    stream->OnData(data, len);
  } else {
    // With automatic window updates off, bytes for a stream no longer in the table must be
    // credited here, or the connection window would shrink for good.
    nghttp2_session_consume_connection(h2_, len);
  }
  return 0;
}

int RelaySession::OnStreamClose(int32_t streamId, uint32_t errorCode) {
  auto it = streams_.find(streamId);
  if (it == streams_.end()) return 0;
  // The local reference keeps the stream alive through OnClosed() after its table entry is gone.
  auto stream = std::move(it->second);
  streams_.erase(it);
  resetAfterAnswer_.erase(streamId);
  stream->OnClosed(errorCode == NGHTTP2_NO_ERROR);
  if (streams_.empty()) ArmIdle();
  return 0;
}

// Writes the DATA frame in wire order: 9 header bytes, pad length, payload, padding. padlen counts
// the pad length byte itself: with 8, a byte of value 7 and seven zeros are written; with 1, a
// zero byte and no padding.
int RelaySession::OnSendData(const uint8_t* framehd, size_t length, size_t padlen,
                             RelayStream& stream) {
  out_.append(reinterpret_cast<const char*>(framehd), 9);
  if (padlen > 0) out_.push_back(static_cast<char>(padlen - 1));
  auto data = stream.TakeForClient(length);
  out_.append(reinterpret_cast<const char*>(data.data()), data.size());
  if (padlen > 1) out_.append(padlen - 1, '\0');
  return 0;
}

namespace {

// Whether |authorization| carries a token the relay accepts.
bool TokenAccepted(const RelayOptions& o, const std::string& authorization) {
  const std::string prefix = "PrivacyToken token=";
  // With neither a token file nor a token set, requests pass whatever header they carry.
  if (o.tokenFile.empty()) return o.token.empty() || authorization == prefix + o.token;
  // The file is read again for each request, so edits apply from the next one. If it cannot be
  // opened, the loop does not run and the request is refused.
  std::ifstream in(o.tokenFile);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && authorization == prefix + line) return true;
  }
  return false;
}

}  // namespace

void RelaySession::OnRequest(const std::shared_ptr<RelayStream>& stream) {
  const RelayOptions& o = state_.opts;
  ++requests_;
  // Equality makes this happen once per connection. With 3 and a client using streams 1, 3 and 5,
  // the GOAWAY names 5, so the request that triggers it is still served.
  if (o.goawayAfterStreams != 0 && requests_ == o.goawayAfterStreams) {
    nghttp2_submit_goaway(h2_, NGHTTP2_FLAG_NONE, stream->id(), NGHTTP2_NO_ERROR, nullptr, 0);
  }
  if (ActHostile(stream)) return;
  if (state_.stallNewStreams.load()) stalled_ = true;
  const bool forward = stream->method() != "CONNECT";
  // Besides CONNECT, just plain http requests pass, and those only with forwardHttp on; a GET with
  // scheme https gets 405.
  if (forward && !(o.forwardHttp && stream->scheme() == "http")) {
    stream->AnswerAndEnd(405);
    return;
  }
  if (!TokenAccepted(o, stream->proxyAuthorization())) {
    stream->AnswerAndEnd(407);
    return;
  }
  if (o.answerAfterBytes > 0) {
    // Capturing the bare this is enough: the stream stores the callback and itself holds a
    // reference to the session.
    stream->HoldUntilBytes(o.answerAfterBytes,
                           [this](const std::shared_ptr<RelayStream>& s) { Serve(s); });
    return;
  }
  Serve(stream);
}

// Picks the outcome in a fixed order: reset of the first requests, reset mode, fixed answer, then
// real service. An earlier choice hides the later ones.
void RelaySession::Serve(const std::shared_ptr<RelayStream>& stream) {
  const RelayOptions& o = state_.opts;
  const bool forward = stream->method() != "CONNECT";
  // The count is shared by all connections of the relay. With 2, the first two authorised requests
  // are reset wherever they arrive, and the third goes on.
  if (state_.firstRequestsReset < o.resetFirstRequests) {
    ++state_.firstRequestsReset;
    stream->Reset(state_.resetCode.load());
    return;
  }
  switch (state_.resetStreams.load()) {
    case ResetMode::kInsteadOfAnswer:
      stream->Reset(state_.resetCode.load());
      return;
    case ResetMode::kAfterAnswer:
      // The id has to be in the set before the writer sends the HEADERS, where OnFrameSend() looks
      // for it. The answer leaves its body open so that the stream is still there to reset.
      resetAfterAnswer_.insert(stream->id());
      stream->AnswerAndHold(200);
      return;
    case ResetMode::kNone:
      break;
  }
  if (o.fixedStatus != 0) {
    stream->AnswerWithBody(o.fixedStatus, o.fixedBody);
    return;
  }
  if (forward) {
    stream->StartForward();
    return;
  }
  stream->StartTunnel();
}

bool RelaySession::ActHostile(const std::shared_ptr<RelayStream>& stream) {
  HostileMode mode = state_.hostile.load();
  if (mode == HostileMode::kSilentResponse) return true;  // no answer, nothing else changes
  // One raw act is allowed per connection: while its bytes are waiting, or after they have frozen
  // the connection, requests are served normally. The on-connect mode was handled in Run() and
  // does not concern requests.
  if (mode == HostileMode::kNone || mode == HostileMode::kGarbageOnConnect || frozen_ ||
      !hostileBytes_.empty()) {
    return false;
  }
  hostileBytes_ = HostileBytes(mode, stream->id());
  if (HostileClosesAfter(mode)) closeAfterFlush_ = "hostile act done";
  Wake();
  return true;
}

}  // namespace devrelay
