/*
 * Runs OpenSSL against memory so that the coroutines here do all the socket I/O. Handshake must
 * finish before Read and Write are used. Both it and Read feed socket bytes into in_ whenever
 * OpenSSL wants more, while Flush carries out_ to the socket. Read never sends: TLS output that
 * arises while reading stays in out_ until the next Write, so the socket and cipherOut_ have a
 * single writer.
 */
#include "dev_relay/tls_channel.h"

#include <openssl/err.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <climits>

namespace devrelay {
namespace {

namespace asio = boost::asio;
using asio::as_tuple;
using asio::use_awaitable;

constexpr size_t kCipherReadSize = 128 * 1024;

}  // namespace

TlsChannel::TlsChannel(asio::ip::tcp::socket socket, SSL_CTX* ctx)
    : socket_(std::move(socket)), cipherIn_(kCipherReadSize) {
  ssl_ = SSL_new(ctx);
  in_ = BIO_new(BIO_s_mem());
  out_ = BIO_new(BIO_s_mem());
  // An empty input BIO means "wait for more", not end of stream.
  BIO_set_mem_eof_return(in_, -1);
  BIO_set_mem_eof_return(out_, -1);
  SSL_set_bio(ssl_, in_, out_);  // the SSL object owns both BIOs now
  SSL_set_accept_state(ssl_);
}

TlsChannel::~TlsChannel() { SSL_free(ssl_); }

// Takes the oldest queued OpenSSL error and clears the rest, since leftovers would mislead a later
// SSL_get_error on this thread. With nothing queued, the failure is reported as a truncated
// stream.
boost::system::error_code TlsChannel::SslError(int result, int sslError) const {
  if (sslError == SSL_ERROR_ZERO_RETURN) return asio::error::eof;
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code != 0) {
    return boost::system::error_code(static_cast<int>(code), asio::error::get_ssl_category());
  }
  (void)result;
  return asio::ssl::error::stream_truncated;
}

asio::awaitable<boost::system::error_code> TlsChannel::Handshake() {
  for (;;) {
    ERR_clear_error();
    int r = SSL_do_handshake(ssl_);
    int e = r == 1 ? SSL_ERROR_NONE : SSL_get_error(ssl_, r);
    // Flushed before the result is examined, so the last handshake message goes out on success and
    // an alert on failure. The error kind is taken above because it depends on the thread's error
    // queue, which other work may change during the wait.
    if (OutputPending()) {
      if (auto ec = co_await Flush()) co_return ec;
    }
    if (r == 1) co_return boost::system::error_code{};
    if (e != SSL_ERROR_WANT_READ) co_return SslError(r, e);
    auto [ec, n] =
        co_await socket_.async_read_some(asio::buffer(cipherIn_), as_tuple(use_awaitable));
    if (ec) co_return ec;
    BIO_write(in_, cipherIn_.data(), static_cast<int>(n));
  }
}

asio::awaitable<std::tuple<boost::system::error_code, size_t>> TlsChannel::Read(
    asio::mutable_buffer buf) {
  auto* p = static_cast<char*>(buf.data());
  const size_t cap = std::min<size_t>(buf.size(), INT_MAX);
  for (;;) {
    size_t total = 0;
    while (total < cap) {
      ERR_clear_error();
      int r = SSL_read(ssl_, p + total, static_cast<int>(cap - total));
      if (r > 0) {
        total += static_cast<size_t>(r);
        continue;
      }
      int e = SSL_get_error(ssl_, r);
      if (e == SSL_ERROR_WANT_READ) break;
      // For example, if 100 bytes are followed by the peer's close_notify, this call returns 100
      // and the next one returns eof.
      if (total > 0) break;  // report the error on the next call
      co_return std::tuple{SslError(r, e), size_t{0}};
    }
    if (total > 0) co_return std::tuple{boost::system::error_code{}, total};
    auto [ec, n] =
        co_await socket_.async_read_some(asio::buffer(cipherIn_), as_tuple(use_awaitable));
    if (ec) co_return std::tuple{ec, size_t{0}};
    BIO_write(in_, cipherIn_.data(), static_cast<int>(n));
  }
}

// An empty |plain| skips the loop and just sends the pending output.
asio::awaitable<boost::system::error_code> TlsChannel::Write(asio::const_buffer plain) {
  const auto* p = static_cast<const char*>(plain.data());
  size_t off = 0;
  while (off < plain.size()) {
    ERR_clear_error();
    int r =
        SSL_write(ssl_, p + off, static_cast<int>(std::min<size_t>(plain.size() - off, INT_MAX)));
    if (r <= 0) co_return SslError(r, SSL_get_error(ssl_, r));
    off += static_cast<size_t>(r);
  }
  co_return co_await Flush();
}

bool TlsChannel::OutputPending() const { return BIO_ctrl_pending(out_) > 0; }

asio::awaitable<boost::system::error_code> TlsChannel::Flush() {
  size_t pending = BIO_ctrl_pending(out_);
  cipherOut_.resize(pending);
  if (pending > 0) {
    BIO_read(out_, cipherOut_.data(), static_cast<int>(pending));
  }
  // cipherOut_ must stay unchanged until this write ends; anything OpenSSL produces meanwhile
  // collects in out_ for a later Flush.
  auto [ec, n] =
      co_await asio::async_write(socket_, asio::buffer(cipherOut_), as_tuple(use_awaitable));
  cipherOut_.clear();
  co_return ec;
}

// Errors are ignored so that the socket is closed even when shutdown fails, as it does once the
// peer is gone. No close_notify is sent.
void TlsChannel::Close() {
  boost::system::error_code ec;
  socket_.shutdown(asio::ip::tcp::socket::shutdown_both, ec);
  socket_.close(ec);
}

}  // namespace devrelay
