// A loopback TCP origin server for end-to-end tests, on its own thread: it records every byte
// each connection sends, and answers by its mode.
//
//   testsupport::OriginServer origin(testsupport::OriginServer::Mode::kHttp);
//   ... a client reaches 127.0.0.1:origin.port() through the proxy ...
//   ASSERT_TRUE(origin.WaitForReceived(0, "GET / HTTP/1.1\r\n", 5s));
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace testsupport {

class OriginServer {
 public:
  enum class Mode {
    kEcho,  // sends back what it reads; closes when the peer has closed
    // Answers one HTTP/1.1 request, once its head and body (declared length or chunked) are
    // in, with |httpResponse|; then closes if |closeAfterResponse|, else keeps recording.
    kHttp,
    kRecord,  // reads and records, sends nothing; closes when the peer has closed
  };

  // Listens on |host| (an IP address), port chosen free.
  explicit OriginServer(Mode mode, const std::string& host = "127.0.0.1");
  ~OriginServer();  // stops, closes every connection and joins the thread
  OriginServer(const OriginServer&) = delete;
  OriginServer& operator=(const OriginServer&) = delete;

  uint16_t port() const { return port_; }
  // "127.0.0.1:<port>", or "[::1]:<port>" for an IPv6 host.
  std::string address() const;

  // Settings for kHttp; set before clients connect.
  std::string httpResponse = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello";
  bool closeAfterResponse = true;
  // Keep a connection open, sending nothing more, when its peer has ended its side (a server
  // that never passes the end on); set before clients connect.
  bool holdAfterPeerEnd = false;

  // What connection |index| (in order of acceptance) has sent so far.
  std::string Received(size_t index) const;
  size_t Connections() const;
  // Whether connection |index| has seen the end of its input.
  bool Ended(size_t index) const;

  // Waits until connection |index| has sent at least |n| bytes / bytes equal to |want| in
  // their beginning / until its input ended. False on timeout.
  bool WaitForBytes(size_t index, size_t n, std::chrono::milliseconds timeout) const;
  bool WaitForReceived(size_t index, const std::string& want,
                       std::chrono::milliseconds timeout) const;
  bool WaitForEnd(size_t index, std::chrono::milliseconds timeout) const;

 private:
  struct ConnRecord {
    std::string bytes;
    bool ended = false;
  };
  bool waitUntil(std::chrono::milliseconds timeout, const std::function<bool()>& done) const;
  void accept();
  void serve(std::shared_ptr<boost::asio::ip::tcp::socket> s, size_t index);

  Mode mode_;
  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_;
  uint16_t port_ = 0;
  std::string host_;
  std::thread thread_;

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<ConnRecord> conns_;
  std::vector<std::weak_ptr<boost::asio::ip::tcp::socket>> sockets_;
  std::vector<std::shared_ptr<boost::asio::ip::tcp::socket>> held_;  // holdAfterPeerEnd
  // Set (on the server's thread) when the destructor has closed everything.
  bool stopping_ = false;
};

// Whether |bytes| holds one complete HTTP/1.1 request: a head, then its declared-length body or
// its chunked body up to the end of its trailers.
bool HasCompleteRequest(const std::string& bytes);

}  // namespace testsupport
