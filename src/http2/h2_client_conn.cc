#include "http2/h2_client_conn.h"

#include "base/log.h"
#include "http2/h2_conn_errors.h"
#include "http2/h2_request_fields.h"
#include "http2/h2_response_body.h"
#include "http2/h2_session_callbacks.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>

#include <algorithm>
#include <exception>
#include <limits>

namespace http2 {

namespace asio = boost::asio;

namespace {

// Connection start: our SETTINGS, in this order, and the connection window increment.
constexpr uint32_t kInitialWindowSize = 4 * 1024 * 1024;
constexpr int32_t kConnWindowIncrement = 1 << 30;
// Stream limit assumed until the relay's first SETTINGS.
constexpr uint32_t kAssumedStreamLimit = 100;
// Largest header block nghttp2 may send (HEADERS plus CONTINUATION frames).
constexpr size_t kMaxSendHeaderBlock = 16 * 1024 * 1024;

void LogTaskException(std::exception_ptr e) {
  if (!e) return;
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    base::PlainLog(base::Sprintf("http2: connection task failed: %s", ex.what()));
  } catch (...) {
    base::PlainLog("http2: connection task failed");
  }
}

// Fails every connection of an event loop that is being torn down. Tasks waiting on a
// connection hold it alive, and the connection holds their completions; failing it hands those
// completions back to the loop, which then destroys them with the tasks.
class TeardownService : public asio::execution_context::service {
 public:
  using key_type = TeardownService;
  static inline asio::execution_context::id id;

  explicit TeardownService(asio::execution_context& ctx) : asio::execution_context::service(ctx) {}

  void Add(const std::shared_ptr<H2ClientConn>& conn) {
    std::erase_if(conns_, [](const std::weak_ptr<H2ClientConn>& w) { return w.expired(); });
    conns_.push_back(conn);
  }

 private:
  void shutdown() override {
    auto conns = std::move(conns_);
    for (auto& w : conns) {
      if (auto conn = w.lock()) conn->Close();
    }
  }

  std::vector<std::weak_ptr<H2ClientConn>> conns_;
};

}  // namespace

H2ClientConn::H2ClientConn(Passkey, TlsConn tls, const TransportSettings& settings)
    : ex_(tls.stream->get_executor()),
      tlsContext_(std::move(tls.ctx)),
      writeTimeout_(settings.writeTimeout),
      firstStreamId_(settings.firstStreamId),
      lastIdle_(std::chrono::steady_clock::now()),
      io_(std::make_unique<TlsIo>(std::move(tls.stream))),
      watchdog_(ex_) {}

H2ClientConn::~H2ClientConn() {
  for (auto& [id, st] : streams_) {
    if (st->body) st->body->SetReadyCallback({});
  }
  nghttp2_session_del(session_);
}

asio::awaitable<std::pair<std::shared_ptr<H2ClientConn>, base::Error>> H2ClientConn::New(
    TlsConn tls, const TransportSettings& settings) {
  auto conn = std::make_shared<H2ClientConn>(Passkey{}, std::move(tls), settings);
  base::Error err = conn->InitSession();
  if (!err) {
    // The connection start goes out as one write before anything else.
    err = conn->Gather();
    if (!err) err = co_await conn->WriteOut();
  }
  if (err) {
    conn->Shutdown(err);
    co_return std::pair{nullptr, err};
  }
  asio::use_service<TeardownService>(asio::query(conn->ex_, asio::execution::context)).Add(conn);
  asio::co_spawn(conn->ex_, conn->ReadLoop(conn), LogTaskException);
  asio::co_spawn(conn->ex_, conn->WriteLoop(conn), LogTaskException);
  co_return std::pair{std::move(conn), base::Error()};
}

base::Error H2ClientConn::InitSession() {
  nghttp2_option* opt = nullptr;
  if (int rv = nghttp2_option_new(&opt); rv != 0) {
    return base::Errorf("http2: %s", nghttp2_strerror(rv));
  }
  // Window credit goes back as the response body is read, not as bytes arrive.
  nghttp2_option_set_no_auto_window_update(opt, 1);
  nghttp2_option_set_max_send_header_block_length(opt, kMaxSendHeaderBlock);
  int rv = nghttp2_session_client_new2(&session_, ClientSessionCallbacks(), this, opt);
  nghttp2_option_del(opt);
  if (rv != 0) return base::Errorf("http2: %s", nghttp2_strerror(rv));

  const nghttp2_settings_entry settings[] = {
      {NGHTTP2_SETTINGS_ENABLE_PUSH, 0},
      {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, kInitialWindowSize},
      {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, kMaxHeaderListSize},
  };
  rv = nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings, std::size(settings));
  if (rv == 0) {
    rv = nghttp2_submit_window_update(session_, NGHTTP2_FLAG_NONE, 0, kConnWindowIncrement);
  }
  // Streams start at |firstStreamId_|; the ids below it are skipped without a frame.
  if (rv == 0 && firstStreamId_ > 1) {
    rv = nghttp2_session_set_next_stream_id(session_, static_cast<int32_t>(firstStreamId_));
  }
  if (rv != 0) return base::Errorf("http2: %s", nghttp2_strerror(rv));
  return {};
}

