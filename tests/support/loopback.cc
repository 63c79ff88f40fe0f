/*
 * Makes connected socket pairs and reads from them with a time limit while running the caller's
 * io_context. Both read functions share one loop that chains asynchronous reads until a byte
 * limit, an error or the deadline, so other work on the same context goes on meanwhile.
 */
#include "support/loopback.h"

#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <functional>

namespace testsupport {

std::pair<boost::asio::ip::tcp::socket, boost::asio::ip::tcp::socket> ConnectedPair(
    boost::asio::io_context& io) {
  using boost::asio::ip::tcp;
  boost::system::error_code ec;
  tcp::acceptor acceptor(io, tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
  tcp::socket client(io);
  // A blocking connect works before accept() on the same thread, because the kernel completes the
  // handshake through the listen backlog.
  client.connect(acceptor.local_endpoint(), ec);
  if (ec) {
    std::fprintf(stderr, "ConnectedPair: connect: %s\n", ec.message().c_str());
    std::abort();
  }
  tcp::socket server(io);
  acceptor.accept(server, ec);
  if (ec) {
    std::fprintf(stderr, "ConnectedPair: accept: %s\n", ec.message().c_str());
    std::abort();
  }
  return {std::move(server), std::move(client)};
}

void ResetClose(boost::asio::ip::tcp::socket& s) {
  boost::system::error_code ec;
  s.set_option(boost::asio::socket_base::linger(true, 0), ec);
  s.close(ec);
}

namespace {

std::string readSome(boost::asio::io_context& io, boost::asio::ip::tcp::socket& s, size_t limit,
                     std::chrono::milliseconds timeout, boost::system::error_code* err) {
  std::string out;
  boost::system::error_code last;
  bool finished = false;
  std::array<char, 16384> buf;
  std::function<void()> next = [&] {
    // Never asks for more than the limit leaves, so later bytes stay in the socket: for a limit of
    // 20000, a full first read of 16384 is followed by one of at most 3616. A limit of 0 finishes
    // without reading.
    const size_t want = std::min(buf.size(), limit - out.size());
    if (want == 0) {
      finished = true;
      return;
    }
    s.async_read_some(boost::asio::buffer(buf.data(), want),
                      [&](const boost::system::error_code& ec, size_t n) {
                        out.append(buf.data(), n);
                        if (ec) {
                          last = ec;
                          finished = true;
                          return;
                        }
                        next();
                      });
  };
  next();
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // A context that ran out of work earlier stays stopped, and would run nothing until restarted.
  io.restart();
  while (!finished && std::chrono::steady_clock::now() < deadline) {
    io.run_one_until(deadline);
    if (io.stopped()) io.restart();
  }
  if (!finished) {
    boost::system::error_code ignored;
    // The pending handler refers to locals of this function, so it is cancelled and run before
    // they go out of scope. Bytes read up to then are still returned, with timed_out as the error.
    s.cancel(ignored);
    io.restart();
    while (!finished && io.run_one_for(std::chrono::seconds(1)) > 0) {
    }
    last = boost::asio::error::timed_out;
  }
  if (err) *err = last;
  return out;
}

}  // namespace

std::string ReadAll(boost::asio::io_context& io, boost::asio::ip::tcp::socket& s,
                    std::chrono::milliseconds timeout, boost::system::error_code* err) {
  return readSome(io, s, SIZE_MAX, timeout, err);
}

std::string ReadN(boost::asio::io_context& io, boost::asio::ip::tcp::socket& s, size_t n,
                  std::chrono::milliseconds timeout) {
  return readSome(io, s, n, timeout, nullptr);
}

}  // namespace testsupport
