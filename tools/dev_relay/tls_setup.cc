#include "dev_relay/tls_setup.h"

#include <openssl/ssl.h>

#include <string_view>

namespace devrelay {
namespace {

namespace ssl = boost::asio::ssl;

// TLS 1.3 suites in the relay's order of preference.
constexpr char kCipherSuites[] =
    "TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256";

// Where a connection's HelloInfo hangs on its SSL object (app data belongs to Asio).
int HelloIndex() {
  static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

// ALPN selection: records the offered list and picks "h2" when it is there.
int SelectAlpn(SSL* ssl, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
               unsigned int inlen, void* /*arg*/) {
  auto* info = static_cast<HelloInfo*>(SSL_get_ex_data(ssl, HelloIndex()));
  const unsigned char* chosen = nullptr;
  for (unsigned int i = 0; i < inlen;) {
    unsigned int len = in[i];
    if (len == 0 || i + 1 + len > inlen) break;  // malformed list: stop reading it
    std::string_view proto(reinterpret_cast<const char*>(in + i + 1), len);
    if (info != nullptr) info->alpnOffered.emplace_back(proto);
    if (proto == "h2" && chosen == nullptr) chosen = in + i;
    i += 1 + len;
  }
  if (chosen == nullptr) return SSL_TLSEXT_ERR_NOACK;
  *out = chosen + 1;
  *outlen = chosen[0];
  if (info != nullptr) info->alpnSelected = "h2";
  return SSL_TLSEXT_ERR_OK;
}

}  // namespace

ServerContext MakeServerContext(const RelayOptions& opts) {
  ServerContext out;
  out.ctx = std::make_unique<ssl::context>(ssl::context::tls_server);
  ssl::context& ctx = *out.ctx;
  ctx.set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                  ssl::context::no_sslv3);
  boost::system::error_code ec;
  if (!opts.certPem.empty()) {
    ctx.use_certificate_chain(boost::asio::buffer(opts.certPem), ec);
  } else {
    ctx.use_certificate_chain_file(opts.certFile, ec);
  }
  if (ec) {
    out.err = base::Error::FromCode(ec, "loading relay certificate: " + ec.message());
    return out;
  }
  if (!opts.keyPem.empty()) {
    ctx.use_private_key(boost::asio::buffer(opts.keyPem), ssl::context::pem, ec);
  } else {
    ctx.use_private_key_file(opts.keyFile, ssl::context::pem, ec);
  }
  if (ec) {
    out.err = base::Error::FromCode(ec, "loading relay key: " + ec.message());
    return out;
  }
  // The relay picks the cipher, AES-128-GCM first, whatever order a client offers. TLS
  // libraries order their defaults differently (OpenSSL's client puts AES-256 first,
  // nghttpx AES-128), and proxies measured against this relay should encrypt alike.
  SSL_CTX_set_ciphersuites(ctx.native_handle(), kCipherSuites);
  SSL_CTX_set_options(ctx.native_handle(), SSL_OP_CIPHER_SERVER_PREFERENCE);
  SSL_CTX_set_alpn_select_cb(ctx.native_handle(), SelectAlpn, nullptr);
  return out;
}

void AttachHelloInfo(SSL* ssl, HelloInfo* info) { SSL_set_ex_data(ssl, HelloIndex(), info); }

std::string ServerName(SSL* ssl) {
  const char* name = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
  return name != nullptr ? name : "";
}

}  // namespace devrelay
