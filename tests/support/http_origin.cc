/*
 * Serves HTTP/1.1 on a loopback port, with one thread running a coroutine for each accepted
 * connection. A coroutine reads a request head, asks the responder for an answer, reads the body,
 * records the request and only then writes the answer. Records and the connection count are shared
 * with the test's threads under a mutex, while the socket list is touched on the io thread alone.
 * The responder runs on that thread too, so one that blocks stalls all connections.
 */
#include "support/http_origin.h"

#include "base/buffered_reader.h"
#include "base/http1_body.h"
#include "base/tcp_stream.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace testsupport {

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

// Reads the whole body of |req|; false when it does not come whole.
asio::awaitable<bool> ReadBody(base::BufferedReader& reader, const base::Request& req,
                               std::string& out) {
  if (!req.HasBody()) co_return true;
  base::BodyReader body(reader, req);
  char buf[16384];
  for (;;) {
    base::IoResult r = co_await body.Read(asio::buffer(buf));
    // Appended before the error is looked at, so bytes that arrive together with an error are
    // kept.
    out.append(buf, r.n);
    if (r.err) co_return r.err.Is(base::ErrEOF());
  }
}

}  // namespace

HttpOrigin::Answer HttpOrigin::Ok(const std::string& body) {
  Answer a;
  a.bytes = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  return a;
}

HttpOrigin::HttpOrigin(Responder respond)
    : respond_(std::move(respond)),
      acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
  port_ = acceptor_.local_endpoint().port();
  // The accept must be pending before the thread starts, because run() returns at once when the
  // context has no work.
  Accept();
  thread_ = std::thread([this] { io_.run(); });
}

HttpOrigin::~HttpOrigin() {
  // Posted so that the sockets are closed on the thread that uses them; stop() then ends run()
  // even if operations are still pending, which lets join() return.
  asio::post(io_, [this] {
    boost::system::error_code ec;
    acceptor_.close(ec);
    for (auto& w : sockets_) {
      if (auto s = w.lock()) s->close(ec);
    }
    io_.stop();
  });
  thread_.join();
}

void HttpOrigin::Accept() {
  acceptor_.async_accept([this](const boost::system::error_code& ec, tcp::socket s) {
    if (ec) return;
    size_t conn;
    {
      std::lock_guard<std::mutex> lock(mu_);
      conn = connections_++;
    }
    auto stream = std::make_shared<base::TcpStream>(std::move(s));
    // This pointer shares ownership with the stream but points at its socket. Stored as a
    // weak_ptr, it lets the destructor reach live connections without keeping finished ones open.
    sockets_.push_back(std::shared_ptr<tcp::socket>(stream, &stream->socket()));
    asio::co_spawn(
        io_,
        [this, stream, conn]() -> asio::awaitable<void> {
          base::BufferedReader reader(*stream);
          for (;;) {
            // Bytes already buffered belong to a next request, so the idle timer runs only when
            // there are none.
            if (idleClose.count() > 0 && reader.Buffered().empty()) {
              asio::steady_timer idle(io_, idleClose);
              idle.async_wait([stream](const boost::system::error_code& tec) {
                if (!tec) stream->Close();
              });
              base::Error err = co_await reader.Fill();
              idle.cancel();
              if (err) break;
            }
            auto [req, err] = co_await base::ReadRequest(reader);
            if (err) break;
            // The body is still empty when the responder sees the request; it is filled in
            // afterwards, and stays empty for an early answer.
            Seen seen{conn, req.method, req.requestURI, req.header, req.host, {}};
            Answer a = respond_(seen);
            if (!a.interim.empty()) co_await stream->Write(asio::buffer(a.interim));
            const bool whole = a.early || co_await ReadBody(reader, req, seen.body);
            {
              std::lock_guard<std::mutex> lock(mu_);
              // Recorded before the answer goes out, so a client that has its answer will find the
              // request in Requests(). A request with a broken body is recorded too, but gets no
              // answer.
              seen_.push_back(seen);
            }
            cv_.notify_all();
            if (!whole) break;
            auto [n, werr] = co_await stream->Write(asio::buffer(a.bytes));
            if (werr || a.close || a.early) break;
            if (a.echo) {
              char buf[16384];
              for (;;) {
                base::IoResult r = co_await reader.Read(asio::buffer(buf));
                if (r.err) break;
                auto [wn, e] = co_await stream->Write(asio::buffer(buf, r.n));
                if (e) break;
              }
              break;
            }
          }
          stream->Close();
        },
        asio::detached);
    Accept();
  });
}

std::vector<HttpOrigin::Seen> HttpOrigin::Requests() const {
  std::lock_guard<std::mutex> lock(mu_);
  return seen_;
}

size_t HttpOrigin::Connections() const {
  std::lock_guard<std::mutex> lock(mu_);
  return connections_;
}

bool HttpOrigin::WaitRequests(size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return seen_.size() >= n; });
}

}  // namespace testsupport
