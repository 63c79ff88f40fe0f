// The TLS front of the independent relay: terminates the TLS of every connection on its port and
// passes the plaintext on to a cleartext HTTP/2 server (nghttpx), byte for byte, both ways. The
// proxies dial without ALPN, which nghttpx's own TLS front takes for HTTP/1.1.
#include "bench.h"

#include <boost/asio/ssl.hpp>

#include <cstdio>
#include <memory>
#include <vector>

namespace bench {
namespace {

using asio::awaitable;
using asio::use_awaitable;
namespace ssl = asio::ssl;
constexpr auto kTuple = asio::as_tuple(use_awaitable);
constexpr size_t kChunk = 128 * 1024;
// The development relay's choice, so that the proxies encrypt alike against either relay.
constexpr char kCipherSuites[] =
    "TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256";

// Takes h2 when the client offers ALPN (nghttpx does and insists on it); a client that offers
// none (relay-proxy) gets none.
int SelectAlpn(SSL*, const unsigned char** out, unsigned char* outLen, const unsigned char* in,
               unsigned int inLen, void*) {
  static const unsigned char kH2[] = {2, 'h', '2'};
  unsigned char* chosen = nullptr;
  if (SSL_select_next_proto(&chosen, outLen, kH2, sizeof kH2, in, inLen) !=
      OPENSSL_NPN_NEGOTIATED) {
    return SSL_TLSEXT_ERR_NOACK;
  }
  *out = chosen;
  return SSL_TLSEXT_ERR_OK;
}

struct Link {
  Link(ssl::stream<tcp::socket> c, tcp::socket b) : client(std::move(c)), backend(std::move(b)) {}
  ssl::stream<tcp::socket> client;
  tcp::socket backend;
  void Close() {
    boost::system::error_code ignored;
    client.next_layer().close(ignored);
    backend.close(ignored);
  }
};

// Passes what |from| reads on to |to| until either fails; then closes both ends.
template <typename From, typename To>
awaitable<void> Pump(std::shared_ptr<Link> link, From& from, To& to) {
  std::vector<char> buf(kChunk);
  for (;;) {
    auto [ec, n] = co_await from.async_read_some(asio::buffer(buf), kTuple);
    if (ec) break;
    auto [wec, w] = co_await asio::async_write(to, asio::buffer(buf.data(), n), kTuple);
    if (wec) break;
  }
  link->Close();
}

awaitable<void> Serve(tcp::socket s, ssl::context& ctx, uint16_t targetPort) {
  auto ex = s.get_executor();
  s.set_option(tcp::no_delay(true));
  ssl::stream<tcp::socket> client(std::move(s), ctx);
  {
    Deadline deadline(client.next_layer(), std::chrono::seconds(10));
    auto [hec] = co_await client.async_handshake(ssl::stream_base::server, kTuple);
    if (hec) co_return;
  }
  tcp::socket backend(ex);
  auto [cec] = co_await backend.async_connect(
      tcp::endpoint(asio::ip::make_address("127.0.0.1"), targetPort), kTuple);
  if (cec) co_return;
  backend.set_option(tcp::no_delay(true));
  auto link = std::make_shared<Link>(std::move(client), std::move(backend));
  asio::co_spawn(ex, Pump(link, link->client, link->backend), asio::detached);
  asio::co_spawn(ex, Pump(link, link->backend, link->client), asio::detached);
}

}  // namespace

int RunTlsFront(uint16_t port, uint16_t targetPort, const std::string& certFile,
                const std::string& keyFile) {
  RaiseNofile();
  asio::io_context io(1);
  ssl::context ctx(ssl::context::tls_server);
  ctx.set_options(ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1);
  ctx.use_certificate_chain_file(certFile);
  ctx.use_private_key_file(keyFile, ssl::context::pem);
  SSL_CTX_set_ciphersuites(ctx.native_handle(), kCipherSuites);
  SSL_CTX_set_options(ctx.native_handle(), SSL_OP_CIPHER_SERVER_PREFERENCE);
  SSL_CTX_set_alpn_select_cb(ctx.native_handle(), SelectAlpn, nullptr);
  tcp::acceptor acc = Listen(io, "127.0.0.1", port, "tls front");
  auto ex = io.get_executor();
  asio::co_spawn(io,
                 AcceptForever(acc,
                               [ex, &ctx, targetPort](tcp::socket s) {
                                 asio::co_spawn(ex, Serve(std::move(s), ctx, targetPort),
                                                asio::detached);
                               }),
                 asio::detached);
  io.run();
  return 0;
}

}  // namespace bench
