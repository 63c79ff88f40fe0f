// TLS over a TCP socket through OpenSSL memory BIOs, for throughput: a read decrypts all the
// ciphertext one socket read brought (up to a buffer of plaintext), and a write encrypts a
// whole batch and hands it to the socket in one write, instead of one socket write per TLS
// record. One reader and one writer may use it at the same time (one thread).
#pragma once

#include <openssl/ssl.h>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <string>
#include <tuple>
#include <vector>

namespace devrelay {

class TlsChannel {
 public:
  // A server-side channel on |socket| with a new SSL object from |ctx|.
  TlsChannel(boost::asio::ip::tcp::socket socket, SSL_CTX* ctx);
  ~TlsChannel();
  TlsChannel(const TlsChannel&) = delete;
  TlsChannel& operator=(const TlsChannel&) = delete;

  SSL* ssl() const { return ssl_; }
  boost::asio::any_io_executor get_executor() { return socket_.get_executor(); }

  // Runs the server handshake to its end.
  boost::asio::awaitable<boost::system::error_code> Handshake();
  // Decrypts at least one byte into |buf| (as many as are at hand, up to its size), reading
  // the socket when nothing is. End of stream gives asio::error::eof.
  boost::asio::awaitable<std::tuple<boost::system::error_code, size_t>> Read(
      boost::asio::mutable_buffer buf);
  // Encrypts all of |plain| and writes it, with any TLS output still pending, in one write.
  boost::asio::awaitable<boost::system::error_code> Write(boost::asio::const_buffer plain);
  // TLS produced output of its own (while reading) that no write has sent yet.
  bool OutputPending() const;
  // Closes the socket; pending reads and writes end with an error.
  void Close();

 private:
  // Moves what OpenSSL wrote into the write BIO to cipherOut_ and sends it.
  boost::asio::awaitable<boost::system::error_code> Flush();
  boost::system::error_code SslError(int result, int sslError) const;

  boost::asio::ip::tcp::socket socket_;
  SSL* ssl_ = nullptr;
  BIO* in_ = nullptr;   // ciphertext from the socket, read by OpenSSL
  BIO* out_ = nullptr;  // ciphertext from OpenSSL, for the socket
  std::vector<char> cipherIn_;
  std::string cipherOut_;
};

}  // namespace devrelay
