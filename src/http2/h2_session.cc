#include "http2/h2_session.h"

#include "base/log.h"
#include "http2/h2_conn_errors.h"
#include "http2/h2_request_fields.h"
#include "http2/h2_session_callbacks.h"
#include "http2/relay_metrics.h"

#include <algorithm>
#include <limits>

namespace http2 {

namespace {

// Connection start: our SETTINGS, in this order, and the connection window increment.
constexpr uint32_t kInitialWindowSize = 4 * 1024 * 1024;
constexpr int32_t kConnWindowIncrement = 1 << 30;
// The relay's stream limit when its first SETTINGS does not say.
constexpr uint32_t kDefaultPeerStreamLimit = 1000;
// Largest header block the session may send (HEADERS plus CONTINUATION frames).
constexpr size_t kMaxSendHeaderBlock = 16 * 1024 * 1024;
// Largest DATA payload we send, whatever the relay's max frame size.
constexpr uint32_t kMaxDataPiece = 512 * 1024;

bool IsResponseBlock(const nghttp2_frame& frame) {
  return frame.hd.type == NGHTTP2_HEADERS &&
         (frame.headers.cat == NGHTTP2_HCAT_RESPONSE || frame.headers.cat == NGHTTP2_HCAT_HEADERS);
}

base::Error LibError(int rv) { return base::Errorf("http2: %s", nghttp2_strerror(rv)); }

// The GOAWAY code for an error that stops the session reading: ENHANCE_YOUR_CALM for input
// that costs us too much (CONTINUATION or control-frame floods, a header block over the limit).
uint32_t GoawayCodeFor(int libError) {
  switch (libError) {
    case NGHTTP2_ERR_TOO_MANY_CONTINUATIONS:
    case NGHTTP2_ERR_FLOODED:
    case NGHTTP2_ERR_CALLBACK_FAILURE:  // only the header-block limit fails a receive callback
      return NGHTTP2_ENHANCE_YOUR_CALM;
    case NGHTTP2_ERR_NOMEM:
      return NGHTTP2_INTERNAL_ERROR;
    default:
      return NGHTTP2_PROTOCOL_ERROR;
  }
}

}  // namespace

H2Session::H2Session(Observer& observer, uint32_t firstStreamId)
    : observer_(observer), firstStreamId_(firstStreamId) {}

H2Session::~H2Session() {
  Fail(ErrConnClosed());
  nghttp2_session_del(session_);
}

base::Error H2Session::Start() {
  nghttp2_option* opt = nullptr;
  if (int rv = nghttp2_option_new(&opt); rv != 0) return LibError(rv);
  // Window credit goes back as the stream's reader takes the bytes, not as they arrive.
  nghttp2_option_set_no_auto_window_update(opt, 1);
  nghttp2_option_set_max_send_header_block_length(opt, kMaxSendHeaderBlock);
  int rv = nghttp2_session_client_new2(&session_, ClientSessionCallbacks(), this, opt);
  nghttp2_option_del(opt);
  if (rv != 0) return LibError(rv);
  if (phase_ == Phase::kNotStarted) phase_ = Phase::kOpen;

  const nghttp2_settings_entry settings[] = {
      {NGHTTP2_SETTINGS_ENABLE_PUSH, 0},
      {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, kInitialWindowSize},
      {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, kMaxHeaderListSize},
  };
  rv = nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings, std::size(settings));
  if (rv == 0) {
    rv = nghttp2_submit_window_update(session_, NGHTTP2_FLAG_NONE, 0, kConnWindowIncrement);
  }
  if (rv == 0 && firstStreamId_ > 1) {
    rv = nghttp2_session_set_next_stream_id(session_, static_cast<int32_t>(firstStreamId_));
  }
  if (rv != 0) return LibError(rv);
  return {};
}

H2Session::State H2Session::state() const {
  switch (phase_) {
    case Phase::kNotStarted:
    case Phase::kOpen:
      return State::kOpen;
    case Phase::kClosing:
    case Phase::kGoingAway:
    case Phase::kTerminating:
      return State::kClosing;
    case Phase::kLastWords:
    case Phase::kFailed:
      break;
  }
  return State::kFailed;
}

bool H2Session::CanOpen() const {
  if (phase_ != Phase::kOpen) return false;
  const uint64_t next = nghttp2_session_get_next_stream_id(session_);
  return next < uint64_t{std::numeric_limits<int32_t>::max()};
}

bool H2Session::WantsWrite() const {
  return phase_ != Phase::kNotStarted && phase_ != Phase::kFailed &&
         nghttp2_session_want_write(session_) != 0;
}

