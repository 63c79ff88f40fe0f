// Conn: one tunnel stream, readable, writable and closable like a socket. After the first
// Close, Read and Write fail with "HTTP req %d was closed".
#pragma once

#include "base/error.h"
#include "base/pipe.h"
#include "base/stream.h"
#include "http2/h2_conn.h"

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>

namespace http2 {

class Conn : public base::ByteStream {
 public:
  // Removes the stream from its client's registry (the client's connCleanup).
  using Cleanup = std::function<boost::asio::awaitable<void>(bool isTcp, uint64_t sid)>;
  // Closes a network connection of the stream's own; errors are ignored.
  using TransportClose = std::function<void()>;

  // |ioInc| is the write end of the request body pipe (never closed here); |ioOut| is the
  // response body, closed on the first Close. |transport| may be empty (tunnel streams made by
  // CreateTCPStream have none).
  Conn(uint64_t sid, std::shared_ptr<base::Pipe> ioInc, std::shared_ptr<ResponseBody> ioOut,
       bool isTcp, Cleanup cleanup, TransportClose transport = {});

  // While open: reads the response body, result unchanged (ErrEOF() once the relay ended its
  // side). After Close: {0, "HTTP req <sid> was closed"}.
  boost::asio::awaitable<base::IoResult> Read(boost::asio::mutable_buffer buf) override;
  // While open: writes to the request pipe, result unchanged; once the HTTP/2 client stopped
  // reading the body this is ErrClosedPipe(). After Close: the closed error.
  boost::asio::awaitable<base::IoResult> Write(boost::asio::const_buffer buf) override;
  // After Close: ready at once.
  bool ReadReady() override;
  std::optional<base::IoResult> ReadNow(boost::asio::mutable_buffer buf) override;
  void AsyncWaitReadable(const boost::asio::any_io_executor& ex,
                         base::ReadableHandler done) override;
  // Closes the stream; always returns no error. A second call only repeats the cleanup.
  boost::asio::awaitable<base::Error> Close();

  uint64_t sid() const { return sid_; }
  bool alive() const { return alive_.load(); }
  // True once Close has cancelled the stream's context.
  bool canceled() const { return canceled_; }
  // The status of the relay's answer that opened the stream; 0 when none was noted.
  int relayStatus() const { return relayStatus_; }
  void setRelayStatus(int status) { relayStatus_ = status; }

 private:
  boost::asio::awaitable<base::Error> doClose();
  base::Error closedError() const;

  uint64_t sid_;
  std::shared_ptr<base::Pipe> IoInc;
  std::shared_ptr<ResponseBody> IoOut;
  TransportClose transport;
  std::atomic<bool> alive_{true};
  bool canceled_ = false;  // the stream's context, cancelled on close
  bool isTcp_;
  int relayStatus_ = 0;
  Cleanup cleanup_;
};

}  // namespace http2
