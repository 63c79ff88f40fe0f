/*
 * Handles one client stream: it gathers the request fields, then answers directly or joins the
 * stream to a TCP destination. In a tunnel OnData() fills toDest_ for ToDestination(), while
 * FromDestination() fills fromDest_, which nghttp2 empties through ReadForClient() and
 * TakeForClient(). phase_ decides what is still allowed, and code resuming from an await must test
 * it again because the stream may have closed. Client bytes are credited when written or dropped,
 * so a slow destination slows the client.
 */
#include "dev_relay/relay_stream.h"

#include "dev_relay/relay_session.h"
#include "dev_relay/spawn.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <tuple>

namespace devrelay {
namespace {

namespace asio = boost::asio;
using asio::as_tuple;
using asio::use_awaitable;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;

constexpr size_t kReadSize = 64 * 1024;
constexpr size_t kWriteReserve = 256 * 1024;
// Covers resolving and connecting together, not each of them.
constexpr auto kConnectTimeout = 10s;

// Data source trampoline: how many bytes the stream has ready for the client.
ssize_t ReadForClientCb(nghttp2_session*, int32_t /*streamId*/, uint8_t* /*buf*/, size_t length,
                        uint32_t* dataFlags, nghttp2_data_source* source, void* /*ud*/) {
  return static_cast<RelayStream*>(source->ptr)->ReadForClient(length, dataFlags);
}

struct HostPort {
  std::string host, port;
  bool ok = false;
};

// Splits "host:port" or "[v6addr]:port"; the port must be 1 to 65535.
HostPort SplitAuthority(std::string_view authority) {
  HostPort out;
  // The last colon is the separator, so "[::1]:443" splits into "[::1]" and "443", and the
  // brackets then come off. An unbracketed "::1:443" is refused because its address and port
  // cannot be told apart.
  size_t colon = authority.rfind(':');
  if (colon == std::string_view::npos || colon == 0) return out;
  std::string_view host = authority.substr(0, colon);
  std::string_view port = authority.substr(colon + 1);
  if (host.front() == '[') {
    if (host.size() < 3 || host.back() != ']') return out;
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string_view::npos) {
    return out;
  }
  unsigned value = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  // The number must use up the whole text: "443x" stops early and fails, as do an empty port, 0
  // and 70000.
  if (ec != std::errc() || end != port.data() + port.size() || value == 0 || value > 65535) {
    return out;
  }
  out.host = std::string(host);
  out.port = std::string(port);
  out.ok = true;
  return out;
}

// One header field for nghttp2, which copies it on submission.
nghttp2_nv Nv(std::string_view name, std::string_view value) {
  return {reinterpret_cast<uint8_t*>(const_cast<char*>(name.data())),
          reinterpret_cast<uint8_t*>(const_cast<char*>(value.data())), name.size(), value.size(),
          NGHTTP2_NV_FLAG_NONE};
}

}  // namespace

// The strong reference keeps h2() valid for as long as the stream exists. The session's table
// refers back, so the cycle lasts until the entry is removed.
RelayStream::RelayStream(std::shared_ptr<RelaySession> session, int32_t id, size_t rec)
    : session_(std::move(session)),
      id_(id),
      rec_(rec),
      resolver_(session_->executor()),
      dest_(session_->executor()) {}

void RelayStream::AddHeader(std::string_view name, std::string_view value) {
  if (name == ":method") {
    method_ = value;
  } else if (name == ":authority") {
    authority_ = value;
  } else if (name == ":scheme") {
    scheme_ = value;
  } else if (name == ":path") {
    path_ = value;
  } else if (name == "proxy-authorization") {
    // Matched before the general case so that the proxy credential does not end up in fields_.
    // HTTP/2 field names are lower case, so an exact comparison is enough.
    proxyAuthorization_ = value;
  } else if (!name.starts_with(':') && session_->state().opts.forwardHttp) {
    fields_.emplace_back(name, value);
  }
}

// Without data the HEADERS frame ends the stream. With data, nghttp2 keeps a bare pointer to this
// object and calls ReadForClient() through it, so the stream has to stay in the session's table
// while output is still being collected.
void RelayStream::Respond(int status, bool withData, const Fields& fields) {
  if (phase_ == Phase::kClosed || phase_ == Phase::kDraining || session_->closed()) return;
  std::string code = std::to_string(status);
  std::vector<nghttp2_nv> nv{Nv(":status", code)};
  for (const auto& [name, value] : fields) nv.push_back(Nv(name, value));
  nghttp2_data_provider provider{};
  provider.source.ptr = this;
  provider.read_callback = ReadForClientCb;
  // nghttp2 copies the fields.
  nghttp2_submit_response(session_->h2(), id_, nv.data(), nv.size(),
                          withData ? &provider : nullptr);
  if (Recorder* r = session_->state().record(); r != nullptr && rec_ != kNoRecord) {
    r->SetStatus(rec_, status);
  }
  session_->Wake();
}

// phase_ is overwritten untested, so a caller resuming from an await must rule out kClosed first,
// as Tunnel() does; Respond() could no longer tell.
void RelayStream::AnswerAndEnd(int status, const Fields& fields) {
  phase_ = Phase::kAnswered;
  DropPendingClientBytes();
  Respond(status, false, fields);
}

void RelayStream::AnswerWithBody(int status, std::string body, const Fields& fields) {
  phase_ = Phase::kAnswered;
  DropPendingClientBytes();
  // The body takes the place of destination bytes followed by end of file, so the normal read path
  // sends it and ends the stream. An empty body becomes an empty final DATA frame.
  fromDest_.assign(body.begin(), body.end());
  begin_ = 0;
  end_ = fromDest_.size();
  destEof_ = true;
  Respond(status, true, fields);
}

// With no bytes buffered and destEof_ unset, ReadForClient() defers, which leaves the stream open
// after its headers.
void RelayStream::AnswerAndHold(int status) {
  phase_ = Phase::kAnswered;
  DropPendingClientBytes();
  Respond(status, true);
}

void RelayStream::Reset(uint32_t code) {
  if (phase_ == Phase::kClosed || phase_ == Phase::kDraining || session_->closed()) return;
  nghttp2_submit_rst_stream(session_->h2(), NGHTTP2_FLAG_NONE, id_, code);
  session_->Wake();
}

void RelayStream::HoldUntilBytes(uint64_t n,
                                 std::function<void(const std::shared_ptr<RelayStream>&)> then) {
  // Bytes held back are not credited to the client, so n has to fit into the receive window to be
  // reached.
  if (fromClient_ >= n) return then(shared_from_this());
  phase_ = Phase::kHeld;
  holdUntil_ = n;
  afterHold_ = std::move(then);
}

void RelayStream::StartTunnel() {
  // Set before the coroutine starts, so that DATA arriving during the connect is kept and not
  // dropped.
  phase_ = Phase::kConnecting;
  Spawn(session_->executor(), Tunnel());
}

// Returns 0 once dest_ is connected, 400 for a malformed authority and 502 for a failure or
// timeout.
asio::awaitable<int> RelayStream::ConnectDestination(std::string_view authority) {
  HostPort target = SplitAuthority(authority);
  if (!target.ok) co_return 400;
  asio::steady_timer timer(session_->executor());
  timer.expires_after(kConnectTimeout);
  // Whichever side finishes first cancels the other; index 0 means the resolver won. The timer is
  // not restarted for the connect: after 4 s of resolving, 6 s remain.
  auto resolved =
      co_await (resolver_.async_resolve(target.host, target.port, as_tuple(use_awaitable)) ||
                timer.async_wait(as_tuple(use_awaitable)));
  // Connecting now would open dest_ again after OnClosed() had closed it.
  if (phase_ == Phase::kClosed) co_return 502;
  if (resolved.index() != 0 || std::get<0>(std::get<0>(resolved))) co_return 502;
  auto endpoints = std::get<1>(std::get<0>(resolved));
  auto connected = co_await (asio::async_connect(dest_, endpoints, as_tuple(use_awaitable)) ||
                             timer.async_wait(as_tuple(use_awaitable)));
  if (phase_ == Phase::kClosed) co_return 502;
  if (connected.index() != 0 || std::get<0>(std::get<0>(connected))) co_return 502;
  boost::system::error_code ec;
  dest_.set_option(tcp::no_delay(true), ec);
  // FromDestination() calls read_some() directly, which must return would_block instead of
  // blocking the thread.
  dest_.non_blocking(true, ec);
  co_return 0;
}

asio::awaitable<void> RelayStream::Tunnel() {
  auto self = shared_from_this();
  const int failed = co_await ConnectDestination(authority_);
  if (phase_ == Phase::kClosed) co_return;
  if (failed != 0) {
    AnswerAndEnd(failed);
    co_return;
  }
  // Both copy loops run while the phase is kOpen, so it is set before they start. The 200 waits
  // for the connection so that a failure can still be reported as a status.
  phase_ = Phase::kOpen;
  Respond(200, true);
  Spawn(session_->executor(), ToDestination());
  co_await FromDestination();
}

asio::awaitable<void> RelayStream::FromDestination() {
  auto self = shared_from_this();
  while (phase_ == Phase::kOpen) {
    // nghttp2 has not taken the whole buffer yet, and reading now would overwrite it. The pause
    // also holds the destination back.
    if (begin_ < end_) {
      co_await drained_.Wait();
      continue;
    }
    boost::system::error_code ec;
    if (fromDest_.empty()) {
      // Wait for bytes before taking a buffer, so an idle tunnel holds none.
      std::tie(ec) = co_await dest_.async_wait(tcp::socket::wait_read, as_tuple(use_awaitable));
      if (phase_ != Phase::kOpen) break;
      if (!ec) fromDest_.resize(kReadSize);
    }
    size_t n = ec ? 0 : dest_.read_some(asio::buffer(fromDest_), ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) {
      // Swapping frees the memory, which clear() would not, and the empty buffer sends the loop
      // back to waiting.
      std::vector<uint8_t>().swap(fromDest_);
      continue;
    }
    if (ec == asio::error::eof) {
      destEof_ = true;
      ResumeData();
      break;
    }
    if (ec) {
      Reset(NGHTTP2_CONNECT_ERROR);
      break;
    }
    // The range must be set before ResumeData(), since nghttp2 will ask ReadForClient() for it.
    begin_ = 0;
    end_ = n;
    if (Recorder* r = session_->state().record(); r != nullptr && rec_ != kNoRecord) {
      r->AddBytes(rec_, 0, n);
    }
    ResumeData();
  }
}

asio::awaitable<void> RelayStream::ToDestination() {
  auto self = shared_from_this();
  while (phase_ == Phase::kOpen || phase_ == Phase::kDraining) {
    if (toDest_.empty()) {
      // The client's end is passed on as a half-close after its last byte is written; the other
      // direction stays open.
      if (clientEnded_) {
        boost::system::error_code ec;
        dest_.shutdown(tcp::socket::shutdown_send, ec);
        break;
      }
      co_await toDestReady_.Wait();
      continue;
    }
    // OnData() may append to toDest_ during the write, so the bytes being written are kept apart.
    writing_.swap(toDest_);
    auto [ec, n] =
        co_await asio::async_write(dest_, asio::buffer(writing_), as_tuple(use_awaitable));
    if (Recorder* r = session_->state().record(); r != nullptr && rec_ != kNoRecord) {
      r->AddBytes(rec_, n, 0);
    }
    // Written or dropped, the bytes are credited back to the client either way.
    Consume(writing_.size());
    writing_.clear();
    if (ec) {
      if (phase_ == Phase::kOpen) Reset(NGHTTP2_CONNECT_ERROR);
      break;
    }
    if (toDest_.empty()) std::string().swap(writing_);  // idle: hold no buffer
  }
  DropPendingClientBytes();
  // OnClosed() left the socket to this coroutine, which closes it without the abortive linger
  // setting.
  if (phase_ == Phase::kDraining) {
    phase_ = Phase::kClosed;
    boost::system::error_code ec;
    dest_.close(ec);
  }
}

void RelayStream::DropPendingClientBytes() {
  Consume(toDest_.size());
  toDest_.clear();
}

void RelayStream::Consume(size_t n) {
  if (n == 0 || session_->closed()) return;
  // Once the stream is closed, just the connection window is left to credit; before that, both
  // windows are.
  if (phase_ == Phase::kClosed || phase_ == Phase::kDraining) {
    nghttp2_session_consume_connection(session_->h2(), n);
  } else {
    nghttp2_session_consume(session_->h2(), id_, n);
  }
  session_->Wake();
}

void RelayStream::ResumeData() {
  if (phase_ != Phase::kOpen || session_->closed()) return;
  // Undoes the deferral from ReadForClient(); nghttp2 would not ask this stream for data again
  // without it.
  nghttp2_session_resume_data(session_->h2(), id_);
  session_->Wake();
}

void RelayStream::OnData(const uint8_t* data, size_t n) {
  fromClient_ += n;
  if (phase_ == Phase::kConnecting || phase_ == Phase::kOpen || phase_ == Phase::kForwarding ||
      phase_ == Phase::kHeld) {
    // Room for a burst up front: growing by doubling would copy the bytes again and again.
    if (toDest_.capacity() < kWriteReserve) toDest_.reserve(kWriteReserve);
    toDest_.append(reinterpret_cast<const char*>(data), n);
    toDestReady_.Wake();
  } else {
    Consume(n);
  }
  if (phase_ == Phase::kHeld && fromClient_ >= holdUntil_) {
    // Leaving kHeld first keeps the callback from running twice. With holdUntil_ 10 and chunks of
    // 6 and 5 bytes, it runs at 11.
    phase_ = Phase::kConnecting;
    auto then = std::move(afterHold_);
    then(shared_from_this());
  }
}

void RelayStream::OnClientEnd() {
  clientEnded_ = true;
  // ToDestination() may be waiting with nothing to write and has to notice the end.
  toDestReady_.Wake();
}

void RelayStream::OnClosed(bool graceful) {
  if (graceful && phase_ == Phase::kOpen && clientEnded_ && destEof_) {
    // Both sides ended: bytes still owed to the destination go out before it is closed.
    phase_ = Phase::kDraining;
    toDestReady_.Wake();
    return;
  }
  // Set before the wake-ups below, so that the resumed coroutines see kClosed and finish.
  phase_ = Phase::kClosed;
  boost::system::error_code ec;
  resolver_.cancel();
  // A stream reset by the client (or lost with its connection) resets the destination's
  // connection, as a TCP connection that failed would.
  if (dest_.is_open()) dest_.set_option(asio::socket_base::linger(true, 0), ec);
  dest_.close(ec);
  drained_.Wake();
  toDestReady_.Wake();
}

ssize_t RelayStream::ReadForClient(size_t length, uint32_t* dataFlags) {
  if (begin_ < end_) {
    size_t n = std::min(length, end_ - begin_);
    *dataFlags |= NGHTTP2_DATA_FLAG_NO_COPY;
    // The end flag goes with the last bytes. With 20000 buffered, destEof_ set and length 16384,
    // the first call returns 16384 without it and the second 3616 with it.
    if (destEof_ && n == end_ - begin_) *dataFlags |= NGHTTP2_DATA_FLAG_EOF;
    return static_cast<ssize_t>(n);
  }
  if (destEof_) {
    *dataFlags |= NGHTTP2_DATA_FLAG_EOF;
    return 0;
  }
  return NGHTTP2_ERR_DEFERRED;
}

std::span<const uint8_t> RelayStream::TakeForClient(size_t length) {
  length = std::min(length, end_ - begin_);
  std::span<const uint8_t> out(fromDest_.data() + begin_, length);
  // begin_ moves here and not in ReadForClient(), which just announces a size. The returned span
  // points into fromDest_, so the caller must copy it before the next refill.
  begin_ += length;
  if (begin_ == end_) drained_.Wake();
  return out;
}

}  // namespace devrelay