base::Error H2Session::Feed(std::span<const uint8_t> bytes) {
  if (Failed()) return err_;
  const ssize_t rv = nghttp2_session_mem_recv(session_, bytes.data(), bytes.size());
  if (lostCredit_ > 0 && !Failed()) {
    nghttp2_session_consume_connection(session_, lostCredit_);
    lostCredit_ = 0;
  }
  if (rv < 0) {
    const int libError = static_cast<int>(rv);
    base::Error err = terminateErr_;
    if (!err) {
      err = base::Errorf("http2: relay connection error: %s", nghttp2_strerror(libError));
      base::PlainLog(err.Text());
    }
    Abort(GoawayCodeFor(libError),
          terminateErr_ ? std::string_view("response header block too large")
                        : std::string_view(nghttp2_strerror(libError)),
          err);
    return err;
  }
  if (!Failed()) EndIfSpent();
  return {};
}

base::Error H2Session::Drain(Sink& sink, size_t max) {
  if (phase_ == Phase::kFailed) return err_;
  sink_ = &sink;
  size_t put = 0;
  base::Error err;
  while (put < max && phase_ != Phase::kFailed) {
    const uint8_t* data = nullptr;
    const ssize_t n = nghttp2_session_mem_send(session_, &data);
    if (n < 0) {
      err = sinkErr_ ? sinkErr_ : LibError(static_cast<int>(n));
      break;
    }
    if (n == 0) break;
    if (err = sink.Put({data, static_cast<size_t>(n)}); err) break;
    put += static_cast<size_t>(n);
  }
  sink_ = nullptr;
  sinkErr_ = {};
  if (err) {
    // Nothing more goes out, last words or not.
    if (phase_ == Phase::kLastWords) phase_ = Phase::kFailed;
    Fail(err);
    return err;
  }
  if (Failed()) {
    // A failed session's last words are out once its GOAWAY is (OnFrameSend), or once
    // nothing is left.
    if (nghttp2_session_want_write(session_) == 0) phase_ = Phase::kFailed;
    return {};
  }
  EndIfSpent();
  return {};
}

void H2Session::EndIfSpent() {
  // Nothing more to read or send: a GOAWAY (the relay's or ours) with no stream left, or a
  // closing session that has nothing left.
  if (!nghttp2_session_want_read(session_) && !nghttp2_session_want_write(session_)) {
    Fail(phase_ == Phase::kTerminating ? terminateErr_ : ErrConnClosed());
  }
}

void H2Session::DeliverHeld() {
  if (held_.empty()) return;
  // One write per stream: its payloads in the order they came.
  if (holding_.size() > 1) {
    std::stable_sort(held_.begin(), held_.end(),
                     [](const Held& a, const Held& b) { return a.stream < b.stream; });
  }
  for (size_t i = 0; i < held_.size();) {
    TunnelStream* st = held_[i].stream;
    deliver_.clear();
    for (; i < held_.size() && held_[i].stream == st; ++i) deliver_.push_back(held_[i].bytes);
    st->Deliver(deliver_);
  }
  held_.clear();
  deliver_.clear();
  holding_.clear();  // the last references may go here
}

void H2Session::Fail(base::Error err) { FailAs(Phase::kFailed, std::move(err)); }

void H2Session::FailAs(Phase phase, base::Error err) {
  if (Failed()) return;
  phase_ = phase;
  err_ = err ? std::move(err) : ErrConnClosed();
  while (!streams_.empty()) Finish(streams_.front(), err_);
}

void H2Session::GoAway() {
  // Not from a session not started, nor twice; a session whose terminating GOAWAY is out, or
  // that failed, sends no other.
  if (phase_ != Phase::kOpen && phase_ != Phase::kClosing) return;
  phase_ = Phase::kGoingAway;
  // The relay opens no stream of its own, so none is acknowledged: the last stream id is 0.
  if (nghttp2_submit_goaway(session_, NGHTTP2_FLAG_NONE, 0, NGHTTP2_NO_ERROR, nullptr, 0) != 0) {
    Fail(ErrConnClosed());
    return;
  }
  WantWrite();
}

void H2Session::Abort(uint32_t code, std::string_view debug, base::Error err) {
  if (Failed()) return;
  // The streams end now; the GOAWAY follows whatever was queued before it, and nothing after.
  const bool queued =
      nghttp2_submit_goaway(session_, NGHTTP2_FLAG_NONE,
                            nghttp2_session_get_last_proc_stream_id(session_), code,
                            reinterpret_cast<const uint8_t*>(debug.data()), debug.size()) == 0;
  FailAs(queued ? Phase::kLastWords : Phase::kFailed, std::move(err));
}

