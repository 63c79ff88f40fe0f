// The origin of the load tool: source, sink, echo and a keep-alive HTTP/1.1 server on one port,
// each also behind an HTTP/1.1 CONNECT to the origin itself.
#include "bench.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace bench {
namespace {

using asio::awaitable;
using asio::use_awaitable;
constexpr auto kTuple = asio::as_tuple(use_awaitable);
constexpr size_t kChunk = 256 * 1024;

uint64_t ReadCount(const std::array<unsigned char, 8>& b) {
  uint64_t v = 0;
  for (unsigned char c : b) v = (v << 8) | c;
  return v;
}

awaitable<void> Source(tcp::socket& s, uint64_t count) {
  static const std::vector<char> data(kChunk, 'x');
  while (count > 0) {
    size_t n = count < kChunk ? static_cast<size_t>(count) : kChunk;
    auto [ec, w] = co_await asio::async_write(s, asio::buffer(data.data(), n), kTuple);
    if (ec) co_return;
    count -= w;
  }
}

awaitable<void> Sink(tcp::socket& s, uint64_t count) {
  std::vector<char> buf(kChunk);
  while (count > 0) {
    auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), kTuple);
    if (ec) co_return;
    count -= n < count ? n : count;
  }
  char k = 'K';
  co_await asio::async_write(s, asio::buffer(&k, 1), kTuple);
}

awaitable<void> Echo(tcp::socket& s) {
  char e = kEcho;
  auto [ec, w] = co_await asio::async_write(s, asio::buffer(&e, 1), kTuple);
  if (ec) co_return;
  // Idle tunnels park here; the buffer is taken only once bytes arrive.
  for (;;) {
    auto [wec] = co_await s.async_wait(tcp::socket::wait_read, kTuple);
    if (wec) co_return;
    std::array<char, 4096> buf;
    auto [rec, n] = co_await s.async_read_some(asio::buffer(buf), kTuple);
    if (rec) co_return;
    auto [wec2, w2] = co_await asio::async_write(s, asio::buffer(buf.data(), n), kTuple);
    if (wec2) co_return;
  }
}

// The one answer of the HTTP service.
const std::string& HttpResponse() {
  static const std::string response =
      "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n"
      "Content-Length: " +
      std::to_string(kHttpBodySize) + "\r\n\r\n" + std::string(kHttpBodySize, 'h');
  return response;
}

// A request head longer than this ends the connection.
constexpr size_t kMaxRequestHead = 64 * 1024;

// Answers every request head that comes on |s| (|first| is its first byte, already read), in
// order, until the client closes. Heads that arrive together are answered in one write.
awaitable<void> Http(tcp::socket& s, char first) {
  std::string in(1, first);
  std::string out;
  std::array<char, 4096> buf;
  for (;;) {
    size_t start = 0;
    for (size_t end; (end = in.find("\r\n\r\n", start)) != std::string::npos; start = end + 4) {
      out += HttpResponse();
    }
    in.erase(0, start);
    if (!out.empty()) {
      auto [wec, w] = co_await asio::async_write(s, asio::buffer(out), kTuple);
      if (wec) co_return;
      out.clear();
    }
    if (in.size() > kMaxRequestHead) co_return;
    auto [rec, n] = co_await s.async_read_some(asio::buffer(buf), kTuple);
    if (rec) co_return;
    in.append(buf.data(), n);
  }
}

// Bounds the wait for the client's kDone and its close, should a client never send them.
constexpr auto kDoneLimit = std::chrono::seconds(30);

// Reads from |s| until it fails (end of stream included) or |limit| passes; returns whether a
// kDone byte was read.
awaitable<bool> ReadUntilDone(tcp::socket& s, std::chrono::milliseconds limit) {
  Deadline deadline(s, limit);  // the origin closes the socket after this wait anyway
  char buf[64];
  for (;;) {
    auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), kTuple);
    if (ec) co_return false;
    if (std::find(buf, buf + n, kDone) != buf + n) co_return true;
  }
}

