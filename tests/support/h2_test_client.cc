/*
 * Drives an nghttp2 client session over an OpenSSL connection on a single thread, without an event
 * loop. Dial connects and shakes hands in blocking mode, then makes the socket non-blocking and
 * queues the first SETTINGS. Submit, SendData, Reset and WriteRaw only queue; bytes move in Step,
 * which writes pending output, waits, and feeds input to nghttp2. The session's callbacks then
 * record what arrived in streams_ and the connection's fields, and RunUntil repeats Step until the
 * test's condition holds.
 */
#include "support/h2_test_client.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>

#include <algorithm>
#include <climits>
#include <csignal>
#include <cstring>

namespace h2test {
namespace {

// The user data is the client pointer that Dial gives to the session, so the client has to stay at
// one address as long as the session lives.
H2TestClient* Self(void* ud) { return static_cast<H2TestClient*>(ud); }

// A header field of a received block.
int OnHeaderCb(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name, size_t namelen,
               const uint8_t* value, size_t valuelen, uint8_t, void* ud) {
  return Self(ud)->OnHeader(frame, std::string(reinterpret_cast<const char*>(name), namelen),
                            std::string(reinterpret_cast<const char*>(value), valuelen));
}
// A whole frame was received.
int OnFrameRecvCb(nghttp2_session*, const nghttp2_frame* frame, void* ud) {
  return Self(ud)->OnFrameRecv(frame);
}
// DATA payload for a stream.
int OnDataChunkCb(nghttp2_session*, uint8_t, int32_t id, const uint8_t* data, size_t len,
                  void* ud) {
  return Self(ud)->OnDataChunk(id, data, len);
}
// A stream was closed.
int OnStreamCloseCb(nghttp2_session*, int32_t id, uint32_t code, void* ud) {
  return Self(ud)->OnStreamClose(id, code);
}
// Request body bytes for a stream.
ssize_t ReadBodyCb(nghttp2_session*, int32_t id, uint8_t* buf, size_t len, uint32_t* flags,
                   nghttp2_data_source*, void* ud) {
  return Self(ud)->ReadBody(id, buf, len, flags);
}

// The first queued OpenSSL error, or errno's text.
std::string SslErrorText() {
  // Takes the entry off OpenSSL's queue, so a second call reports the next one.
  unsigned long code = ERR_get_error();
  if (code == 0) return std::strerror(errno);
  char buf[256];
  ERR_error_string_n(code, buf, sizeof(buf));
  return buf;
}

// Only points into the two strings, which must outlive the submit call; nghttp2 makes its own
// copies there. The const_cast is needed for the field types.
nghttp2_nv MakeNv(const std::string& name, const std::string& value) {
  return nghttp2_nv{reinterpret_cast<uint8_t*>(const_cast<char*>(name.data())),
                    reinterpret_cast<uint8_t*>(const_cast<char*>(value.data())), name.size(),
                    value.size(), NGHTTP2_NV_FLAG_NONE};
}

}  // namespace

// Returns null on failure and puts the reason in err when that is given. The half-built client is
// destroyed on the way out, which is why the destructor checks each handle.
std::unique_ptr<H2TestClient> H2TestClient::Dial(uint16_t port, const ClientOptions& opts,
                                                 std::string* err) {
  // Applies to the whole process. Without it, a write to a connection the peer has closed would
  // kill the test program instead of returning an error.
  std::signal(SIGPIPE, SIG_IGN);
  auto fail = [&](const std::string& why) -> std::unique_ptr<H2TestClient> {
    if (err != nullptr) *err = why;
    return nullptr;
  };
  std::unique_ptr<H2TestClient> c(new H2TestClient());
  c->holdWindow_ = opts.holdWindow;
  c->fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  if (c->fd_ < 0) return fail("socket failed");
  int one = 1;
  setsockopt(c->fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  // Bounds the blocking connect and handshake to 5 s per socket operation; once the socket is
  // non-blocking, Step's poll sets the waits.
  timeval tv{5, 0};
  setsockopt(c->fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  setsockopt(c->fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(c->fd_, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0) {
    return fail(std::string("connect: ") + std::strerror(errno));
  }

  c->ctx_ = SSL_CTX_new(TLS_client_method());
  SSL_CTX_set_verify(c->ctx_, SSL_VERIFY_NONE, nullptr);
  c->ssl_ = SSL_new(c->ctx_);
  SSL_set_fd(c->ssl_, c->fd_);
  if (!opts.sni.empty()) SSL_set_tlsext_host_name(c->ssl_, opts.sni.c_str());
  if (!opts.alpn.empty()) {
    std::string wire;
    // ALPN wants each name after a single length byte: h2 becomes 02 68 32. A name must therefore
    // fit in 255 bytes.
    for (const auto& p : opts.alpn) {
      wire.push_back(static_cast<char>(p.size()));
      wire += p;
    }
    SSL_set_alpn_protos(c->ssl_, reinterpret_cast<const unsigned char*>(wire.data()),
                        static_cast<unsigned>(wire.size()));
  }
  if (SSL_connect(c->ssl_) != 1) return fail("TLS handshake failed");
  // Partial writes let Step record progress through outOff_. The moving buffer mode is needed
  // because out_ may grow and reallocate before a blocked SSL_write is tried again.
  SSL_set_mode(c->ssl_, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  // Has to come after SSL_connect, which relies on blocking calls, and before Step, whose read
  // loop ends only when a read would block.
  fcntl(c->fd_, F_SETFL, fcntl(c->fd_, F_GETFL) | O_NONBLOCK);

  nghttp2_session_callbacks* cbs = nullptr;
  nghttp2_session_callbacks_new(&cbs);
  nghttp2_session_callbacks_set_on_header_callback(cbs, OnHeaderCb);
  nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, OnFrameRecvCb);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, OnDataChunkCb);
  nghttp2_session_callbacks_set_on_stream_close_callback(cbs, OnStreamCloseCb);
  nghttp2_option* opt = nullptr;
  nghttp2_option_new(&opt);
  // nghttp2 then sends no WINDOW_UPDATE for received data by itself, so the peer stalls once it
  // has used up the window.
  if (opts.holdWindow) nghttp2_option_set_no_auto_window_update(opt, 1);
  int rv = nghttp2_session_client_new2(&c->h2_, cbs, c.get(), opt);
  // The session has copied the options and callbacks, so both can go whether or not it was
  // created.
  nghttp2_option_del(opt);
  nghttp2_session_callbacks_del(cbs);
  if (rv != 0) return fail("nghttp2 session");
  if (opts.firstStreamId != 1) nghttp2_session_set_next_stream_id(c->h2_, opts.firstStreamId);
  // Queued first because SETTINGS must open the connection. nghttp2 puts the client preface ahead
  // of it when Step first asks for output.
  nghttp2_submit_settings(c->h2_, NGHTTP2_FLAG_NONE, opts.settings.data(), opts.settings.size());
  // Stream 0 stands for the whole connection, whose window SETTINGS cannot change.
  if (opts.connectionWindowIncrement > 0) {
    nghttp2_submit_window_update(c->h2_, NGHTTP2_FLAG_NONE, 0, opts.connectionWindowIncrement);
  }
  return c;
}

// Sends neither GOAWAY nor a TLS close; the peer just sees the socket close. The descriptor needs
// its own close, as SSL_set_fd does not hand over ownership.
H2TestClient::~H2TestClient() {
  if (h2_ != nullptr) nghttp2_session_del(h2_);
  if (ssl_ != nullptr) SSL_free(ssl_);
  if (ctx_ != nullptr) SSL_CTX_free(ctx_);
  if (fd_ >= 0) ::close(fd_);
}

std::string H2TestClient::alpnSelected() const {
  const unsigned char* p = nullptr;
  // Stays 0 when no protocol was agreed on, which gives an empty string.
  unsigned len = 0;
  SSL_get0_alpn_selected(ssl_, &p, &len);
  return std::string(reinterpret_cast<const char*>(p), len);
}

std::string H2TestClient::cipherSelected() const { return SSL_get_cipher_name(ssl_); }

// Without a provider nghttp2 ends the stream with the HEADERS frame. With one, it asks ReadBody
// for data, which puts the stream off until SendData brings some. A negative result is an nghttp2
// error code.
int32_t H2TestClient::Submit(const Headers& headers, bool endStream) {
  std::vector<nghttp2_nv> nva;
  for (const auto& [name, value] : headers) nva.push_back(MakeNv(name, value));
  nghttp2_data_provider provider{};
  provider.read_callback = ReadBodyCb;
  int32_t id = nghttp2_submit_request(h2_, nullptr, nva.data(), nva.size(),
                                      endStream ? nullptr : &provider, nullptr);
  // Creates the entry at once, so the stream can be looked up before anything arrives on it.
  if (id > 0) streams_[id];
  return id;
}

int32_t H2TestClient::OpenConnect(const std::string& authority,
                                  const std::string& proxyAuthorization) {
  // A CONNECT request carries no :scheme or :path. The stream stays open for sending, as a tunnel
  // needs.
  Headers h{{":method", "CONNECT"}, {":authority", authority}};
  if (!proxyAuthorization.empty()) h.emplace_back("proxy-authorization", proxyAuthorization);
  return Submit(h);
}

void H2TestClient::SendData(int32_t id, const std::string& bytes, bool endStream) {
  Outgoing& o = outgoing_[id];
  o.data += bytes;
  // Once set, the end mark stays, so a later call cannot reopen the stream.
  o.end = o.end || endStream;
  // Wakes a stream that ReadBody deferred; without this nghttp2 would not ask for its data again.
  // If the stream is not deferred the call fails, and the result is ignored.
  nghttp2_session_resume_data(h2_, id);
}

void H2TestClient::Reset(int32_t id, uint32_t code) {
  nghttp2_submit_rst_stream(h2_, NGHTTP2_FLAG_NONE, id, code);
}

// Lands ahead of frames that nghttp2 still has queued, because Step appends those to out_ later.
// To send raw bytes after a submitted frame, or after the preface on a new client, run Step first.
// The session knows nothing of these bytes.
void H2TestClient::WriteRaw(const std::string& bytes) { out_ += bytes; }

bool H2TestClient::Step(std::chrono::milliseconds wait) {
  if (ended_) return false;
  for (;;) {
    const uint8_t* data = nullptr;
    ssize_t n = nghttp2_session_mem_send(h2_, &data);
    if (n < 0) {
      Fail(std::string("mem_send: ") + nghttp2_strerror(static_cast<int>(n)));
      return false;
    }
    if (n == 0) break;
    // Copied because nghttp2's pointer is good only until the next call on the session.
    out_.append(reinterpret_cast<const char*>(data), static_cast<size_t>(n));
  }
  while (outOff_ < out_.size()) {
    size_t left = std::min<size_t>(out_.size() - outOff_, INT_MAX);
    int n = SSL_write(ssl_, out_.data() + outOff_, static_cast<int>(left));
    if (n > 0) {
      outOff_ += static_cast<size_t>(n);
      continue;
    }
    int e = SSL_get_error(ssl_, n);
    // The socket is full or TLS has to read first; the rest stays in out_ from outOff_ on for the
    // next Step.
    if (e == SSL_ERROR_WANT_WRITE || e == SSL_ERROR_WANT_READ) break;
    Fail("SSL_write error " + std::to_string(e) + ": " + SslErrorText());
    return false;
  }
  // Cleared only when all has gone out, so an empty out_ means that nothing waits to be written.
  if (outOff_ == out_.size()) {
    out_.clear();
    outOff_ = 0;
  }
  // Bytes already decrypted inside OpenSSL do not make the socket readable, so polling would wait
  // in vain. POLLOUT is asked for only with output left over, as an idle socket is nearly always
  // writable and would end the wait at once.
  if (SSL_pending(ssl_) == 0) {
    pollfd p{fd_, static_cast<short>(POLLIN | (out_.empty() ? 0 : POLLOUT)), 0};
    ::poll(&p, 1, static_cast<int>(wait.count()));
  }
  uint8_t buf[16384];
  for (;;) {
    int n = SSL_read(ssl_, buf, sizeof(buf));
    if (n > 0) {
      // Runs the callbacks. Replies this provokes, such as a SETTINGS acknowledgement, go out in
      // the next Step, since writing comes first.
      ssize_t rv = nghttp2_session_mem_recv(h2_, buf, static_cast<size_t>(n));
      if (rv < 0) {
        Fail(std::string("mem_recv: ") + nghttp2_strerror(static_cast<int>(rv)));
        return false;
      }
      continue;
    }
    int e = SSL_get_error(ssl_, n);
    if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) break;
    // Tells an orderly TLS close, or an end of input without an errno, from a real read error.
    Fail(e == SSL_ERROR_ZERO_RETURN || (e == SSL_ERROR_SYSCALL && errno == 0)
             ? std::string("closed by the peer")
             : "SSL_read error " + std::to_string(e) + ": " + SslErrorText());
    return false;
  }
  // The session expects nothing more in either direction. This call still returns true.
  if (nghttp2_session_want_read(h2_) == 0 && nghttp2_session_want_write(h2_) == 0 && out_.empty()) {
    Fail("session done");
  }
  return true;
}

bool H2TestClient::RunUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    auto now = std::chrono::steady_clock::now();
    if (ended_ || now >= deadline) return done();
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
    // Slices of at most 20 ms: a 50 ms timeout with a silent peer gives waits of about 20, 20 and
    // 10 ms, with the condition checked in between.
    Step(std::min(left, std::chrono::milliseconds(20)));
  }
  return true;
}

