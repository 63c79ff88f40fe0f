// The response body of one tunnel stream: a view of an H2Stream that keeps its connection
// alive. Closing it resets the stream; dropping it without Close resets it too, without
// waiting.
#pragma once

#include "http2/h2_client_conn.h"
#include "http2/h2_conn.h"
#include "http2/h2_stream.h"

#include <memory>

namespace http2 {

class H2ResponseBody : public ResponseBody {
 public:
  H2ResponseBody(std::shared_ptr<H2ClientConn> conn, std::shared_ptr<H2Stream> stream)
      : conn_(std::move(conn)), stream_(std::move(stream)) {}
  ~H2ResponseBody() override { conn_->AbandonBody(*stream_); }
  H2ResponseBody(const H2ResponseBody&) = delete;
  H2ResponseBody& operator=(const H2ResponseBody&) = delete;

  // Each operation keeps the connection and the stream alive while it waits, even if the body
  // is dropped meanwhile.
  boost::asio::awaitable<base::IoResult> Read(boost::asio::mutable_buffer buf) override {
    return H2ClientConn::ReadBody(conn_, stream_, buf);
  }
  bool ReadReady() override { return H2ClientConn::BodyReadable(*stream_); }
  std::optional<base::IoResult> ReadNow(boost::asio::mutable_buffer buf) override {
    return conn_->ReadBodyNow(*stream_, buf);
  }
  void AsyncWaitReadable(const boost::asio::any_io_executor& ex,
                         base::ReadableHandler done) override {
    H2ClientConn::WaitBodyReadable(conn_, stream_, ex, std::move(done));
  }
  boost::asio::awaitable<void> Close() override {
    auto conn = conn_;
    co_await conn->CloseBody(stream_);
  }

 private:
  std::shared_ptr<H2ClientConn> conn_;
  std::shared_ptr<H2Stream> stream_;
};

}  // namespace http2
