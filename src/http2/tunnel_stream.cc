#include "http2/tunnel_stream.h"

#include "http2/h2_conn_errors.h"
#include "http2/h2_session.h"

#include <algorithm>
#include <charconv>

namespace http2 {

TunnelStream::TunnelStream() {
  pipe_.SetReadyCallback([this] { OnSendReady(); });
}

TunnelStream::~TunnelStream() {
  pipe_.SetReadyCallback({});
  if (InSession()) session_->Cancel(*this, NGHTTP2_CANCEL);
}

base::Error TunnelStream::ClosedError() const {
  return base::Errorf("HTTP req %llu was closed", static_cast<unsigned long long>(sid_));
}

std::optional<base::IoResult> TunnelStream::Available(std::span<uint8_t> dst) {
  if (closed_) return base::IoResult{0, ClosedError()};
  if (!recv_.Empty()) {
    const size_t n = recv_.Take(dst);
    Credit(n);
    return base::IoResult{n, {}};
  }
  if (remoteEnded_) return base::IoResult{0, base::ErrEOF()};
  if (!InSession()) return base::IoResult{0, err_ ? err_ : ErrConnClosed()};
  return std::nullopt;
}

boost::asio::awaitable<base::IoResult> TunnelStream::Read(boost::asio::mutable_buffer buf) {
  const std::span<uint8_t> dst(static_cast<uint8_t*>(buf.data()), buf.size());
  for (;;) {
    if (auto now = Available(dst)) co_return *now;
    if (dst.empty()) co_return base::IoResult{};
    co_await reader_.Wait();
  }
}

std::optional<base::IoResult> TunnelStream::ReadNow(boost::asio::mutable_buffer buf) {
  return Available({static_cast<uint8_t*>(buf.data()), buf.size()});
}

bool TunnelStream::ReadReady() { return closed_ || !recv_.Empty() || remoteEnded_ || !InSession(); }

void TunnelStream::AsyncWaitReadable(const boost::asio::any_io_executor& ex,
                                     base::ReadableHandler done) {
  if (ReadReady()) return base::PostReadable(ex, std::move(done));
  // Every later wake follows a change that makes the stream readable (bytes, the relay's
  // end, the stream's end, a close), so an earlier one is of no use here.
  reader_.Clear();
  through_ = nullptr;
  reader_.Park(ex, std::move(done));
}

void TunnelStream::AsyncWaitReadableThrough(const boost::asio::any_io_executor& ex,
                                            base::ReadableHandler done,
                                            base::PassThrough& through) {
  if (ReadReady()) return base::PostReadable(ex, std::move(done));
  reader_.Clear();
  through_ = &through;
  reader_.Park(ex, std::move(done));
}

void TunnelStream::WakeReader() {
  // The handler goes to the event loop now; |through| is no longer the stream's to write to.
  through_ = nullptr;
  reader_.Wake();
}

void TunnelStream::Deliver(std::span<const boost::asio::const_buffer> bytes) {
  holding_ = false;
  size_t taken = 0;
  if (through_ != nullptr && !closed_) taken = through_->TakeNow(bytes);
  Credit(taken);
  bool buffered = false;
  size_t dropped = 0;
  for (const boost::asio::const_buffer& b : bytes) {
    const size_t skip = std::min(taken, b.size());
    taken -= skip;
    if (skip == b.size()) continue;
    const std::span<const uint8_t> rest(static_cast<const uint8_t*>(b.data()) + skip,
                                        b.size() - skip);
    if (closed_) {
      dropped += rest.size();
    } else {
      recv_.Append(rest);
      buffered = true;
    }
  }
  if (dropped > 0 && session_ != nullptr) session_->ReturnConnectionCredit(dropped);
  if (buffered) WakeReader();
}

std::span<const uint8_t> TunnelStream::Peek() {
  if (closed_) return {};
  return recv_.Front();
}

void TunnelStream::Consume(size_t n) {
  const size_t before = recv_.Size();
  recv_.Consume(n);
  Credit(before - recv_.Size());
}

boost::asio::awaitable<base::IoResult> TunnelStream::Write(boost::asio::const_buffer buf) {
  if (closed_) return base::Ready(base::IoResult{0, ClosedError()});
  return pipe_.Write(buf);
}

base::Error TunnelStream::CloseWrite() {
  if (closed_) return ClosedError();
  pipe_.CloseWrite();
  return {};
}

void TunnelStream::Reset(uint32_t code) {
  if (InSession()) session_->Cancel(*this, code);
}

void TunnelStream::Close() {
  if (closed_) return;
  closed_ = true;
  // What nobody will read still counts against the connection's window.
  const size_t dropped = recv_.Clear();
  if (session_ != nullptr && dropped > 0) session_->ReturnConnectionCredit(dropped);
  pipe_.CloseRead();
  WakeReader();
  if (!InSession()) return;
  if (remoteEnded_ && pipe_.WriteClosed() && !sendStopped_) {
    // Both sides ended: only our END_STREAM is still queued. The session lets go of the
    // stream once it went out. (A refused tunnel sends no END_STREAM: it is reset.)
    lingering_ = shared_from_this();
    return;
  }
  session_->Cancel(*this, NGHTTP2_CANCEL);
}

void TunnelStream::Credit(size_t n) {
  if (session_ != nullptr && n > 0) session_->Credit(*this, n);
}

boost::asio::awaitable<base::Error> TunnelStream::AwaitResponse() {
  while (phase_ == Phase::kOpening) co_await reader_.Wait();
  if (phase_ == Phase::kIdle) co_return err_ ? err_ : ErrConnClosed();
  co_return base::Error();
}

void TunnelStream::Attached(H2Session& session, int32_t id) {
  session_ = &session;
  id_ = id;
  phase_ = Phase::kOpening;
  err_ = {};
  status_ = 0;
  responseHeaders_.clear();
  headerBytes_ = 0;
  remoteEnded_ = false;
  resetByRelay_ = false;
  opened_ = false;
  sending_ = false;
  sendStopped_ = false;
  maxPiece_ = 0;
  reader_.Clear();
}

bool TunnelStream::OnHeaderField(std::string_view name, std::string_view value, size_t limit) {
  headerBytes_ += name.size() + value.size() + 32;
  if (headerBytes_ > limit) return false;
  if (phase_ != Phase::kOpening) return true;  // trailers are not kept
  if (name == ":status") {
    int status = 0;
    std::from_chars(value.data(), value.data() + value.size(), status);
    status_ = status;
  } else if (!name.empty() && name[0] != ':') {
    responseHeaders_.emplace_back(name, value);
  }
  return true;
}

void TunnelStream::OnHeaderBlockEnd() {
  if (phase_ != Phase::kOpening) return;
  if (status_ >= 100 && status_ < 200) {
    // An interim response: the final one follows.
    status_ = 0;
    responseHeaders_.clear();
    return;
  }
  phase_ = Phase::kOpen;
  if (status_ > 299) {
    // The relay refused the tunnel: nothing more goes out, and the writer fails.
    sendStopped_ = true;
    pipe_.CloseRead();
  }
  WakeReader();
}

void TunnelStream::OnData(std::span<const uint8_t> bytes) {
  recv_.Append(bytes);
  WakeReader();
}

void TunnelStream::OnRemoteEnd() {
  remoteEnded_ = true;
  WakeReader();
}

void TunnelStream::OnClosed(base::Error err) {
  // The last use of a lingering stream: it may go with this reference.
  std::shared_ptr<TunnelStream> keep = std::move(lingering_);
  if (phase_ == Phase::kOpening) {
    // No answer: the pipe stays as it is, so the same request can be tried on another stream.
    phase_ = Phase::kIdle;
    err_ = err ? std::move(err) : ErrConnClosed();
  } else {
    phase_ = Phase::kFinished;
    err_ = std::move(err);
    pipe_.CloseRead();
  }
  WakeReader();
}

void TunnelStream::OnSendReady() {
  if (InSession()) session_->SendReady(*this);
}

}  // namespace http2