// Returns early if the connection ends.
void H2TestClient::RunFor(std::chrono::milliseconds d) {
  RunUntil([] { return false; }, d);
}

int H2TestClient::OnHeader(const nghttp2_frame* frame, std::string name, std::string value) {
  if (frame->hd.type != NGHTTP2_HEADERS) return 0;
  StreamState& s = streams_[frame->hd.stream_id];
  // A later block overwrites the status: 103 followed by 200 leaves 200, while headers keeps the
  // fields of both.
  if (name == ":status") s.status = std::atoi(value.c_str());
  s.headers.emplace_back(std::move(name), std::move(value));
  return 0;
}

int H2TestClient::OnFrameRecv(const nghttp2_frame* frame) {
  switch (frame->hd.type) {
    case NGHTTP2_SETTINGS:
      // Only the peer's first real SETTINGS is recorded; acknowledgements and later changes are
      // passed over.
      if (!(frame->hd.flags & NGHTTP2_FLAG_ACK) && !settingsReceived_) {
        settingsReceived_ = true;
        for (size_t i = 0; i < frame->settings.niv; ++i) {
          peerSettings_.emplace_back(static_cast<uint16_t>(frame->settings.iv[i].settings_id),
                                     frame->settings.iv[i].value);
        }
      }
      break;
    case NGHTTP2_GOAWAY:
      goaway_ = true;
      goawayLastStreamId_ = frame->goaway.last_stream_id;
      break;
    case NGHTTP2_RST_STREAM: {
      // Set only for a reset that the peer sent. One made through Reset shows up as closed alone.
      StreamState& s = streams_[frame->hd.stream_id];
      s.reset = true;
      s.resetCode = frame->rst_stream.error_code;
      break;
    }
    case NGHTTP2_HEADERS:
    case NGHTTP2_DATA:
      // Means that the peer has finished sending; our side may still be open, so this can come
      // well before closed.
      if (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) streams_[frame->hd.stream_id].ended = true;
      break;
    default:
      break;
  }
  return 0;
}

