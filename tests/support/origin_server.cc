/*
 * Accepts TCP connections on a background thread, records what each one sends and replies as the
 * mode says, while tests wait on the records from their own threads. accept() gives each
 * connection an index and starts serve(), whose read handler appends to that connection's record
 * under mu_ and signals cv_; the Wait methods sleep on cv_ until the record satisfies them. The
 * sockets and stopping_ are used on the server thread, so the destructor posts its closing work
 * there before it joins.
 */
#include "support/origin_server.h"

#include "base/hostport.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <array>
#include <cctype>
#include <memory>

namespace testsupport {

namespace {

using boost::asio::ip::tcp;

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](char c) {
    return static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  });
  return s;
}

}  // namespace

bool HasCompleteRequest(const std::string& bytes) {
  const size_t headEnd = bytes.find("\r\n\r\n");
  if (headEnd == std::string::npos) return false;
  // The cut keeps the CRLF that ends the last header line, and the searches below begin with a
  // CRLF, so a name matches only at the start of a line: "X-Content-Length:" is not taken for the
  // length.
  const std::string head = lower(bytes.substr(0, headEnd + 2));
  const std::string body = bytes.substr(headEnd + 4);
  if (const size_t cl = head.find("\r\ncontent-length:"); cl != std::string::npos) {
    // 17 is the length of the CRLF plus "content-length:", and stoul skips the blank after it. A
    // declared length is tested before chunked coding, so it decides when a head has both.
    const size_t n = std::stoul(head.substr(cl + 17));
    return body.size() >= n;
  }
  if (head.find("\r\ntransfer-encoding: chunked") != std::string::npos) {
    // The last chunk "0" at a chunk boundary, then the trailers and an empty line.
    size_t pos = 0;
    for (;;) {
      const size_t eol = body.find("\r\n", pos);
      if (eol == std::string::npos) return false;
      const size_t size = std::stoul(body.substr(pos, eol - pos), nullptr, 16);
      if (size == 0)
        return body.find("\r\n\r\n", eol) != std::string::npos ||
               body.compare(eol, 4, "\r\n\r\n") == 0 || body.substr(eol) == "\r\n\r\n";
      // Steps over the size line's CRLF, the data and the data's CRLF. For a first chunk "5" with
      // "hello", eol is 1 and pos becomes 1 + 2 + 5 + 2 = 10, where the next size line starts.
      pos = eol + 2 + size + 2;
      if (pos > body.size()) return false;
    }
  }
  return true;
}

OriginServer::OriginServer(Mode mode, const std::string& host)
    : mode_(mode),
      acceptor_(io_, tcp::endpoint(boost::asio::ip::make_address(host), 0)),
      host_(host) {
  port_ = acceptor_.local_endpoint().port();
  // The first accept is queued before the thread starts, since run() returns at once when it has
  // no work.
  accept();
  thread_ = std::thread([this] { io_.run(); });
}

OriginServer::~OriginServer() {
  boost::asio::post(io_, [this] {
    stopping_ = true;
    boost::system::error_code ec;
    acceptor_.close(ec);
    for (auto& weak : sockets_) {
      if (auto s = weak.lock()) s->close(ec);
    }
  });
  // With the acceptor and every socket closed, the pending operations end and run() returns.
  thread_.join();
}

std::string OriginServer::address() const {
  return base::JoinHostPort(host_, std::to_string(port_));
}

void OriginServer::accept() {
  acceptor_.async_accept([this](const boost::system::error_code& ec, tcp::socket s) {
    // An accept that completed just before the destructor closed the acceptor may still be
    // delivered after it: that socket was never closed, so drop it here.
    if (ec || stopping_) return;
    auto sock = std::make_shared<tcp::socket>(std::move(s));
    size_t index;
    {
      std::lock_guard<std::mutex> lock(mu_);
      // conns_ and sockets_ grow together and are not shrunk, so an index stays valid for the
      // server's life.
      index = conns_.size();
      conns_.emplace_back();
      sockets_.push_back(sock);
    }
    serve(sock, index);
    accept();
  });
}