base::Error H2Session::Open(const TunnelRequest& req, TunnelStream& stream) {
  if (!CanOpen()) return err_ ? err_ : ErrConnNotUsable();
  if (stream.Closed()) return ErrStreamCancelled();
  RequestFields fields;
  if (base::Error err = BuildRequestFields(req, fields)) return err;
  if (fields.listSize >
      nghttp2_session_get_remote_settings(session_, NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE)) {
    return base::Error::New("http2: request header list larger than the relay's limit");
  }
  // HEADERS without END_STREAM. Once they are out, the body goes as DATA items submitted while
  // the stream has bytes to send (see SendReady), so an idle stream has no item queued.
  const int32_t id = nghttp2_submit_headers(session_, NGHTTP2_FLAG_NONE, -1, nullptr,
                                            fields.fields.data(), fields.fields.size(), &stream);
  if (id < 0) return base::Errorf("http2: cannot open stream: %s", nghttp2_strerror(id));
  streams_.push_back(stream);
  ++relayMetrics().streamsOpen;
  stream.Attached(*this, id);
  WantWrite();
  return {};
}

void H2Session::Credit(const TunnelStream& stream, size_t n) {
  if (Failed() || n == 0) return;
  // Also after the stream has left: the connection's window still gets the credit.
  nghttp2_session_consume(session_, stream.id(), n);
  if (nghttp2_session_want_write(session_)) WantWrite();
}

void H2Session::ReturnConnectionCredit(size_t n) {
  if (Failed() || n == 0) return;
  nghttp2_session_consume_connection(session_, n);
  if (nghttp2_session_want_write(session_)) WantWrite();
}

void H2Session::SendReady(TunnelStream& stream) {
  if (Failed() || !stream.AttachedTo(*this)) return;
  if (stream.Outgoing().empty() && !stream.SendEnded()) return;
  nghttp2_data_provider provider{};
  provider.read_callback = ReadRequestBodyCallback;
  // END_STREAM goes on the item's last frame only where the data source does not say
  // NO_END_STREAM: once the sending side has ended. nghttp2 takes no item before the stream's
  // HEADERS went out (the stream is then not open yet: the HEADERS' own send calls this
  // again), nor a second one while one is queued (that one goes on to the new bytes), nor
  // any after END_STREAM or a reset.
  if (nghttp2_submit_data(session_, NGHTTP2_FLAG_END_STREAM, stream.id(), &provider) != 0) return;
  WantWrite();
}

void H2Session::Cancel(TunnelStream& stream, uint32_t code) {
  if (!stream.AttachedTo(*this)) return;
  if (!Failed()) {
    nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, stream.id(), code);
    WantWrite();
  }
  Finish(stream, ErrStreamCancelled());
}

void H2Session::ResponseTimedOut(TunnelStream& stream, base::Error err) {
  if (!stream.AttachedTo(*this) || !stream.AwaitingResponse()) return;
  const bool blocked = blockStream_ == stream.id();
  if (!Failed()) {
    nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, stream.id(), NGHTTP2_CANCEL);
    WantWrite();
  }
  Finish(stream, err);
  if (blocked) {
    base::PlainLog(
        base::Sprintf("http2: relay left a header block unfinished on stream %d", stream.id()));
    Abort(NGHTTP2_PROTOCOL_ERROR, "header block not finished in time",
          base::Error::New("http2: relay left a header block unfinished"));
    WantWrite();
  }
}

void H2Session::Finish(TunnelStream& stream, base::Error err) {
  streams_.erase(streams_.iterator_to(stream));
  --relayMetrics().streamsOpen;
  // From here on the callbacks no longer find the stream, whatever frames still come for it.
  if (session_ != nullptr) nghttp2_session_set_stream_user_data(session_, stream.id(), nullptr);
  stream.OnClosed(std::move(err));
  observer_.OnStreamGone();
}

void H2Session::WantWrite() { observer_.OnWantWrite(); }

void H2Session::RelayClosing() {
  // Our own GOAWAY, or a failure, already stops new streams; nothing else changes.
  if (phase_ == Phase::kOpen) phase_ = Phase::kClosing;
}

TunnelStream* H2Session::StreamOf(int32_t id) const {
  return static_cast<TunnelStream*>(nghttp2_session_get_stream_user_data(session_, id));
}

// --- Session events ---

