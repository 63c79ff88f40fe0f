// The HTTP requests of one client connection, each in turn: read, authenticated and admitted
// alike. A CONNECT is answered and becomes a tunnel for the rest of the connection. Any other
// request is forwarded in origin form to its own destination, over one tunnel per destination
// (the origin's keep-alive connection), and its response relayed as the origin sent it, framed
// so that the proxy knows where it ends; the next request follows on the same connection unless
// either side asked for the close.
#pragma once

#include "base/buffered_reader.h"
#include "base/error.h"
#include "base/log.h"
#include "base/tcp_stream.h"
#include "proxy/handle_req.h"

#include <boost/asio/awaitable.hpp>

#include <memory>

namespace proxy {

// Serves the requests of |client| until the connection ends or becomes a tunnel. |reader| holds
// what was read of the connection so far, or |firstErr| tells how that first read failed.
// Records about a request carry "conn" and "req"; others go through |logger|. A request head
// has |frontend|'s requestHeadTime from its first byte.
boost::asio::awaitable<void> serveHttpRequests(std::shared_ptr<base::TcpStream> client,
                                               std::unique_ptr<base::BufferedReader> reader,
                                               base::Error firstErr, base::Logger logger,
                                               const Frontend& frontend);

}  // namespace proxy
