// What H2ClientConn does with each session event: response headers and bytes, stream ends,
// the relay's SETTINGS and GOAWAY, and the request DATA it sends.
#include "http2/h2_client_conn.h"

#include "base/log.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <string>

namespace http2 {

namespace {

constexpr uint32_t kDefaultPeerStreamLimit = 1000;
// Largest DATA payload we send, whatever the relay's max frame size.
constexpr uint32_t kMaxDataPiece = 512 * 1024;

bool IsResponseBlock(const nghttp2_frame& frame) {
  return frame.hd.type == NGHTTP2_HEADERS &&
         (frame.headers.cat == NGHTTP2_HCAT_RESPONSE || frame.headers.cat == NGHTTP2_HCAT_HEADERS);
}

}  // namespace

int H2ClientConn::OnBeginHeaders(const nghttp2_frame& frame) {
  if (auto st = FindStream(frame.hd.stream_id)) st->headerBytes = 0;
  return 0;
}

int H2ClientConn::OnHeader(const nghttp2_frame& frame, std::string_view name,
                           std::string_view value) {
  auto st = FindStream(frame.hd.stream_id);
  if (!st || !IsResponseBlock(frame)) return 0;
  st->headerBytes += name.size() + value.size() + 32;
  if (st->headerBytes > kMaxHeaderListSize) {
    base::PlainLog(base::Sprintf("http2: relay sent a header block over %zu bytes on stream %d",
                                 size_t{kMaxHeaderListSize}, st->id));
    terminateErr_ = base::Error::New("http2: response header block too large");
    return NGHTTP2_ERR_CALLBACK_FAILURE;
  }
  if (st->gotResponse) return 0;  // trailers are not kept
  if (name == ":status") {
    int status = 0;
    std::from_chars(value.data(), value.data() + value.size(), status);
    st->status = status;
  } else if (!name.empty() && name[0] != ':') {
    st->responseHeaders.emplace_back(name, value);
  }
  return 0;
}

int H2ClientConn::OnFrameRecv(const nghttp2_frame& frame) {
  switch (frame.hd.type) {
    case NGHTTP2_HEADERS: {
      auto st = FindStream(frame.hd.stream_id);
      if (!st) break;
      if (!st->gotResponse && IsResponseBlock(frame)) {
        if (st->status >= 100 && st->status < 200) {
          // An interim response: wait for the final one.
          st->status = 0;
          st->responseHeaders.clear();
        } else {
          st->gotResponse = true;
          if (st->status > 299) {
            // The relay refused the tunnel: send nothing more, fail the writer.
            st->sendStopped = true;
            st->body->SetReadyCallback({});
            st->body->CloseRead();
          }
          st->reader.Wake();
        }
      }
      if (frame.hd.flags & NGHTTP2_FLAG_END_STREAM) {
        st->remoteEnded = true;
        st->reader.Wake();
      }
      break;
    }
    case NGHTTP2_DATA:
      if (frame.hd.flags & NGHTTP2_FLAG_END_STREAM) {
        if (auto st = FindStream(frame.hd.stream_id)) {
          st->remoteEnded = true;
          st->reader.Wake();
        }
      }
      break;
    case NGHTTP2_RST_STREAM:
      if (auto st = FindStream(frame.hd.stream_id)) st->resetByRelay = true;
      // The relay marks this connection as not to be reused.
      if (frame.rst_stream.error_code == NGHTTP2_PROTOCOL_ERROR) closing_ = true;
      break;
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
      NotifyIdle();
      break;
    }
    case NGHTTP2_GOAWAY:
      closing_ = true;
      MaybeFinishClosing();
      break;
    default:
      break;
  }
  return 0;
}

int H2ClientConn::OnDataChunkRecv(int32_t streamId, const uint8_t* data, size_t len) {
  if (len == 0) return 0;
  auto st = FindStream(streamId);
  if (!st || st->bodyClosed) {
    // Nobody will read these bytes: hand the connection window back at once.
    connCredit_ += len;
    return 0;
  }
  if (st->directBuf && st->recv.Empty()) {
    // A Read is waiting: fill its buffer, also with the further chunks that arrive before it
    // resumes, and queue the rest.
    size_t n = std::min(len, st->directCap - st->directLen);
    std::memcpy(st->directBuf + st->directLen, data, n);
    st->directLen += n;
    if (st->directLen == st->directCap) st->directBuf = nullptr;
    data += n;
    len -= n;
  }
  st->recv.Append(data, len);
  st->reader.Wake();
  return 0;
}

int H2ClientConn::OnStreamClose(int32_t streamId, uint32_t errorCode) {
  auto it = streams_.find(streamId);
  if (it == streams_.end()) return 0;
  std::shared_ptr<H2Stream> st = std::move(it->second);
  streams_.erase(it);

  base::Error err;
  if (st->resetByRelay) {
    err = base::Errorf("http2: stream %d reset by relay: %s", streamId,
                       nghttp2_http2_strerror(errorCode));
  } else if (!st->gotResponse || !st->remoteEnded || errorCode != NGHTTP2_NO_ERROR) {
    err = base::Errorf("http2: stream %d closed: %s", streamId, nghttp2_http2_strerror(errorCode));
  }
  FinishStream(*st, err);
  if (streams_.empty()) {
    lastIdle_ = std::chrono::steady_clock::now();
    NotifyIdle();
  }
  MaybeFinishClosing();
  return 0;
}