int H2Session::OnBeginHeaders(const nghttp2_frame& frame) {
  blockStream_ = frame.hd.stream_id;
  if (TunnelStream* st = StreamOf(frame.hd.stream_id)) st->OnHeaderBlockStart();
  return 0;
}

int H2Session::OnHeader(const nghttp2_frame& frame, std::string_view name, std::string_view value) {
  TunnelStream* st = StreamOf(frame.hd.stream_id);
  if (st == nullptr || !IsResponseBlock(frame)) return 0;
  if (!st->OnHeaderField(name, value, kMaxHeaderListSize)) {
    base::PlainLog(base::Sprintf("http2: relay sent a header block over %zu bytes on stream %d",
                                 size_t{kMaxHeaderListSize}, st->id()));
    terminateErr_ = base::Error::New("http2: response header block too large");
    return NGHTTP2_ERR_CALLBACK_FAILURE;
  }
  return 0;
}

int H2Session::OnFrameRecv(const nghttp2_frame& frame) {
  switch (frame.hd.type) {
    case NGHTTP2_HEADERS:
      blockStream_ = 0;
      if (TunnelStream* st = StreamOf(frame.hd.stream_id)) {
        if (IsResponseBlock(frame)) st->OnHeaderBlockEnd();
        if (frame.hd.flags & NGHTTP2_FLAG_END_STREAM) st->OnRemoteEnd();
      }
      break;
    case NGHTTP2_DATA:
      if (frame.hd.flags & NGHTTP2_FLAG_END_STREAM) {
        if (TunnelStream* st = StreamOf(frame.hd.stream_id)) st->OnRemoteEnd();
      }
      break;
    case NGHTTP2_RST_STREAM: {
      const uint32_t code = frame.rst_stream.error_code;
      // The relay marks this connection as not to be reused.
      if (code == NGHTTP2_PROTOCOL_ERROR) RelayClosing();
      if (TunnelStream* st = StreamOf(frame.hd.stream_id)) {
        base::Error err;
        // The relay ended its side and then stopped taking ours: a close, not a failure. What
        // we would still send has nowhere to go.
        if (code != NGHTTP2_NO_ERROR || !st->RemoteEnded()) {
          err = base::Errorf("http2: stream %d reset by relay: %s", frame.hd.stream_id,
                             nghttp2_http2_strerror(code));
        }
        // Ended here: the stream's close that follows finds it no more.
        Finish(*st, std::move(err));
      }
      break;
    }
    case NGHTTP2_SETTINGS: {
      if (frame.hd.flags & NGHTTP2_FLAG_ACK) break;
      bool hasLimit = false;
      for (size_t i = 0; i < frame.settings.niv; ++i) {
        if (frame.settings.iv[i].settings_id == NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS) {
          peerMaxStreams_ = frame.settings.iv[i].value;
          hasLimit = true;
        }
      }
      if (!peerSettingsSeen_) {
        peerSettingsSeen_ = true;
        if (!hasLimit) peerMaxStreams_ = kDefaultPeerStreamLimit;
      }
      break;
    }
    case NGHTTP2_GOAWAY:
      RelayClosing();
      break;
    default:
      break;
  }
  return 0;
}

int H2Session::OnDataChunkRecv(int32_t streamId, std::span<const uint8_t> data) {
  if (data.empty()) return 0;
  if (TunnelStream* st = StreamOf(streamId)) {
    if (st->TakesDirect()) {
      // The payload stays where it lies in the input until DeliverHeld writes it, together with
      // the stream's other payloads held by then.
      if (st->StartHolding()) holding_.push_back(st->shared_from_this());
      held_.push_back({st, boost::asio::buffer(data.data(), data.size())});
    } else {
      st->OnData(data);
    }
  } else {
    // Nobody will read these bytes: the connection's window gets them back at once.
    lostCredit_ += data.size();
  }
  return 0;
}

int H2Session::OnStreamClose(int32_t streamId, uint32_t errorCode) {
  TunnelStream* st = StreamOf(streamId);
  if (st == nullptr) return 0;
  base::Error err;
  if (!st->Answered() || !st->RemoteEnded() || errorCode != NGHTTP2_NO_ERROR) {
    err = base::Errorf("http2: stream %d closed: %s", streamId, nghttp2_http2_strerror(errorCode));
  }
  Finish(*st, err);
  return 0;
}