void OriginServer::serve(std::shared_ptr<tcp::socket> s, size_t index) {
  auto buf = std::make_shared<std::array<char, 65536>>();
  auto answered = std::make_shared<bool>(false);
  auto self = this;
  auto readMore = std::make_shared<std::function<void()>>();
  *readMore = [self, s, index, buf, answered, readMore]() {
    s->async_read_some(boost::asio::buffer(*buf), [self, s, index, buf, answered, readMore](
                                                      const boost::system::error_code& ec,
                                                      size_t n) {
      std::string all;
      {
        std::lock_guard<std::mutex> lock(self->mu_);
        // The record is looked up by index each time, because a new connection may make conns_
        // reallocate.
        self->conns_[index].bytes.append(buf->data(), n);
        if (ec) self->conns_[index].ended = true;
        all = self->conns_[index].bytes;
      }
      self->cv_.notify_all();
      if (ec) {
        if (ec == boost::asio::error::eof && self->holdAfterPeerEnd) {
          std::lock_guard<std::mutex> lock(self->mu_);
          self->held_.push_back(s);
        } else {
          boost::system::error_code ignored;
          s->close(ignored);
        }
        *readMore = nullptr;  // breaks the self-reference
        return;
      }
      if (self->mode_ == Mode::kEcho) {
        auto data = std::make_shared<std::string>(buf->data(), n);
        // The handler captures data to keep the bytes alive until the write ends; the next read
        // starts only then, so echoes keep their order.
        boost::asio::async_write(*s, boost::asio::buffer(*data),
                                 [readMore, data](const boost::system::error_code& wec, size_t) {
                                   if (!wec && *readMore) (*readMore)();
                                 });
        return;
      }
      // Tests the whole record, not just this read, since a request may arrive in pieces. Once
      // answered, later input is only recorded.
      if (self->mode_ == Mode::kHttp && !*answered && HasCompleteRequest(all)) {
        *answered = true;
        auto data = std::make_shared<std::string>(self->httpResponse);
        const bool close = self->closeAfterResponse;
        boost::asio::async_write(
            *s, boost::asio::buffer(*data),
            [s, readMore, data, close](const boost::system::error_code& wec, size_t) {
              if (close || wec) {
                boost::system::error_code ignored;
                // Ends only the sending side: the client sees the end of the response, while
                // reading goes on until the client ends its own side.
                s->shutdown(tcp::socket::shutdown_send, ignored);
              }
              if (*readMore) (*readMore)();
            });
        return;
      }
      (*readMore)();
    });
  };
  (*readMore)();
}

std::string OriginServer::Received(size_t index) const {
  std::lock_guard<std::mutex> lock(mu_);
  return index < conns_.size() ? conns_[index].bytes : std::string();
}

size_t OriginServer::Connections() const {
  std::lock_guard<std::mutex> lock(mu_);
  return conns_.size();
}

bool OriginServer::Ended(size_t index) const {
  std::lock_guard<std::mutex> lock(mu_);
  return index < conns_.size() && conns_[index].ended;
}

bool OriginServer::waitUntil(std::chrono::milliseconds timeout,
                             const std::function<bool()>& done) const {
  std::unique_lock<std::mutex> lock(mu_);
  // done runs with mu_ held, so it reads conns_ directly; calling Received() or Ended() from it
  // would lock mu_ twice.
  return cv_.wait_for(lock, timeout, done);
}

bool OriginServer::WaitForBytes(size_t index, size_t n, std::chrono::milliseconds timeout) const {
  return waitUntil(timeout,
                   [&] { return index < conns_.size() && conns_[index].bytes.size() >= n; });
}

bool OriginServer::WaitForReceived(size_t index, const std::string& want,
                                   std::chrono::milliseconds timeout) const {
  return waitUntil(timeout, [&] {
    return index < conns_.size() && conns_[index].bytes.size() >= want.size() &&
           conns_[index].bytes.compare(0, want.size(), want) == 0;
  });
}

bool OriginServer::WaitForEnd(size_t index, std::chrono::milliseconds timeout) const {
  return waitUntil(timeout, [&] { return index < conns_.size() && conns_[index].ended; });
}

}  // namespace testsupport
