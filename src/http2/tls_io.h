// Reading and writing a TLS connection once its handshake is done: the proxy's connections to
// the relay, and the development relay's connections from its clients.
//
// When the TLS stream holds no ciphertext that its own buffers took from the socket and have
// not yet handed to TLS, the connection is taken over with a BIO over our own buffers: a read takes
// everything one socket read brought and decrypts it in one go, and a write encrypts a whole
// batch of frames and hands it to the socket in one write, instead of one socket call per TLS
// record. The read buffers are taken only while bytes arrive and given back when the socket
// has nothing more; the stream itself is then let go, and with it its own record buffers, so an
// established connection holds only its socket and its SSL object. Otherwise the stream's own
// operations are used.
#pragma once

#include "http2/tls_conn.h"

#include <openssl/ssl.h>

#include <boost/asio/awaitable.hpp>
#include <boost/system/error_code.hpp>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <tuple>
#include <vector>

namespace http2 {

class TlsIo {
 public:
  // |stream| has finished its handshake.
  explicit TlsIo(std::unique_ptr<TlsStream> stream);
  ~TlsIo();
  TlsIo(const TlsIo&) = delete;
  TlsIo& operator=(const TlsIo&) = delete;

  bool Direct() const { return direct_; }

  // Decrypts at least one byte; the span stays valid until the next Read (or, once kept, until
  // ReleaseKept). End of stream gives an error (eof after the relay's close_notify,
  // stream_truncated without it). |beforeWait|, when set, is called each time the read is about
  // to wait for the socket.
  boost::asio::awaitable<std::tuple<boost::system::error_code, std::span<const uint8_t>>> Read(
      const std::function<void()>* beforeWait = nullptr);
  // Keeps the bytes the last Read gave where they are (the next Read decrypts into another
  // buffer) until ReleaseKept. False when they cannot be kept (not in the fast path, or a few
  // buffers are kept already): the caller must then be done with them before the next Read.
  bool KeepLastRead();
  void ReleaseKept();

  // Encrypts all of |plain| and writes it, with any TLS output still pending. |progress| is
  // called after each socket write that moved bytes; when it returns false the write stops and
  // reports success (the caller has its own reason to stop).
  boost::asio::awaitable<boost::system::error_code> Write(std::span<const uint8_t> plain,
                                                          const std::function<bool()>& progress);

  // TLS produced output while reading (for instance a key update) that no write sent yet.
  bool OutputPending() const;

  // Closes the socket; operations in progress end with an error.
  void Close();

 private:
  boost::system::error_code SslError(int result, int sslError) const;
  boost::system::error_code EndOfStream() const;

  friend struct QueueBio;
  // Appends ciphertext from OpenSSL to the batch for the next socket write.
  void AppendOut(const uint8_t* p, size_t n);

  boost::asio::ip::tcp::socket& Socket();

  std::unique_ptr<TlsStream> stream_;                   // until taken over
  SSL* ssl_;                                            // in direct mode a reference of our own
  std::optional<boost::asio::ip::tcp::socket> socket_;  // in direct mode
  bool direct_ = false;
  // In direct mode OpenSSL reads and writes ciphertext through |bio_| (owned by |ssl_|), whose
  // reads take the unread part of cipherIn_ and whose writes append to cipherOut_; no copy
  // into buffers of OpenSSL's own.
  BIO* bio_ = nullptr;
  std::unique_ptr<uint8_t[]> plain_;
  std::vector<std::unique_ptr<uint8_t[]>> kept_;  // earlier reads' plaintext, kept
  std::unique_ptr<uint8_t[]> cipherIn_;
  size_t inPos_ = 0;  // unread ciphertext: cipherIn_[inPos_, inEnd_)
  size_t inEnd_ = 0;
  // A read failure (or the end of the stream) met after bytes that were returned first.
  boost::system::error_code laterErr_;
  std::unique_ptr<uint8_t[]> cipherOut_;
  size_t outLen_ = 0;
  size_t outCap_ = 0;
};

}  // namespace http2
