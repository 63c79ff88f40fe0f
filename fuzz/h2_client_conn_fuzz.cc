// Our HTTP/2 client connection fed arbitrary relay bytes: after a valid connection start
// (TLS, our preface and SETTINGS, the relay's SETTINGS) with two CONNECT streams open, the
// input is what the relay sends next. Then one more stream is opened and the relay goes away.
// Whatever the bytes, the connection must not crash, leak or hang: every stream task ends and
// the event loop runs out of work within a bounded time once the relay is gone.
//
// The relay side is a TLS server on the other end of a loopback TCP connection, on the same
// event loop; it reads and drops whatever the client sends.
#include "base/pipe.h"
#include "http2/h2_client_conn.h"
#include "support/tls_certs.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <openssl/ssl.h>
#include <pthread.h>
#include <signal.h>

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

namespace {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
using asio::ip::tcp;

// The relay's SETTINGS frame that starts its side: no parameters.
constexpr char kRelaySettings[] = {0, 0, 0, 4, 0, 0, 0, 0, 0};

// Bounds of one input: no step of a sound connection comes near them.
constexpr int kMaxPolls = 20000;
constexpr int kMaxBodyReads = 64;
constexpr auto kEndLimit = std::chrono::seconds(10);

[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "h2_client_conn_fuzz: %s\n", what);
  std::abort();
}

// What every input shares, made once.
// - The TLS contexts of both ends. The client resumes the first session it got, so that each
//   input costs a resumption rather than a full handshake with certificate checks.
// - The relay's listening socket. The relay closes first, so each input leaves a connection in
//   TIME_WAIT on the relay's port; one port for all of them keeps those from taking up the
//   local port range that the client's connects draw from.
struct Contexts {
  std::shared_ptr<ssl::context> client;
  ssl::context server{ssl::context::tls_server};
  SSL_SESSION* session = nullptr;  // kept for the process's life
  asio::io_context listenIo;
  tcp::acceptor acceptor{listenIo, {asio::ip::address_v4::loopback(), 0}};

  Contexts() : client(std::make_shared<ssl::context>(ssl::context::tls_client)) {
    client->set_verify_mode(ssl::verify_none);
    SSL_CTX_set_session_cache_mode(client->native_handle(), SSL_SESS_CACHE_CLIENT);
    SSL_CTX_sess_set_new_cb(client->native_handle(), &Contexts::OnNewSession);
    const testcerts::Cert cert = testcerts::MakeSelfSigned({"localhost", "127.0.0.1"});
    server.use_certificate_chain(asio::buffer(cert.certPem));
    server.use_private_key(asio::buffer(cert.keyPem), ssl::context::pem);
    SSL_CTX_set_num_tickets(server.native_handle(), 1);
  }

  static int OnNewSession(SSL*, SSL_SESSION* s);
};

Contexts& contexts() {
  static Contexts c;
  return c;
}

int Contexts::OnNewSession(SSL*, SSL_SESSION* s) {
  Contexts& c = contexts();
  if (c.session != nullptr) return 0;  // OpenSSL frees |s|
  c.session = s;                       // we keep the reference
  return 1;
}

// Holds back signals while it lives. libFuzzer's timer signal would otherwise cut a blocking
// connect or accept short with EINTR now and then; it is delivered once the guard ends.
class SignalsHeld {
 public:
  SignalsHeld() {
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &saved_);
  }
  ~SignalsHeld() { pthread_sigmask(SIG_SETMASK, &saved_, nullptr); }
  SignalsHeld(const SignalsHeld&) = delete;
  SignalsHeld& operator=(const SignalsHeld&) = delete;

 private:
  sigset_t saved_;
};

// Runs ready work until nothing is left to do without waiting: the bytes one side wrote have
// been read and handled by the other.
void RunUntilQuiet(asio::io_context& io) {
  int quiet = 0;
  for (int i = 0; i < kMaxPolls && quiet < 3; i++) {
    quiet = io.poll() == 0 ? quiet + 1 : 0;
    if (io.stopped()) io.restart();
  }
}

asio::awaitable<void> WriteRequestBytes(std::shared_ptr<base::Pipe> pipe) {
  std::string data = "ping";
  co_await pipe->Write(asio::buffer(data));
}

