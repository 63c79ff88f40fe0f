// Listening sockets passed by a service manager (systemd socket activation): LISTEN_PID,
// LISTEN_FDS and LISTEN_FDNAMES, the sockets from descriptor 3 on.
#pragma once

#include "base/error.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <memory>
#include <string>
#include <utility>

namespace proxy {

// The sockets passed for the proxy port and the status port; -1 where none was passed.
struct PassedSockets {
  int proxy = -1;
  int status = -1;
};

// Takes the sockets passed to this process: none unless LISTEN_PID is this process's pid and
// LISTEN_FDS is at least 1. Each socket is named by LISTEN_FDNAMES ("proxy" or "status"); a
// single socket with another name, or none, is the proxy port. The LISTEN_* variables are
// removed from the environment in every case. Each passed socket must be a listening TCP
// socket on a loopback address: otherwise, as for an unknown name or a name given twice, the
// error says which socket and why ("socket 3 (proxy): 0.0.0.0:8080 is not a loopback
// address"), and the caller must not go on.
std::pair<PassedSockets, base::Error> takePassedSockets();

// An acceptor over the passed listening socket |fd|, which it then owns.
std::unique_ptr<boost::asio::ip::tcp::acceptor> adoptListeningSocket(
    const boost::asio::any_io_executor& ex, int fd);

}  // namespace proxy
