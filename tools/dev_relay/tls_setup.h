// The relay's TLS server context: certificate and key from PEM files or text, "h2" chosen
// when a client offers ALPN (a client that offers none still gets HTTP/2 by prior knowledge),
// the cipher suite chosen by the relay's order rather than the client's, and the offered ALPN
// list kept per connection for the record.
#pragma once

#include "base/error.h"
#include "dev_relay/relay_options.h"

#include <boost/asio/ssl/context.hpp>

#include <memory>
#include <string>
#include <vector>

namespace devrelay {

struct ServerContext {
  std::unique_ptr<boost::asio::ssl::context> ctx;
  base::Error err;
};

// Builds the server context from the certificate and key of |opts|.
ServerContext MakeServerContext(const RelayOptions& opts);

// What the ClientHello of one connection asked for. Attach it to the connection's SSL object
// before the handshake; the ALPN callback fills it during the handshake. The caller keeps it
// alive until the handshake ends.
struct HelloInfo {
  std::vector<std::string> alpnOffered;
  std::string alpnSelected;
};
void AttachHelloInfo(SSL* ssl, HelloInfo* info);

// The server name the client sent (SNI), or empty.
std::string ServerName(SSL* ssl);

}  // namespace devrelay