int H2Session::OnFrameSend(const nghttp2_frame& frame) {
  switch (frame.hd.type) {
    case NGHTTP2_HEADERS:
      if (TunnelStream* st = StreamOf(frame.hd.stream_id)) {
        // The stream is open in the session now: what it has to send goes right behind.
        SendReady(*st);
      }
      break;
    case NGHTTP2_GOAWAY: {
      if (Failed()) {
        // The last words of a failed session, whose failure has been told.
        phase_ = Phase::kFailed;
        break;
      }
      // An orderly GOAWAY of our own says nothing about the relay.
      if (phase_ == Phase::kGoingAway && frame.goaway.error_code == NGHTTP2_NO_ERROR) break;
      // Otherwise the session sends GOAWAY only when the relay broke the protocol.
      std::string debug(reinterpret_cast<const char*>(frame.goaway.opaque_data),
                        frame.goaway.opaque_data_len);
      std::string text = base::Sprintf("http2: protocol error by relay: %s",
                                       nghttp2_http2_strerror(frame.goaway.error_code));
      if (!debug.empty()) text += ": " + debug;
      base::PlainLog(text);
      phase_ = Phase::kTerminating;
      if (!terminateErr_) terminateErr_ = base::Error::New(text);
      break;
    }
    default:
      break;
  }
  return 0;
}

int H2Session::OnFrameNotSend(const nghttp2_frame& frame, int libError) {
  if (frame.hd.type != NGHTTP2_HEADERS) return 0;
  if (TunnelStream* st = StreamOf(frame.hd.stream_id)) {
    Finish(*st, base::Errorf("http2: request not sent: %s", nghttp2_strerror(libError)));
  }
  return 0;
}

int H2Session::OnInvalidFrameRecv(const nghttp2_frame& frame, int libError) {
  base::PlainLog(base::Sprintf("http2: invalid frame from relay (type %u, stream %d): %s",
                               static_cast<unsigned>(frame.hd.type), frame.hd.stream_id,
                               nghttp2_strerror(libError)));
  return 0;
}

ssize_t H2Session::OnDataSourceRead(TunnelStream& st, size_t length, uint32_t* flags) {
  // A refused, reset or closed stream sends nothing more.
  if (!st.Sending()) return NGHTTP2_ERR_DEFERRED;
  const std::span<const uint8_t> out = st.Outgoing();
  if (out.empty()) {
    if (st.SendEnded()) {
      // The sending side ended after its last bytes went out: END_STREAM on an empty DATA.
      *flags |= NGHTTP2_DATA_FLAG_EOF;
      return 0;
    }
    // A writer released before its bytes went; the stream is being reset.
    return NGHTTP2_ERR_DEFERRED;
  }
  *flags |= NGHTTP2_DATA_FLAG_NO_COPY;
  if (out.size() > length) return static_cast<ssize_t>(length);
  // The last bytes at hand end the item; the stream too once its sending side has ended.
  // Bytes that come later get a new item: they can only come once these are taken, after
  // this send.
  *flags |= NGHTTP2_DATA_FLAG_EOF;
  if (!st.SendEnded()) *flags |= NGHTTP2_DATA_FLAG_NO_END_STREAM;
  return static_cast<ssize_t>(out.size());
}

int H2Session::OnSendData(TunnelStream& st, const uint8_t* frameHeader, size_t length,
                          size_t padLength) {
  const std::span<const uint8_t> out = st.Outgoing();
  if (sink_ == nullptr || out.size() < length) return NGHTTP2_ERR_CALLBACK_FAILURE;
  static constexpr uint8_t kZeros[256] = {};
  const uint8_t padField = static_cast<uint8_t>(padLength > 0 ? padLength - 1 : 0);
  base::Error err = sink_->Put({frameHeader, 9});
  if (!err && padLength > 0) err = sink_->Put({&padField, 1});
  if (!err) err = sink_->Put(out.first(length));
  if (!err && padLength > 1) err = sink_->Put({kZeros, padLength - 1});
  if (err) {
    sinkErr_ = err;
    return NGHTTP2_ERR_CALLBACK_FAILURE;
  }
  st.Sent(length);
  return 0;
}

ssize_t H2Session::OnReadLength(int32_t streamId, int32_t connWindow, int32_t streamWindow,
                                uint32_t remoteMaxFrameSize) {
  uint32_t piece = std::min(remoteMaxFrameSize, kMaxDataPiece);
  if (TunnelStream* st = StreamOf(streamId)) {
    // Fixed by the relay's max frame size as known when the stream starts sending.
    piece = st->DataPiece(piece);
  }
  const int64_t n = std::min<int64_t>({piece, connWindow, streamWindow});
  return static_cast<ssize_t>(std::max<int64_t>(n, 1));
}

}  // namespace http2
