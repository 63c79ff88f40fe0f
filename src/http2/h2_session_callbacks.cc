#include "http2/h2_session_callbacks.h"

#include "http2/h2_session.h"

#include <string_view>

namespace http2 {

// Trampolines into H2Session; a friend, so they reach its event handlers.
struct SessionCallbacks {
  static H2Session& Conn(void* userData) { return *static_cast<H2Session*>(userData); }

  static int OnBeginHeaders(nghttp2_session*, const nghttp2_frame* frame, void* userData) {
    return Conn(userData).OnBeginHeaders(*frame);
  }

  static int OnHeader(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name,
                      size_t nameLen, const uint8_t* value, size_t valueLen, uint8_t,
                      void* userData) {
    return Conn(userData).OnHeader(
        *frame, std::string_view(reinterpret_cast<const char*>(name), nameLen),
        std::string_view(reinterpret_cast<const char*>(value), valueLen));
  }

  static int OnFrameRecv(nghttp2_session*, const nghttp2_frame* frame, void* userData) {
    return Conn(userData).OnFrameRecv(*frame);
  }

  static int OnDataChunkRecv(nghttp2_session*, uint8_t, int32_t streamId, const uint8_t* data,
                             size_t len, void* userData) {
    return Conn(userData).OnDataChunkRecv(streamId, {data, len});
  }

  static int OnStreamClose(nghttp2_session*, int32_t streamId, uint32_t errorCode, void* userData) {
    return Conn(userData).OnStreamClose(streamId, errorCode);
  }

  static int OnFrameSend(nghttp2_session*, const nghttp2_frame* frame, void* userData) {
    return Conn(userData).OnFrameSend(*frame);
  }

  static int OnFrameNotSend(nghttp2_session*, const nghttp2_frame* frame, int libError,
                            void* userData) {
    return Conn(userData).OnFrameNotSend(*frame, libError);
  }

  static int OnInvalidFrameRecv(nghttp2_session*, const nghttp2_frame* frame, int libError,
                                void* userData) {
    return Conn(userData).OnInvalidFrameRecv(*frame, libError);
  }

  // The stream is found through its user data, not the data source: a stream that was let
  // go of has none, and its queued DATA sends nothing.
  static ssize_t OnDataSourceRead(nghttp2_session*, int32_t streamId, uint8_t*, size_t length,
                                  uint32_t* dataFlags, nghttp2_data_source*, void* userData) {
    H2Session& s = Conn(userData);
    TunnelStream* st = s.StreamOf(streamId);
    if (st == nullptr) return NGHTTP2_ERR_DEFERRED;
    return s.OnDataSourceRead(*st, length, dataFlags);
  }

  static int OnSendData(nghttp2_session*, nghttp2_frame* frame, const uint8_t* frameHeader,
                        size_t length, nghttp2_data_source*, void* userData) {
    H2Session& s = Conn(userData);
    TunnelStream* st = s.StreamOf(frame->hd.stream_id);
    if (st == nullptr) return NGHTTP2_ERR_CALLBACK_FAILURE;  // not reached: read just before
    return s.OnSendData(*st, frameHeader, length, frame->data.padlen);
  }

  static ssize_t OnReadLength(nghttp2_session*, uint8_t, int32_t streamId, int32_t connWindow,
                              int32_t streamWindow, uint32_t remoteMaxFrameSize, void* userData) {
    return Conn(userData).OnReadLength(streamId, connWindow, streamWindow, remoteMaxFrameSize);
  }

  static nghttp2_session_callbacks* Make() {
    nghttp2_session_callbacks* cbs = nullptr;
    if (nghttp2_session_callbacks_new(&cbs) != 0) return nullptr;
    // A response header block starts.
    nghttp2_session_callbacks_set_on_begin_headers_callback(cbs, OnBeginHeaders);
    // One response header field.
    nghttp2_session_callbacks_set_on_header_callback(cbs, OnHeader);
    // A whole frame arrived (HEADERS, DATA, RST_STREAM, SETTINGS, GOAWAY, ...).
    nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, OnFrameRecv);
    // Response body bytes of a stream.
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, OnDataChunkRecv);
    // A stream closed, by either side or by the session.
    nghttp2_session_callbacks_set_on_stream_close_callback(cbs, OnStreamClose);
    // A frame went into the write buffer.
    nghttp2_session_callbacks_set_on_frame_send_callback(cbs, OnFrameSend);
    // A frame could not be sent.
    nghttp2_session_callbacks_set_on_frame_not_send_callback(cbs, OnFrameNotSend);
    // The relay sent a frame that breaks the protocol.
    nghttp2_session_callbacks_set_on_invalid_frame_recv_callback(cbs, OnInvalidFrameRecv);
    // Put a DATA payload straight from the stream's outgoing bytes into the drain's sink.
    nghttp2_session_callbacks_set_send_data_callback(cbs, OnSendData);
    // The largest DATA payload to send now.
    nghttp2_session_callbacks_set_data_source_read_length_callback(cbs, OnReadLength);
    return cbs;
  }
};

const nghttp2_session_callbacks* ClientSessionCallbacks() {
  static nghttp2_session_callbacks* const kCallbacks = SessionCallbacks::Make();
  return kCallbacks;
}

ssize_t ReadRequestBodyCallback(nghttp2_session* session, int32_t streamId, uint8_t* buf,
                                size_t length, uint32_t* dataFlags, nghttp2_data_source* source,
                                void* userData) {
  // How much of a stream's outgoing bytes goes out as the next DATA frame.
  return SessionCallbacks::OnDataSourceRead(session, streamId, buf, length, dataFlags, source,
                                            userData);
}

}  // namespace http2