// Ends a job. The client sends kDone and closes; the origin closes once that close has come
// through, as a server whose client leaves first does.
awaitable<void> AwaitDone(tcp::socket& s) {
  // (Two statements: g++ 12 mishandles a co_await in the condition of an if that awaits.)
  const bool done = co_await ReadUntilDone(s, kDoneLimit);
  if (done) co_await ReadUntilDone(s, kDoneLimit);
}

// Reads the rest of an HTTP/1.1 CONNECT head (its first byte, kConnect, is read) and answers
// 200: the origin is then its own CONNECT backend, for a relay that passes CONNECT streams on to
// an HTTP/1.1 proxy. The head is read up to its end and no further (peeked first), so that
// bytes sent right behind it stay in the socket for the service they pick.
awaitable<bool> AcceptConnect(tcp::socket& s) {
  Deadline deadline(s, std::chrono::seconds(10));
  std::array<char, 4096> buf;
  for (;;) {
    auto [wec] = co_await s.async_wait(tcp::socket::wait_read, kTuple);
    if (wec) co_return false;
    boost::system::error_code ec;
    const size_t n = s.receive(asio::buffer(buf), tcp::socket::message_peek, ec);
    if (ec || n == 0) co_return false;
    const std::string_view seen(buf.data(), n);
    const size_t end = seen.find("\r\n\r\n");
    if (end == std::string_view::npos) {
      if (n == buf.size()) co_return false;  // no head is that long
      // The peer may send the head in pieces: give it a moment rather than spin on the peek.
      asio::steady_timer t(s.get_executor(), std::chrono::milliseconds(1));
      co_await t.async_wait(kTuple);
      continue;
    }
    auto [rec, r] = co_await asio::async_read(s, asio::buffer(buf.data(), end + 4), kTuple);
    if (rec) co_return false;
    static constexpr std::string_view kEstablished = "HTTP/1.1 200 Connection established\r\n\r\n";
    auto [aec, a] = co_await asio::async_write(s, asio::buffer(kEstablished), kTuple);
    co_return !aec;
  }
}

awaitable<void> Serve(tcp::socket s) {
  s.set_option(tcp::no_delay(true));
  char cmd = 0;
  auto [ec, n] = co_await asio::async_read(s, asio::buffer(&cmd, 1), kTuple);
  if (ec) co_return;
  if (cmd == kConnect) {
    if (!co_await AcceptConnect(s)) co_return;
    auto [ec2, n2] = co_await asio::async_read(s, asio::buffer(&cmd, 1), kTuple);
    if (ec2) co_return;
  }
  if (cmd == kEcho) {
    co_await Echo(s);
    co_return;
  }
  if (cmd == kHttpGet) {
    co_await Http(s, cmd);
    co_return;
  }
  if (cmd == kPing) {
    auto [wec, w] = co_await asio::async_write(s, asio::buffer(&cmd, 1), kTuple);
    if (!wec) co_await AwaitDone(s);
    co_return;
  }
  std::array<unsigned char, 8> countBytes{};
  auto [cec, cn] = co_await asio::async_read(s, asio::buffer(countBytes), kTuple);
  if (cec) co_return;
  uint64_t count = ReadCount(countBytes);
  if (cmd == kDownload) co_await Source(s, count);
  if (cmd == kUpload) co_await Sink(s, count);
  co_await AwaitDone(s);
}

}  // namespace

int RunOrigin(const std::string& host, uint16_t port) {
  RaiseNofile();
  asio::io_context io(1);
  tcp::acceptor acc = Listen(io, host, port, "origin");
  auto ex = io.get_executor();
  asio::co_spawn(
      io,
      AcceptForever(
          acc, [ex](tcp::socket s) { asio::co_spawn(ex, Serve(std::move(s)), asio::detached); }),
      asio::detached);
  io.run();
  return 0;
}

}  // namespace bench