ConnState H2ClientConn::State() const {
  ConnState s;
  s.closed = closed_ || dead_;
  s.closing = closing_;
  s.activeStreams = static_cast<uint32_t>(streams_.size());
  s.reservedSlots = reserved_;
  s.pendingRequests = 0;
  s.peerMaxConcurrentStreams = peerSettingsSeen_ ? peerMaxStreams_ : 0;
  s.settingsReceived = peerSettingsSeen_;
  s.lastIdle = lastIdle_;
  return s;
}

bool H2ClientConn::CanTakeNewRequest() const {
  if (closed_ || dead_ || closing_) return false;
  uint64_t limit = peerSettingsSeen_ ? peerMaxStreams_ : kAssumedStreamLimit;
  if (uint64_t{streams_.size()} + reserved_ + 1 > limit) return false;
  // No round trip ever waits for a stream slot, so nothing is pending.
  uint64_t next = nghttp2_session_get_next_stream_id(session_);
  return next < uint64_t{std::numeric_limits<int32_t>::max()};
}

bool H2ClientConn::ReserveNewRequest() {
  if (!CanTakeNewRequest()) return false;
  ++reserved_;
  return true;
}

void H2ClientConn::MaybeFinishClosing() {
  if (!closing_ || closed_ || dead_ || !streams_.empty() || reserved_ > 0) return;
  closed_ = true;
  finishAfterFlush_ = true;
  ScheduleFlush();
  NotifyIdle();
}

asio::awaitable<std::pair<TunnelResponse, base::Error>> H2ClientConn::RoundTrip(TunnelRequest req) {
  auto self = shared_from_this();
  if (reserved_ > 0) --reserved_;
  if (!CanTakeNewRequest()) {
    base::Error err = dead_ && stickyErr_ ? stickyErr_ : ErrConnNotUsable();
    MaybeFinishClosing();
    co_return std::pair{TunnelResponse{}, err};
  }

  auto st = std::make_shared<H2Stream>();
  size_t listSize = 0;
  if (base::Error err = BuildRequestFields(req, *st, listSize)) {
    co_return std::pair{TunnelResponse{}, err};
  }
  if (listSize >
      nghttp2_session_get_remote_settings(session_, NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE)) {
    co_return std::pair{
        TunnelResponse{},
        base::Error::New("http2: request header list larger than the relay's limit")};
  }
  st->body = req.body ? std::move(req.body) : std::make_shared<base::Pipe>();

  // HEADERS without END_STREAM: once they are out, the request body goes as DATA items
  // submitted while a writer offers bytes (see SubmitBody), so an idle stream has no item
  // queued in nghttp2.
  int32_t id = nghttp2_submit_headers(session_, NGHTTP2_FLAG_NONE, -1, nullptr, st->fields.data(),
                                      st->fields.size(), st.get());
  if (id < 0) {
    co_return std::pair{TunnelResponse{},
                        base::Errorf("http2: cannot open stream: %s", nghttp2_strerror(id))};
  }
  st->id = id;
  streams_.emplace(id, st);
  st->body->SetReadyCallback([this, raw = st.get()] { OnBodyReady(*raw); });
  ScheduleFlush();

  while (!st->gotResponse && !st->finished) co_await st->reader.Wait();
  if (!st->gotResponse) co_return std::pair{TunnelResponse{}, st->err};

  TunnelResponse resp;
  resp.status = st->status;
  resp.headers = std::move(st->responseHeaders);
  resp.body = std::make_shared<H2ResponseBody>(self, st);
  co_return std::pair{std::move(resp), base::Error()};
}

void H2ClientConn::OnBodyReady(H2Stream& st) {
  if (st.finished || dead_) return;
  if (st.opened && !st.sending && !st.body->Pending().empty()) SubmitBody(st);
}

void H2ClientConn::SubmitBody(H2Stream& st) {
  nghttp2_data_provider provider{};
  provider.source.ptr = &st;
  provider.read_callback = ReadRequestBodyCallback;
  // Fails only for a stream that is closing, which sends nothing more anyway.
  if (nghttp2_submit_data(session_, NGHTTP2_FLAG_NONE, st.id, &provider) != 0) return;
  st.sending = true;
  ScheduleFlush();
}

void H2ClientConn::Credit(H2Stream& st, size_t n) {
  if (dead_ || n == 0) return;
  // Also right after the stream closed: the connection window still gets the credit.
  nghttp2_session_consume(session_, st.id, n);
  if (nghttp2_session_want_write(session_)) ScheduleFlush();
}