int H2TestClient::OnDataChunk(int32_t id, const uint8_t* data, size_t len) {
  streams_[id].body.append(reinterpret_cast<const char*>(data), len);
  // nghttp2 gives back no window for these bytes in this mode, so they are counted here.
  if (holdWindow_) held_ += len;
  return 0;
}

int H2TestClient::OnStreamClose(int32_t id, uint32_t /*code*/) {
  streams_[id].closed = true;
  return 0;
}

// nghttp2 calls this from within Step when it can send DATA on the stream. With 20000 bytes queued
// and room for 16384, the first call returns 16384 and the second 3616, which empties the buffer
// and, if the end was marked, also ends the stream.
ssize_t H2TestClient::ReadBody(int32_t id, uint8_t* buf, size_t len, uint32_t* flags) {
  Outgoing& o = outgoing_[id];
  size_t left = o.data.size() - o.off;
  if (left == 0) {
    // The end was marked with no bytes left, so an empty DATA frame closes our side.
    if (o.end) {
      *flags |= NGHTTP2_DATA_FLAG_EOF;
      return 0;
    }
    // Parks the stream; returning 0 without the EOF flag would not do so.
    return NGHTTP2_ERR_DEFERRED;
  }
  size_t n = std::min(len, left);
  std::memcpy(buf, o.data.data() + o.off, n);
  o.off += n;
  if (o.off == o.data.size()) {
    o.data.clear();
    o.off = 0;
    if (o.end) *flags |= NGHTTP2_DATA_FLAG_EOF;
  }
  return static_cast<ssize_t>(n);
}

}  // namespace h2test
