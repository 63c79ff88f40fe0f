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
  using Cleanup = std::function<boost::asio::awaitable<void>(bool isTcp, uint64_t sid)>;

  Conn(uint64_t sid, std::shared_ptr<base::Pipe> ioInc, std::shared_ptr<ResponseBody> ioOut,
       bool isTcp, Cleanup cleanup);

  boost::asio::awaitable<base::IoResult> Read(boost::asio::mutable_buffer buf) override;
  boost::asio::awaitable<base::IoResult> Write(boost::asio::const_buffer buf) override;
  boost::asio::awaitable<void> WaitReadable() override;
  // Closes the stream; always returns no error. A second call only repeats the cleanup.
  boost::asio::awaitable<base::Error> Close();

  uint64_t sid() const { return sid_; }
  bool alive() const { return alive_.load(); }

 private:
  boost::asio::awaitable<base::Error> doClose();
  base::Error closedError() const;

  uint64_t sid_;
  std::shared_ptr<base::Pipe> IoInc;
  std::shared_ptr<ResponseBody> IoOut;
  std::shared_ptr<base::ByteStream> transport;  // never set for streams of CreateTCPStream
  std::atomic<bool> alive_{true};
  bool canceled_ = false;  // connCtx: cancelled on close
  bool isTcp_;
  Cleanup cleanup_;
};

}  // namespace http2
