#include "http2/relay_connection.h"

#include "base/log.h"
#include "base/spawn.h"
#include "http2/h2_conn_errors.h"
#include "http2/relay_metrics.h"

#include <boost/asio/execution_context.hpp>
#include <boost/asio/post.hpp>

#include <cerrno>
#include <vector>

namespace http2 {

namespace asio = boost::asio;

namespace {

// Frames gathered into one write, at most (a larger backlog goes out in the next write).
constexpr size_t kMaxBatch = 1024 * 1024;
// Write buffer kept between batches, at most.
constexpr size_t kKeepBatchCapacity = 64 * 1024;

// Fails every connection of an event loop that is being torn down. Tasks waiting on a
// connection hold it alive, and the connection holds their completions; failing it hands those
// completions back to the loop, which then destroys them with the tasks.
class TeardownService : public asio::execution_context::service {
 public:
  using key_type = TeardownService;
  static inline asio::execution_context::id id;

  explicit TeardownService(asio::execution_context& ctx) : asio::execution_context::service(ctx) {}

  void Add(const std::shared_ptr<RelayConnection>& conn) {
    std::erase_if(conns_, [](const std::weak_ptr<RelayConnection>& w) { return w.expired(); });
    conns_.push_back(conn);
  }

 private:
  void shutdown() override {
    auto conns = std::move(conns_);
    for (auto& w : conns) {
      if (auto conn = w.lock()) conn->Close();
    }
  }

