#include "http2/tunnel_stream.h"

#include "http2/h2_conn_errors.h"
#include "http2/h2_session.h"

#include <algorithm>
#include <charconv>

namespace http2 {

TunnelStream::TunnelStream() = default;

TunnelStream::~TunnelStream() {
  if (InSession()) session_->Cancel(*this, NGHTTP2_CANCEL);
}

base::Error TunnelStream::ClosedError() const {
  return base::Errorf("HTTP req %llu was closed", static_cast<unsigned long long>(sid_));
}

// --- Receiving ---

std::optional<base::IoResult> TunnelStream::Available(std::span<uint8_t> dst) {
  if (Closed()) return base::IoResult{0, ClosedError()};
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

bool TunnelStream::ReadReady() {
  return Closed() || !recv_.Empty() || remoteEnded_ || !InSession();
}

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
  if (through_ != nullptr && !Closed()) taken = through_->TakeNow(bytes);
  Credit(taken);
  bool buffered = false;
  size_t dropped = 0;
  for (const boost::asio::const_buffer& b : bytes) {
    const size_t skip = std::min(taken, b.size());
    taken -= skip;
    if (skip == b.size()) continue;
    const std::span<const uint8_t> rest(static_cast<const uint8_t*>(b.data()) + skip,
                                        b.size() - skip);
    if (Closed()) {
      dropped += rest.size();
    } else {
      recv_.Append(rest);
      buffered = true;
    }
  }
  // Nobody will read them: the credit goes back at once (the stream's too, should it still
  // be open in its session, waiting for its end).
  Credit(dropped);
  if (buffered) WakeReader();
}

std::span<const uint8_t> TunnelStream::Peek() {
  if (Closed()) return {};
  return recv_.Front();
}

void TunnelStream::Consume(size_t n) {
  const size_t before = recv_.Size();
  recv_.Consume(n);
  Credit(before - recv_.Size());
}

void TunnelStream::Credit(size_t n) {
  if (session_ != nullptr && n > 0) session_->Credit(*this, n);
}

// --- Sending ---

boost::asio::awaitable<base::IoResult> TunnelStream::Write(boost::asio::const_buffer buf) {
  if (Closed()) co_return base::IoResult{0, ClosedError()};
  const std::span<const uint8_t> bytes(static_cast<const uint8_t*>(buf.data()), buf.size());
  size_t done = 0;
  for (;;) {
    // A close while the writer waited releases it as a closed pipe.
    if (localEnded_ ||
        (state_ != State::kIdle && state_ != State::kOpening && state_ != State::kOpen)) {
      co_return base::IoResult{done, base::ErrClosedPipe()};
    }
    if (done == bytes.size()) co_return base::IoResult{done, {}};
    if (state_ == State::kOpen && aheadSent_ == ahead_.size()) {
      // Sent from where the bytes lie; the writer waits until the session took them all.
      offer_ = bytes.subspan(done);
      NotifySend();
      while (!offer_.empty() && state_ == State::kOpen) co_await writer_.Wait();
      done = bytes.size() - offer_.size();
      offer_ = {};
      continue;
    }
    if (state_ != State::kOpen) {
      done += KeepAhead(bytes.subspan(done));
      if (done == bytes.size()) continue;
    }
    // Room for more comes with the response; the bytes kept go out before the writer's.
    co_await writer_.Wait();
  }
}

size_t TunnelStream::SendAheadRoom() const {
  if ((state_ != State::kIdle && state_ != State::kOpening) || localEnded_) return 0;
  return kMaxSentAhead - ahead_.size();
}

size_t TunnelStream::SendAhead(std::span<const uint8_t> bytes) {
  const size_t n = KeepAhead(bytes);
  takenAhead_ += n;
  return n;
}

size_t TunnelStream::KeepAhead(std::span<const uint8_t> bytes) {
  const size_t n = std::min(bytes.size(), SendAheadRoom());
  if (n == 0) return 0;
  ahead_.insert(ahead_.end(), bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(n));
  NotifySend();
  return n;
}

base::Error TunnelStream::CloseWrite() {
  if (Closed()) return ClosedError();
  if (localEnded_) return {};
  localEnded_ = true;
  NotifySend();
  return {};
}

void TunnelStream::NotifySend() {
  if (InSession()) session_->SendReady(*this);
}

bool TunnelStream::Sending() const {
  return InSession() &&
         (state_ == State::kOpening || state_ == State::kOpen || state_ == State::kClosed);
}

std::span<const uint8_t> TunnelStream::Outgoing() const {
  if (!Sending()) return {};
  if (aheadSent_ < ahead_.size()) return std::span<const uint8_t>(ahead_).subspan(aheadSent_);
  return offer_;
}

void TunnelStream::Sent(size_t n) {
  if (aheadSent_ < ahead_.size()) {
    aheadSent_ += std::min(n, ahead_.size() - aheadSent_);
    // Once answered, bytes sent ahead are needed no more; a writer may follow them now.
    if (aheadSent_ == ahead_.size() && state_ != State::kOpening) {
      DropSentAhead();
      writer_.Wake();
    }
    return;
  }
  offer_ = offer_.subspan(std::min(n, offer_.size()));
  if (offer_.empty()) writer_.Wake();
}

uint32_t TunnelStream::DataPiece(uint32_t now) {
  if (maxPiece_ == 0) maxPiece_ = now;
  return maxPiece_;
}

void TunnelStream::DropSentAhead() {
  std::vector<uint8_t>().swap(ahead_);
  aheadSent_ = 0;
}

// --- Ends ---

void TunnelStream::Reset(uint32_t code) {
  if (InSession()) session_->Cancel(*this, code);
}

void TunnelStream::CloseHandle() {
  state_ = State::kClosed;
  // What nobody will read still counts against the connection's window.
  const size_t dropped = recv_.Clear();
  if (session_ != nullptr && dropped > 0) session_->ReturnConnectionCredit(dropped);
  writer_.Wake();
  WakeReader();
}

void TunnelStream::Close() {
  if (Closed()) return;
  // Both sides ended: only our END_STREAM is still queued. The session lets go of the stream
  // once it went out. (A refused tunnel sends no END_STREAM: it is reset.)
  const bool onlyEndLeft = InSession() && remoteEnded_ && localEnded_ && state_ != State::kRefused;
  CloseHandle();
  if (!InSession()) return;
  if (onlyEndLeft) {
    lingering_ = shared_from_this();
    return;
  }
  session_->Cancel(*this, NGHTTP2_CANCEL);
}

void TunnelStream::CloseAfterEnd(const boost::asio::any_io_executor& ex,
                                 std::chrono::milliseconds bound) {
  if (Closed()) return;
  // Not answered, or refused (no END_STREAM goes out then): reset.
  if (!InSession() || !Answered() || state_ == State::kRefused) return Close();
  CloseWrite();
  CloseHandle();
  lingering_ = shared_from_this();
  endBound_ = std::make_unique<boost::asio::steady_timer>(ex, bound);
  endBound_->async_wait([weak = weak_from_this()](const boost::system::error_code& ec) {
    if (ec) return;
    // Still there: END_STREAM could not go out, or the relay did not end its side.
    if (auto self = weak.lock(); self && self->InSession()) {
      self->session_->Cancel(*self, NGHTTP2_CANCEL);
    }
  });
}

// --- The relay connection's and the session's calls ---

boost::asio::awaitable<base::Error> TunnelStream::AwaitResponse() {
  while (state_ == State::kOpening) co_await reader_.Wait();
  // Answered, whatever came after (an end, a reset, a close).
  if (Answered()) co_return base::Error();
  co_return err_ ? err_ : ErrConnClosed();
}

void TunnelStream::Attached(H2Session& session, int32_t id) {
  session_ = &session;
  id_ = id;
  state_ = State::kOpening;
  err_ = {};
  status_ = 0;
  headerBytes_ = 0;
  remoteEnded_ = false;
  // The bytes kept from before go out again from their first.
  aheadSent_ = 0;
  maxPiece_ = 0;
  reader_.Clear();
}

bool TunnelStream::OnHeaderField(std::string_view name, std::string_view value, size_t limit) {
  headerBytes_ += name.size() + value.size() + 32;
  if (headerBytes_ > limit) return false;
  if (state_ != State::kOpening) return true;  // trailers are not kept
  if (name == ":status") {
    int status = 0;
    std::from_chars(value.data(), value.data() + value.size(), status);
    status_ = status;
  }
  return true;
}

void TunnelStream::OnHeaderBlockEnd() {
  if (state_ != State::kOpening) return;
  if (status_ >= 100 && status_ < 200) {
    // An interim response: the final one follows.
    status_ = 0;
    return;
  }
  if (status_ > 299) {
    // The relay refused the tunnel: nothing more goes out, what was sent ahead is dropped,
    // and the writer fails.
    state_ = State::kRefused;
    DropSentAhead();
  } else {
    state_ = State::kOpen;
    if (aheadSent_ == ahead_.size()) DropSentAhead();
  }
  writer_.Wake();
  WakeReader();
}

void TunnelStream::OnData(std::span<const uint8_t> bytes) {
  if (Closed()) {
    // Nobody will read them: the credit goes back at once.
    Credit(bytes.size());
    return;
  }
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
  if (endBound_) endBound_->cancel();
  if (state_ == State::kOpening) {
    // No answer: what was sent ahead is kept, so the same request can be tried on another
    // stream.
    state_ = State::kIdle;
    err_ = err ? std::move(err) : ErrConnClosed();
  } else {
    if (state_ != State::kClosed) state_ = State::kFinished;
    err_ = std::move(err);
    DropSentAhead();
    writer_.Wake();
  }
  WakeReader();
}

}  // namespace http2