int H2ClientConn::OnFrameSend(const nghttp2_frame& frame) {
  switch (frame.hd.type) {
    case NGHTTP2_HEADERS:
      if (auto st = FindStream(frame.hd.stream_id)) {
        // The header block is on its way; its copy is no longer needed.
        std::vector<std::string>().swap(st->fieldText);
        std::vector<nghttp2_nv>().swap(st->fields);
        // The stream is open in the session now: DATA can be queued for it.
        st->opened = true;
        if (!st->body->Pending().empty()) SubmitBody(*st);
      }
      break;
    case NGHTTP2_GOAWAY: {
      // Only the session sends GOAWAY, when the relay broke the protocol.
      std::string debug(reinterpret_cast<const char*>(frame.goaway.opaque_data),
                        frame.goaway.opaque_data_len);
      std::string text = base::Sprintf("http2: protocol error by relay: %s",
                                       nghttp2_http2_strerror(frame.goaway.error_code));
      if (!debug.empty()) text += ": " + debug;
      base::PlainLog(text);
      terminated_ = true;
      closing_ = true;
      if (!terminateErr_) terminateErr_ = base::Error::New(text);
      break;
    }
    default:
      break;
  }
  return 0;
}

int H2ClientConn::OnFrameNotSend(const nghttp2_frame& frame, int libError) {
  if (frame.hd.type != NGHTTP2_HEADERS) return 0;
  auto it = streams_.find(frame.hd.stream_id);
  if (it == streams_.end()) return 0;
  std::shared_ptr<H2Stream> st = std::move(it->second);
  streams_.erase(it);
  FinishStream(*st, base::Errorf("http2: request not sent: %s", nghttp2_strerror(libError)));
  if (streams_.empty()) {
    lastIdle_ = std::chrono::steady_clock::now();
    NotifyIdle();
  }
  MaybeFinishClosing();
  return 0;
}

int H2ClientConn::OnInvalidFrameRecv(const nghttp2_frame& frame, int libError) {
  base::PlainLog(base::Sprintf("http2: invalid frame from relay (type %u, stream %d): %s",
                               static_cast<unsigned>(frame.hd.type), frame.hd.stream_id,
                               nghttp2_strerror(libError)));
  return 0;
}

ssize_t H2ClientConn::OnDataSourceRead(H2Stream& st, size_t length, uint32_t* flags) {
  if (st.sendStopped || st.bodyClosed || st.body->ReadClosed()) return NGHTTP2_ERR_DEFERRED;
  auto pending = st.body->Pending();
  // Not reached: an item is submitted only for bytes a writer offers, and those stay offered
  // until taken here or the read end is closed (checked above).
  if (pending.empty()) return NGHTTP2_ERR_DEFERRED;
  *flags |= NGHTTP2_DATA_FLAG_NO_COPY;
  if (pending.size() > length) return static_cast<ssize_t>(length);
  // The writer's last bytes end the item, not the stream; the writer's next bytes get a new
  // one. That writer can only come once these are consumed, after this send has finished.
  *flags |= NGHTTP2_DATA_FLAG_EOF | NGHTTP2_DATA_FLAG_NO_END_STREAM;
  st.sending = false;
  return static_cast<ssize_t>(pending.size());
}

int H2ClientConn::OnSendData(H2Stream& st, const uint8_t* frameHeader, size_t length,
                             size_t padLength) {
  auto pending = st.body->Pending();
  if (pending.size() < length) return NGHTTP2_ERR_CALLBACK_FAILURE;
  AppendOut(frameHeader, 9);
  if (padLength > 0) {
    const uint8_t padField = static_cast<uint8_t>(padLength - 1);
    AppendOut(&padField, 1);
  }
  AppendOut(pending.data(), length);
  st.body->Consume(length);
  if (padLength > 1) {
    wbuf_.resize(wbuf_.size() + padLength - 1, 0);
    queuedTotal_ += padLength - 1;
  }
  return 0;
}

ssize_t H2ClientConn::OnReadLength(int32_t streamId, int32_t connWindow, int32_t streamWindow,
                                   uint32_t remoteMaxFrameSize) {
  uint32_t piece = std::min(remoteMaxFrameSize, kMaxDataPiece);
  if (auto st = FindStream(streamId)) {
    // Fixed by the relay's max frame size as known when the stream starts sending.
    if (st->maxPiece == 0) st->maxPiece = piece;
    piece = st->maxPiece;
  }
  int64_t n = std::min<int64_t>({piece, connWindow, streamWindow});
  return static_cast<ssize_t>(std::max<int64_t>(n, 1));
}

}  // namespace http2
