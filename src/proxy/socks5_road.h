// The SOCKS5 road into a tunnel: the exchange with the client (methods, credentials, one
// CONNECT request), the same admission and relay stream as the HTTP CONNECT road, and the
// reply once the relay has answered.
#pragma once

#include "base/buffered_reader.h"
#include "base/log.h"
#include "base/tcp_stream.h"
#include "proxy/handle_req.h"

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <string>

namespace proxy {

// Serves the SOCKS5 exchange of |client|, whose first bytes |reader| holds (the first of them
// the version 5). With frontend.auth empty the client must offer "no authentication";
// otherwise username/password, checked against frontend.auth split at its first colon. One request
// follows; only CONNECT is served. Its destination is admitted and the stream opened as on the HTTP
// CONNECT road, with the same records; the reply goes out once the relay has answered:
// succeeded for a 2xx, connection refused for a relay status above 299, connection not allowed
// for a refused destination, general failure when no stream could be opened.
//
// Gives the tunnel, with the groups "connect-first-transfer" and "connect-second-transfer" and
// the bytes the client sent behind its request queued before the client's own. Gives no
// stream once the client has been answered and closed. Nothing of the exchange has a deadline.
boost::asio::awaitable<OpenedTunnel> openSocks5Tunnel(std::shared_ptr<base::TcpStream> client,
                                                      std::unique_ptr<base::BufferedReader> reader,
                                                      base::Logger logger,
                                                      const Frontend& frontend);

}  // namespace proxy