asio::awaitable<base::IoResult> H2ClientConn::ReadBody(std::shared_ptr<H2ClientConn> self,
                                                       std::shared_ptr<H2Stream> stream,
                                                       asio::mutable_buffer buf) {
  H2Stream& st = *stream;
  for (;;) {
    if (auto now = self->ReadBodyNow(st, buf)) co_return *now;
    if (buf.size() == 0) co_return base::IoResult{};
    st.directBuf = static_cast<uint8_t*>(buf.data());
    st.directCap = buf.size();
    st.directLen = 0;
    co_await st.reader.Wait();
    size_t n = st.directLen;
    st.directBuf = nullptr;
    st.directCap = 0;
    st.directLen = 0;
    if (n > 0) {
      self->Credit(st, n);
      co_return base::IoResult{n, {}};
    }
  }
}

std::optional<base::IoResult> H2ClientConn::ReadBodyNow(H2Stream& st, asio::mutable_buffer buf) {
  if (st.bodyClosed) return base::IoResult{0, ErrBodyClosed()};
  if (!st.recv.Empty()) {
    size_t n = st.recv.Take({static_cast<uint8_t*>(buf.data()), buf.size()});
    Credit(st, n);
    return base::IoResult{n, {}};
  }
  if (st.remoteEnded) return base::IoResult{0, base::ErrEOF()};
  if (st.finished) return base::IoResult{0, st.err ? st.err : ErrConnClosed()};
  return std::nullopt;
}

bool H2ClientConn::BodyReadable(const H2Stream& st) {
  return !st.recv.Empty() || st.remoteEnded || st.finished || st.bodyClosed;
}

void H2ClientConn::WaitBodyReadable(std::shared_ptr<H2ClientConn> self,
                                    std::shared_ptr<H2Stream> stream,
                                    const asio::any_io_executor& ex, base::ReadableHandler done) {
  if (BodyReadable(*stream)) return base::PostReadable(ex, std::move(done));
  // Every wake of a waiting reader follows a change that makes the body readable (bytes
  // queued, the relay's end, the stream finished, the body closed), so one wake is enough.
  WakeSlot& slot = stream->reader;
  slot.Park(ex, [self = std::move(self), stream = std::move(stream),
                 h = std::move(done)]() mutable { std::move(h)(); });
}

asio::awaitable<void> H2ClientConn::CloseBody(std::shared_ptr<H2Stream> st) {
  auto self = shared_from_this();
  if (st->bodyClosed) co_return;
  AbandonBody(*st);
  // Return once the reset is on the wire, or the stream or connection ended otherwise.
  while (!st->finished) co_await st->closer.Wait();
  co_await WaitFlushed(queuedTotal_);
}

void H2ClientConn::AbandonBody(H2Stream& st) {
  if (st.bodyClosed) return;
  st.bodyClosed = true;
  connCredit_ += st.recv.Clear();
  if (connCredit_ > 0 && !dead_) {
    nghttp2_session_consume_connection(session_, connCredit_);
    connCredit_ = 0;
  }
  st.body->SetReadyCallback({});
  st.body->CloseRead();
  st.reader.Wake();
  if (!st.finished && !dead_) {
    nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, st.id, NGHTTP2_CANCEL);
  }
  ScheduleFlush();
}

std::shared_ptr<H2Stream> H2ClientConn::FindStream(int32_t id) const {
  auto it = streams_.find(id);
  return it == streams_.end() ? nullptr : it->second;
}

void H2ClientConn::FinishStream(H2Stream& st, base::Error err) {
  if (st.finished) return;
  st.finished = true;
  if (!st.err) st.err = std::move(err);
  st.fieldText.clear();
  st.fields.clear();
  st.body->SetReadyCallback({});
  // A stream that never got its response leaves the pipe open, so the same request can be
  // tried again on another stream.
  if (st.gotResponse) st.body->CloseRead();
  st.reader.Wake();
  st.closer.Wake();
}

void H2ClientConn::Close() { Shutdown(ErrConnClosed()); }

void H2ClientConn::SetIdleHandler(std::function<void()> handler) {
  idleHandler_ = std::move(handler);
}

void H2ClientConn::NotifyIdle() {
  if (!idleHandler_ || idleNotifyPosted_) return;
  idleNotifyPosted_ = true;
  asio::post(ex_, [weak = weak_from_this()] {
    auto self = weak.lock();
    if (!self) return;
    self->idleNotifyPosted_ = false;
    // A copy: the handler may replace itself.
    if (std::function<void()> h = self->idleHandler_) h();
  });
}

void H2ClientConn::Shutdown(base::Error err) {
  if (dead_) return;
  dead_ = true;
  closed_ = true;
  stickyErr_ = err;
  io_->Close();
  watchdog_.cancel();
  for (auto& [id, st] : streams_) {
    FinishStream(*st, err);
    retired_.push_back(st);
  }
  streams_.clear();
  WakeFlushWaiters();
  writerWake_.Wake();
  NotifyIdle();
}

asio::awaitable<std::pair<std::shared_ptr<H2Conn>, base::Error>> NewH2ClientConn(
    TlsConn tls, const TransportSettings& settings) {
  auto [conn, err] = co_await H2ClientConn::New(std::move(tls), settings);
  co_return std::pair<std::shared_ptr<H2Conn>, base::Error>{std::move(conn), std::move(err)};
}

}  // namespace http2
