#include "support/tls_test_server.h"

#include <openssl/ssl.h>
#include <openssl/tls1.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

namespace testsupport {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

constexpr auto kUseTuple = asio::as_tuple(asio::use_awaitable);

uint16_t ReadU16(const unsigned char* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }

// server_name: list length, then entries of type (0 = host name), length, name.
void ParseSni(const unsigned char* p, size_t len, HandshakeRecord& rec) {
  if (len < 2) return;
  size_t listLen = ReadU16(p);
  p += 2;
  len -= 2;
  if (listLen > len) return;
  while (listLen >= 3) {
    unsigned type = p[0];
    size_t n = ReadU16(p + 1);
    if (3 + n > listLen) return;
    if (type == 0) {
      rec.sni.assign(reinterpret_cast<const char*>(p + 3), n);
      return;
    }
    p += 3 + n;
    listLen -= 3 + n;
  }
}

// ALPN: list length, then entries of length (one byte) and protocol name.
void ParseAlpn(const unsigned char* p, size_t len, HandshakeRecord& rec) {
  if (len < 2) return;
  size_t listLen = ReadU16(p);
  p += 2;
  len -= 2;
  if (listLen > len) return;
  while (listLen >= 1) {
    size_t n = p[0];
    if (1 + n > listLen) return;
    rec.alpn.emplace_back(reinterpret_cast<const char*>(p + 1), n);
    p += 1 + n;
    listLen -= 1 + n;
  }
}

// Our own ex_data slot for the handshake record: Asio's SSL engine owns the app data slot
// (its verify callback) and deletes whatever it finds there when a stream is destroyed.
int RecordIndex() {
  static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

// Notes what the ClientHello offers in the record attached to the connection.
int OnClientHello(SSL* ssl, int*, void*) {
  auto* rec = static_cast<HandshakeRecord*>(SSL_get_ex_data(ssl, RecordIndex()));
  if (rec == nullptr) return SSL_CLIENT_HELLO_SUCCESS;
  rec->helloSeen = true;
  const unsigned char* p = nullptr;
  size_t len = 0;
  if (SSL_client_hello_get0_ext(ssl, TLSEXT_TYPE_server_name, &p, &len) == 1) {
    rec->sniPresent = true;
    ParseSni(p, len, *rec);
  }
  if (SSL_client_hello_get0_ext(ssl, TLSEXT_TYPE_application_layer_protocol_negotiation, &p,
                                &len) == 1) {
    rec->alpnOffered = true;
    ParseAlpn(p, len, *rec);
  }
  if (SSL_client_hello_get0_ext(ssl, TLSEXT_TYPE_psk, &p, &len) == 1) rec->pskOffered = true;
  if (SSL_client_hello_get0_ext(ssl, TLSEXT_TYPE_session_ticket, &p, &len) == 1 && len > 0) {
    rec->ticketOffered = true;
  }
  return SSL_CLIENT_HELLO_SUCCESS;
}

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "TlsTestServer: %s\n", what.c_str());
  std::abort();
}

}  // namespace

struct TlsTestServer::Impl {
  explicit Impl(TlsServerOptions o) : opts(std::move(o)) {}

  asio::awaitable<void> Accept() {
    for (;;) {
      auto [ec, sock] = co_await acceptor.async_accept(kUseTuple);
      if (ec) co_return;
      {
        std::lock_guard<std::mutex> lock(mu);
        ++accepted;
      }
      asio::co_spawn(ioc, Serve(std::move(sock)), asio::detached);
    }
  }

  asio::awaitable<void> Serve(tcp::socket sock) {
    char buf[4096];
    if (!opts.answerTls) {
      for (;;) {
        auto [ec, n] = co_await sock.async_read_some(asio::buffer(buf), kUseTuple);
        if (ec) co_return;
      }
    }
    asio::ssl::stream<tcp::socket> stream(std::move(sock), ctx);
    HandshakeRecord rec;
    SSL_set_ex_data(stream.native_handle(), RecordIndex(), &rec);
    auto [ec] = co_await stream.async_handshake(asio::ssl::stream_base::server, kUseTuple);
    SSL_set_ex_data(stream.native_handle(), RecordIndex(), nullptr);
    if (ec) {
      rec.error = ec.message();
    } else {
      rec.completed = true;
      rec.resumed = SSL_session_reused(stream.native_handle()) == 1;
    }
    {
      std::lock_guard<std::mutex> lock(mu);
      records.push_back(rec);
    }
    cv.notify_all();
    if (ec) co_return;
    for (;;) {
      auto [rerr, n] = co_await stream.async_read_some(asio::buffer(buf), kUseTuple);
      if (rerr) co_return;
    }
  }

  TlsServerOptions opts;
  asio::ssl::context ctx{asio::ssl::context::tls_server};
  // Declared after ctx: connections still open at the end go with the io_context, before
  // the context they use.
  asio::io_context ioc;
  tcp::acceptor acceptor{ioc};
  uint16_t port = 0;
  std::thread thread;

  mutable std::mutex mu;
  mutable std::condition_variable cv;
  int accepted = 0;
  std::vector<HandshakeRecord> records;
};

TlsTestServer::TlsTestServer(TlsServerOptions opts)
    : impl_(std::make_unique<Impl>(std::move(opts))) {
  Impl& s = *impl_;
  if (s.opts.answerTls) {
    boost::system::error_code ec;
    s.ctx.use_certificate_chain(asio::buffer(s.opts.chainPem), ec);
    if (ec) Die("certificate chain: " + ec.message());
    s.ctx.use_private_key(asio::buffer(s.opts.keyPem), asio::ssl::context::pem, ec);
    if (ec) Die("private key: " + ec.message());
    SSL_CTX_set_client_hello_cb(s.ctx.native_handle(), OnClientHello, nullptr);
  }
  tcp::endpoint ep(asio::ip::make_address(s.opts.bindAddress), 0);
  s.acceptor.open(ep.protocol());
  s.acceptor.set_option(tcp::acceptor::reuse_address(true));
  s.acceptor.bind(ep);
  s.acceptor.listen();
  s.port = s.acceptor.local_endpoint().port();
  asio::co_spawn(s.ioc, s.Accept(), asio::detached);
  s.thread = std::thread([&s] { s.ioc.run(); });
}

TlsTestServer::~TlsTestServer() {
  impl_->ioc.stop();
  impl_->thread.join();
}

uint16_t TlsTestServer::port() const { return impl_->port; }

std::string TlsTestServer::addr() const {
  const std::string& host = impl_->opts.bindAddress;
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + std::to_string(port());
  return host + ":" + std::to_string(port());
}

int TlsTestServer::accepted() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->accepted;
}

std::vector<HandshakeRecord> TlsTestServer::records() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->records;
}

bool TlsTestServer::WaitRecords(size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(impl_->mu);
  return impl_->cv.wait_for(lock, timeout, [&] { return impl_->records.size() >= n; });
}

}  // namespace testsupport