// One tunnel stream as the proxy uses it: open, read up to |maxReads| times from the response
// body, close.
asio::awaitable<void> StreamTask(std::shared_ptr<http2::H2ClientConn> conn, int maxReads,
                                 int& live) {
  auto pipe = std::make_shared<base::Pipe>();
  asio::co_spawn(co_await asio::this_coro::executor, WriteRequestBytes(pipe), asio::detached);
  http2::TunnelRequest req;
  req.authority = "example.com:443";
  req.headers = {{"proxy-authorization", "PrivacyToken token=secret"}};
  req.body = pipe;
  auto [resp, err] = co_await conn->RoundTrip(std::move(req));
  if (!err && resp.body) {
    std::array<char, 4096> buf;
    for (int i = 0; i < maxReads; i++) {
      auto r = co_await resp.body->Read(asio::buffer(buf));
      if (r.err) break;
    }
    co_await resp.body->Close();
  }
  pipe->CloseRead();
  live--;
}

asio::awaitable<void> Drain(http2::TlsStream& s) {
  std::array<char, 16384> buf;
  for (;;) {
    auto [ec, n] =
        co_await s.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Contexts& ctx = contexts();
  asio::io_context io;

  // A loopback TCP connection, as to a real relay.
  auto client = std::make_unique<http2::TlsStream>(io, *ctx.client);
  http2::TlsStream relay(io, ctx.server);
  {
    SignalsHeld held;
    boost::system::error_code ec;
    client->next_layer().connect(ctx.acceptor.local_endpoint(), ec);
    if (ec) Fail(("connect over loopback failed: " + ec.message()).c_str());
    ctx.acceptor.accept(relay.next_layer(), ec);
    if (ec) Fail(("accept over loopback failed: " + ec.message()).c_str());
    // As the relay dialer does; small TLS flights would otherwise wait for delayed ACKs.
    client->next_layer().set_option(tcp::no_delay(true), ec);
    relay.next_layer().set_option(tcp::no_delay(true), ec);
  }

  int handshakes = 0;
  auto handshake = [&](http2::TlsStream& s, ssl::stream_base::handshake_type t) {
    asio::co_spawn(
        io,
        [&s, t, &handshakes]() -> asio::awaitable<void> {
          auto [ec] = co_await s.async_handshake(t, asio::as_tuple(asio::use_awaitable));
          if (!ec) handshakes++;
        },
        asio::detached);
  };
  if (ctx.session != nullptr) SSL_set_session(client->native_handle(), ctx.session);
  handshake(*client, ssl::stream_base::client);
  handshake(relay, ssl::stream_base::server);
  io.run_for(kEndLimit);
  if (handshakes != 2) Fail("TLS handshake failed");
  io.restart();

  std::shared_ptr<http2::H2ClientConn> conn;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto [c, err] = co_await http2::H2ClientConn::New(
            http2::TlsConn{ctx.client, std::move(client)}, http2::TransportSettings{});
        if (!err) conn = c;
      },
      asio::detached);
  RunUntilQuiet(io);
  if (!conn) Fail("connection start failed");
  asio::co_spawn(io, Drain(relay), asio::detached);

  int live = 0;
  for (int i = 0; i < 2; i++) {
    live++;
    // Stream 3 reads its body, stream 5 is closed as soon as it is answered.
    asio::co_spawn(io, StreamTask(conn, i == 0 ? kMaxBodyReads : 0, live), asio::detached);
  }
  RunUntilQuiet(io);

  // The relay's SETTINGS, then the input.
  std::string bytes(kRelaySettings, sizeof kRelaySettings);
  bytes.append(reinterpret_cast<const char*>(data), size);
  asio::co_spawn(
      io,
      [&relay, bytes = std::move(bytes)]() -> asio::awaitable<void> {
        co_await asio::async_write(relay, asio::buffer(bytes), asio::as_tuple(asio::use_awaitable));
      },
      asio::detached);
  RunUntilQuiet(io);

  // A stream opened after whatever the input did to the connection.
  live++;
  asio::co_spawn(io, StreamTask(conn, kMaxBodyReads, live), asio::detached);
  RunUntilQuiet(io);

  // The relay goes away: every stream ends and the connection reports itself closed.
  boost::system::error_code ignored;
  relay.lowest_layer().close(ignored);
  const auto deadline = std::chrono::steady_clock::now() + kEndLimit;
  while (live != 0 && std::chrono::steady_clock::now() < deadline) {
    io.run_one_for(std::chrono::milliseconds(100));
    if (io.stopped()) io.restart();
  }
  if (live != 0) Fail("a stream task did not end after the relay went away");
  RunUntilQuiet(io);
  if (!conn->State().closed) Fail("the connection is not closed after the relay went away");

  // Then nothing of it is left to run.
  conn.reset();
  while (!io.stopped() && std::chrono::steady_clock::now() < deadline) {
    io.run_for(std::chrono::milliseconds(100));
  }
  if (!io.stopped()) Fail("the event loop kept work after the relay went away");
  return 0;
}
