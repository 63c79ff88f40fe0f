// The socket side of H2ClientConn: the reader task, the writer task with its write timeout,
// and the waits for bytes to reach the socket. Both tasks live as long as the connection's
// socket; the writer sleeps on a wake slot while nothing is queued.
#include "http2/h2_client_conn.h"

#include "base/log.h"
#include "http2/h2_conn_errors.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace http2 {

namespace asio = boost::asio;

namespace {

// Frames gathered into one write, at most (a larger backlog goes out in the next write).
constexpr size_t kMaxBatch = 1024 * 1024;
// Write buffer kept between batches, at most.
constexpr size_t kKeepBatchCapacity = 64 * 1024;

}  // namespace

void H2ClientConn::ScheduleFlush() {
  if (dead_ || writerActive_) return;
  writerActive_ = true;
  // The wake is posted, so the writer never runs inside a caller that is itself inside the
  // session.
  writerWake_.Wake();
}

asio::awaitable<void> H2ClientConn::WriteLoop(std::shared_ptr<H2ClientConn> /*keepAlive*/) {
  while (!dead_) {
    if (base::Error err = Gather()) {
      Shutdown(err);
      break;
    }
    if (wbuf_.empty() && !io_->OutputPending()) {
      if (finishAfterFlush_) {
        Shutdown(ErrConnClosed());
        break;
      }
      CheckSessionDone();
      // Finishing may have queued the last frames, or ended the connection.
      if (dead_ || finishAfterFlush_) continue;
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

base::Error H2ClientConn::Gather() {
  while (wbuf_.size() < kMaxBatch) {
    const uint8_t* data = nullptr;
    ssize_t n = nghttp2_session_mem_send(session_, &data);
    if (n < 0) return base::Errorf("http2: %s", nghttp2_strerror(static_cast<int>(n)));
    if (n == 0) break;
    AppendOut(data, static_cast<size_t>(n));
  }
  return {};
}

void H2ClientConn::AppendOut(const uint8_t* p, size_t n) {
  wbuf_.insert(wbuf_.end(), p, p + n);
  queuedTotal_ += n;
}

asio::awaitable<base::Error> H2ClientConn::WriteOut() {
  writing_ = true;
  writeDeadline_ = std::chrono::steady_clock::now() + writeTimeout_;
  ArmWatchdog();
  auto ec = co_await io_->Write(wbuf_, [this] {
    if (dead_) return false;
    // Progress moves the deadline on.
    writeDeadline_ = std::chrono::steady_clock::now() + writeTimeout_;
    return true;
  });
  writing_ = false;
  if (dead_) co_return stickyErr_;
  if (ec) {
    co_return base::Error::Wrap("http2: write to relay failed: " + ec.message(),
                                base::Error::FromCode(ec));
  }
  writtenTotal_ += wbuf_.size();
  WakeFlushWaiters();
  if (wbuf_.capacity() > kKeepBatchCapacity) {
    std::vector<uint8_t>().swap(wbuf_);  // an idle connection keeps no large batch buffer
  } else {
    wbuf_.clear();
  }
  co_return base::Error();
}

void H2ClientConn::ArmWatchdog() {
  if (watchdogArmed_ || dead_) return;
  watchdogArmed_ = true;
  watchdog_.expires_at(writeDeadline_);
  watchdog_.async_wait([weak = weak_from_this()](const boost::system::error_code& ec) {
    auto self = weak.lock();
    if (!self) return;
    self->watchdogArmed_ = false;
    if (!ec) self->OnWatchdog();
  });
}

void H2ClientConn::OnWatchdog() {
  if (dead_ || !writing_) return;
  if (std::chrono::steady_clock::now() >= writeDeadline_) {
    // The error sticks: the connection is finished and every stream on it ends.
    Shutdown(ErrWriteTimeout());
    return;
  }
  ArmWatchdog();
}

asio::awaitable<void> H2ClientConn::WaitFlushed(uint64_t offset) {
  if (dead_ || writtenTotal_ >= offset) co_return;
  WakeSlot slot;
  flushWaiters_.emplace_back(offset, &slot);
  co_await slot.Wait();
}

void H2ClientConn::WakeFlushWaiters() {
  if (flushWaiters_.empty()) return;
  std::erase_if(flushWaiters_, [this](const std::pair<uint64_t, WakeSlot*>& w) {
    if (!dead_ && w.first > writtenTotal_) return false;
    w.second->Wake();
    return true;
  });
}

asio::awaitable<void> H2ClientConn::ReadLoop(std::shared_ptr<H2ClientConn> /*keepAlive*/) {
  while (!dead_) {
    auto [ec, data] = co_await io_->Read();
    if (dead_) break;
    if (ec) {
      Shutdown(base::Error::Wrap("http2: read from relay failed: " + ec.message(),
                                 base::Error::FromCode(ec)));
      break;
    }
    ssize_t rv = nghttp2_session_mem_recv(session_, data.data(), data.size());
    if (connCredit_ > 0) {
      nghttp2_session_consume_connection(session_, connCredit_);
      connCredit_ = 0;
    }
    if (rv < 0) {
      base::Error err = terminateErr_;
      if (!err) {
        err = base::Errorf("http2: relay connection error: %s",
                           nghttp2_strerror(static_cast<int>(rv)));
        base::PlainLog(err.Text());
      }
      Shutdown(err);
      break;
    }
    if (nghttp2_session_want_write(session_) || io_->OutputPending()) {
      ScheduleFlush();
    } else {
      CheckSessionDone();
    }
  }
}

void H2ClientConn::CheckSessionDone() {
  if (dead_ || nghttp2_session_want_read(session_) || nghttp2_session_want_write(session_)) {
    return;
  }
  if (terminated_) {
    Shutdown(terminateErr_ ? terminateErr_ : base::Error::New("http2: relay protocol error"));
  } else {
    MaybeFinishClosing();
  }
}

}  // namespace http2