  std::vector<std::weak_ptr<RelayConnection>> conns_;
};

boost::asio::ip::address LocalAddressOf(TlsStream& stream) {
  boost::system::error_code ec;
  const boost::asio::ip::tcp::endpoint local = stream.lowest_layer().local_endpoint(ec);
  return ec ? boost::asio::ip::address{} : local.address();
}

// Counts a connection that ended with |err|; |goaway| when the relay had sent GOAWAY.
void countConnectionEnd(const base::Error& err, bool goaway) {
  RelayMetrics& m = relayMetrics();
  --m.connectionsOpen;
  RelayConnEnd cause = RelayConnEnd::kError;
  if (goaway) {
    cause = RelayConnEnd::kGoaway;
  } else if (err.Is(ErrConnClosed())) {
    cause = RelayConnEnd::kIdleClose;
  } else if (err.IsErrno(ETIMEDOUT)) {
    cause = RelayConnEnd::kKeepAliveTimeout;
  }
  ++m.connectionsEnded[static_cast<size_t>(cause)];
}

}  // namespace

RelayConnection::RelayConnection(Passkey, TlsConn tls, const TransportSettings& settings)
    : ex_(tls.stream->get_executor()),
      tlsContext_(std::move(tls.ctx)),
      writeTimeout_(settings.writeTimeout),
      localAddr_(LocalAddressOf(*tls.stream)),
      responseTimeout_(settings.responseTimeout),
      io_(std::make_unique<TlsIo>(std::move(tls.stream))),
      session_(*this, settings.firstStreamId),
      lastIdle_(std::chrono::steady_clock::now()),
      watchdog_(ex_) {
  ++relayMetrics().connectionsOpen;
}

RelayConnection::~RelayConnection() {
  if (phase_ != Phase::kClosed) --relayMetrics().connectionsOpen;
}

asio::awaitable<std::pair<std::shared_ptr<RelayConnection>, base::Error>> RelayConnection::New(
    TlsConn tls, const TransportSettings& settings) {
  auto conn = std::make_shared<RelayConnection>(Passkey{}, std::move(tls), settings);
  base::Error err = conn->session_.Start();
  // The connection start goes out as one write before anything else.
  if (!err) err = conn->session_.Drain(conn->batch_, kMaxBatch);
  if (!err) err = co_await conn->WriteOut();
  if (err) {
    conn->Shutdown(err);
    co_return std::pair{nullptr, err};
  }
  asio::use_service<TeardownService>(asio::query(conn->ex_, asio::execution::context)).Add(conn);
  base::Spawn(conn->ex_, conn->ReadLoop(conn));
  base::Spawn(conn->ex_, conn->WriteLoop(conn));
  co_return std::pair{std::move(conn), base::Error()};
}

ConnState RelayConnection::State() const {
  ConnState s;
  s.closed = phase_ != Phase::kOpen;
  s.closing = session_.state() != H2Session::State::kOpen;
  s.activeStreams = session_.ActiveStreams();
  s.reservedSlots = reserved_;
  s.peerMaxConcurrentStreams = session_.PeerMaxStreams();
  s.settingsReceived = session_.PeerSettingsSeen();
  s.lastIdle = lastIdle_;
  return s;
}

bool RelayConnection::CanTakeNewRequest() const {
  if (phase_ != Phase::kOpen || !session_.CanOpen()) return false;
  return uint64_t{session_.ActiveStreams()} + reserved_ + 1 <= session_.StreamLimit();
}

bool RelayConnection::ReserveNewRequest() {
  if (!CanTakeNewRequest()) return false;
  ++reserved_;
  return true;
}

asio::awaitable<base::Error> RelayConnection::Open(const TunnelRequest& req,
                                                   std::shared_ptr<TunnelStream> stream) {
  auto self = shared_from_this();
  if (reserved_ > 0) --reserved_;
  if (!CanTakeNewRequest()) {
    base::Error err = phase_ == Phase::kClosed && closeErr_ ? closeErr_ : ErrConnNotUsable();
    MaybeFinish();
    co_return err;
  }
  if (base::Error err = session_.Open(req, *stream)) co_return err;
  stream->KeepAlive(self);
  co_return co_await AwaitResponse(std::move(stream));
}

asio::awaitable<base::Error> RelayConnection::AwaitResponse(std::shared_ptr<TunnelStream> stream) {
  asio::steady_timer timer(ex_);
  timer.expires_after(responseTimeout_);
  timer.async_wait([weakSelf = weak_from_this(), weakStream = std::weak_ptr<TunnelStream>(stream),
                    bound = responseTimeout_](const boost::system::error_code& ec) {
    if (ec) return;
    auto self = weakSelf.lock();
    auto st = weakStream.lock();
    if (self && st) self->session_.ResponseTimedOut(*st, ErrNoResponseWithin(bound));
  });
  base::Error err = co_await stream->AwaitResponse();
  timer.cancel();
  co_return err;
}

void RelayConnection::OnStreamGone() {
  if (session_.ActiveStreams() == 0) {
    lastIdle_ = std::chrono::steady_clock::now();
    NotifyIdle();
  }
  MaybeFinish();
}

void RelayConnection::NotifyIdle() {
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

void RelayConnection::MaybeFinish() {
  if (phase_ != Phase::kOpen) return;
  const H2Session::State s = session_.state();
  if (s == H2Session::State::kFailed ||
      (s == H2Session::State::kClosing && session_.ActiveStreams() == 0 && reserved_ == 0)) {
    phase_ = Phase::kFinishing;
    ScheduleFlush();
    NotifyIdle();
  }
}

void RelayConnection::Close() { Shutdown(ErrConnClosed()); }

void RelayConnection::GoAway() {
  if (phase_ != Phase::kOpen) return;
  session_.GoAway();
  // With no stream left the connection finishes once the GOAWAY is out.
  MaybeFinish();
}

void RelayConnection::Shutdown(base::Error err) {
  if (phase_ == Phase::kClosed) return;
  // Bytes received before the end still reach their streams.
  DeliverHeld();
  phase_ = Phase::kClosed;
  closeErr_ = err;
  countConnectionEnd(err, session_.state() == H2Session::State::kClosing);
  io_->Close();
  watchdog_.cancel();
  session_.Fail(std::move(err));
  writerWake_.Wake();
  NotifyIdle();
}

void RelayConnection::ScheduleFlush() {
  if (phase_ == Phase::kClosed || writerActive_) return;
  writerActive_ = true;
  // The wake is posted, so the writer never runs inside a caller that is itself inside the
  // session.
  writerWake_.Wake();
}

asio::awaitable<void> RelayConnection::WriteLoop(std::shared_ptr<RelayConnection> /*self*/) {
  while (phase_ != Phase::kClosed) {
    // A failed session may still have its GOAWAY to send.
    if (session_.state() != H2Session::State::kFailed || session_.WantsWrite()) {
      if (base::Error err = session_.Drain(batch_, kMaxBatch - batch_.bytes.size())) {
        Shutdown(err);
        break;
      }
      MaybeFinish();
    }
    if (batch_.bytes.empty() && !io_->OutputPending()) {
      if (phase_ == Phase::kFinishing) {
        // Everything queued went out.
        base::Error err = session_.error();
        Shutdown(err ? err : ErrConnClosed());
        break;
      }
      // Nothing to send: sleep until ScheduleFlush or Shutdown.
      writerActive_ = false;
      co_await writerWake_.Wait();
      continue;
    }
    if (base::Error err = co_await WriteOut()) {
      Shutdown(err);
      break;
    }
  }
  writerActive_ = false;
}

asio::awaitable<base::Error> RelayConnection::WriteOut() {
  writing_ = true;
  writeDeadline_ = std::chrono::steady_clock::now() + writeTimeout_;
  ArmWatchdog();
  auto ec = co_await io_->Write(batch_.bytes, [this] {
    if (phase_ == Phase::kClosed) return false;
    // Progress moves the deadline on.
    writeDeadline_ = std::chrono::steady_clock::now() + writeTimeout_;
    return true;
  });
  writing_ = false;
  if (phase_ == Phase::kClosed) co_return closeErr_;
  if (ec) {
    co_return base::Error::Wrap("http2: write to relay failed: " + ec.message(),
                                base::Error::FromCode(ec));
  }
  if (batch_.bytes.capacity() > kKeepBatchCapacity) {
    std::vector<uint8_t>().swap(batch_.bytes);  // an idle connection keeps no large batch buffer
  } else {
    batch_.bytes.clear();
  }
  co_return base::Error();
}

void RelayConnection::ArmWatchdog() {
  if (watchdogArmed_ || phase_ == Phase::kClosed) return;
  watchdogArmed_ = true;
  watchdog_.expires_at(writeDeadline_);
  watchdog_.async_wait([weak = weak_from_this()](const boost::system::error_code& ec) {
    auto self = weak.lock();
    if (!self) return;
    self->watchdogArmed_ = false;
    if (!ec) self->OnWatchdog();
  });
}

void RelayConnection::OnWatchdog() {
  if (phase_ == Phase::kClosed || !writing_) return;
  if (std::chrono::steady_clock::now() >= writeDeadline_) {
    // The error sticks: the connection is finished and every stream on it ends.
    Shutdown(ErrWriteTimeout());
    return;
  }
  ArmWatchdog();
}

void RelayConnection::DeliverHeld() {
  session_.DeliverHeld();
  io_->ReleaseKept();
}

asio::awaitable<void> RelayConnection::ReadLoop(std::shared_ptr<RelayConnection> /*self*/) {
  // Response bytes for clients that wait are held where they were decrypted while the socket
  // has more at once, and written to them when it runs dry (or a few reads are held): fewer,
  // larger writes to each client, and the relay socket drained first.
  const std::function<void()> beforeWait = [this] { DeliverHeld(); };
  while (phase_ != Phase::kClosed) {
    auto [ec, data] = co_await io_->Read(&beforeWait);
    if (phase_ == Phase::kClosed) break;
    if (ec) {
      Shutdown(base::Error::Wrap("http2: read from relay failed: " + ec.message(),
                                 base::Error::FromCode(ec)));
      break;
    }
    base::Error err = session_.Feed(data);
    if (session_.HoldsBytes() && (err || !io_->KeepLastRead())) DeliverHeld();
    if (err) {
      // Nothing more is read. The GOAWAY the session queued goes out first (under the write
      // timeout), then the socket closes.
      if (session_.WantsWrite()) {
        MaybeFinish();
      } else {
        Shutdown(err);
      }
      break;
    }
    if (session_.WantsWrite() || io_->OutputPending()) ScheduleFlush();
    // The relay's first SETTINGS, or a new stream limit, may change what the pool keeps.
    if (session_.PeerSettingsSeen() && peerLimitSeen_ != session_.PeerMaxStreams()) {
      peerLimitSeen_ = session_.PeerMaxStreams();
      NotifyIdle();
    }
    MaybeFinish();
  }
}

asio::awaitable<std::pair<std::shared_ptr<H2Conn>, base::Error>> NewRelayConnection(
    TlsConn tls, const TransportSettings& settings) {
  auto [conn, err] = co_await RelayConnection::New(std::move(tls), settings);
  co_return std::pair<std::shared_ptr<H2Conn>, base::Error>{std::move(conn), std::move(err)};
}

}  // namespace http2
