// echo-origin: a TCP echo server in a process of its own, for load tests that hold more sockets
// than one process may open.
//
//   echo-origin [--host 127.0.0.1] [--port N]
//
// Prints "echo-origin listening on HOST:PORT" once it listens. Sends back every byte that each
// connection sends and closes a connection once its peer has closed its side. On SIGUSR1 it ends
// every open connection itself (both directions shut down, then closed), as a server that hangs
// up would, and keeps listening. Runs until it is killed.
#include "base/spawn.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/socket_base.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <array>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <string_view>
#include <unordered_set>

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

constexpr char kUsage[] = "usage: echo-origin [--host 127.0.0.1] [--port N]\n";

[[noreturn]] void Usage(const char* problem) {
  std::fprintf(stderr, "echo-origin: %s\n%s", problem, kUsage);
  std::exit(2);
}

void Spawn(asio::io_context& io, asio::awaitable<void> task) {
  base::Spawn(io.get_executor(), std::move(task), [](std::exception_ptr e) {
    std::fprintf(stderr, "echo-origin: task failed: %s\n", base::TaskExceptionText(e).c_str());
  });
}

// The connections being served, so that SIGUSR1 can end them.
using Connections = std::unordered_set<tcp::socket*>;

asio::awaitable<void> Echo(Connections& conns, tcp::socket s) {
  conns.insert(&s);
  // Small: a load test holds thousands of these at once, each echoing a few bytes.
  std::array<char, 2048> buf;
  for (;;) {
    auto [rec, n] = co_await s.async_read_some(asio::buffer(buf), kTuple);
    if (n > 0) {
      auto [wec, written] = co_await asio::async_write(s, asio::buffer(buf.data(), n), kTuple);
      if (wec) break;
    }
    if (rec) break;
  }
  conns.erase(&s);
  boost::system::error_code ignored;
  s.close(ignored);
}

// Shutting a socket down makes its pending read end, so each Echo task closes its own socket.
asio::awaitable<void> EndAllOnSignal(asio::signal_set& signals, Connections& conns) {
  for (;;) {
    auto [ec, signal] = co_await signals.async_wait(kTuple);
    if (ec) co_return;
    for (tcp::socket* s : conns) {
      boost::system::error_code ignored;
      s->shutdown(tcp::socket::shutdown_both, ignored);
    }
  }
}

asio::awaitable<void> AcceptLoop(asio::io_context& io, tcp::acceptor& acceptor,
                                 Connections& conns) {
  asio::steady_timer pause(io);
  for (;;) {
    auto [ec, s] = co_await acceptor.async_accept(kTuple);
    if (ec) {
      // Out of descriptors most likely: say so once per pause and let connections end.
      std::fprintf(stderr, "echo-origin: accept: %s\n", ec.message().c_str());
      pause.expires_after(std::chrono::milliseconds(50));
      co_await pause.async_wait(kTuple);
      continue;
    }
    boost::system::error_code ignored;
    s.set_option(tcp::no_delay(true), ignored);
    Spawn(io, Echo(conns, std::move(s)));
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::string host = "127.0.0.1";
  unsigned long port = 0;
  for (int i = 1; i < argc; ++i) {
    const std::string_view flag = argv[i];
    if (flag == "-h" || flag == "--help") {
      std::fputs(kUsage, stdout);
      return 0;
    }
    if (i + 1 >= argc) Usage("missing value");
    const std::string value = argv[++i];
    if (flag == "--host") {
      host = value;
    } else if (flag == "--port") {
      char* end = nullptr;
      port = std::strtoul(value.c_str(), &end, 10);
      if (value.empty() || *end != '\0' || port > 65535) Usage("bad port");
    } else {
      Usage("unknown option");
    }
  }
  std::signal(SIGPIPE, SIG_IGN);

  asio::io_context io(1);
  boost::system::error_code ec;
  const auto address = asio::ip::make_address(host, ec);
  if (ec) Usage("bad host");
  const tcp::endpoint ep(address, static_cast<unsigned short>(port));
  tcp::acceptor acceptor(io);
  acceptor.open(ep.protocol(), ec);
  if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor.bind(ep, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    std::fprintf(stderr, "echo-origin: listen on %s:%lu: %s\n", host.c_str(), port,
                 ec.message().c_str());
    return 1;
  }
  Connections conns;
  asio::signal_set signals(io, SIGUSR1);
  Spawn(io, EndAllOnSignal(signals, conns));
  std::printf("echo-origin listening on %s:%u\n", host.c_str(), acceptor.local_endpoint().port());
  std::fflush(stdout);
  Spawn(io, AcceptLoop(io, acceptor, conns));
  io.run();
  return 0;
}
