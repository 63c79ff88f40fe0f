// A keep-alive HTTP/1.1 origin for tests of the forwarding road, on its own thread: it reads the
// requests of each connection in turn, records them, and answers each with the raw bytes its
// responder gives before it reads the next one. What it records lets a test tell where each
// request landed and how it arrived.
//
//   testsupport::HttpOrigin origin([](const auto& seen) { return HttpOrigin::Ok("hi"); });
//   ... requests through the proxy to origin.address() ...
//   ASSERT_TRUE(origin.WaitRequests(2, 10s));
#pragma once

#include "base/http1_request.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace testsupport {

class HttpOrigin {
 public:
  // One request as the origin read it.
  struct Seen {
    size_t conn = 0;     // the connection, in order of acceptance
    std::string method;  // e.g. "GET"
    std::string target;  // the request target as sent, e.g. "/a?b=1"
    base::HeaderMap header;
    std::string host;  // the Host field
    std::string body;  // decoded
  };
  // How to answer one request.
  struct Answer {
    std::string bytes;    // the response, written as it is
    std::string interim;  // written once the head is in, before the body is read (a 100)
    bool early = false;   // answer once the head is in, without reading the body, then close
    bool close = false;   // close the connection after the answer
    bool echo = false;    // after the answer, echo whatever comes (an upgraded connection)
  };
  using Responder = std::function<Answer(const Seen&)>;

  // "HTTP/1.1 200 OK" with |body| and its Content-Length.
  static Answer Ok(const std::string& body);

  explicit HttpOrigin(Responder respond = [](const Seen&) { return Ok("ok"); });
  ~HttpOrigin();  // closes every connection and joins the thread
  HttpOrigin(const HttpOrigin&) = delete;
  HttpOrigin& operator=(const HttpOrigin&) = delete;

  uint16_t port() const { return port_; }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

  // A connection that waits this long for its next request is closed (0: never). Set before
  // clients connect.
  std::chrono::milliseconds idleClose{0};

  std::vector<Seen> Requests() const;
  size_t Connections() const;
  // Waits until |n| requests have been read; false on timeout.
  bool WaitRequests(size_t n, std::chrono::milliseconds timeout) const;

 private:
  void Accept();

  Responder respond_;
  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_;
  uint16_t port_ = 0;
  std::thread thread_;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<Seen> seen_;
  size_t connections_ = 0;
  std::vector<std::weak_ptr<boost::asio::ip::tcp::socket>> sockets_;
};

}  // namespace testsupport
