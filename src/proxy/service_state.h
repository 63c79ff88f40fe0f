// The proxy as a service: it tells the service manager that it is ready once it serves, and
// SIGTERM or SIGINT stop it, with a word to the service manager and one log record.
#pragma once

#include "base/log.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>

#include <memory>
#include <string_view>

namespace proxy {

// Sends |state| ("READY=1", "STOPPING=1") to the service manager named by NOTIFY_SOCKET, if
// any. A failed send is logged as WARN "Couldn't notify the service manager" with "err" on
// |logger| and changes nothing else.
void notifyServiceManager(std::string_view state, const base::Logger& logger);

// From now on the first SIGTERM or SIGINT stops the process: "STOPPING=1" goes to the service
// manager, the INFO record "Shutting down" with "signal" (SIGTERM or SIGINT) is written on
// |logger|, and the process ends at once with status 0. Ending it closes the listening sockets
// (nothing more is accepted) and cuts every open tunnel and relay connection; nothing is waited
// for. The handler runs on |io|'s event loop; keep the returned set while the loop runs.
// Other signals keep their dispositions.
std::unique_ptr<boost::asio::signal_set> stopOnSignals(boost::asio::io_context& io,
                                                       base::Logger logger);

}  // namespace proxy
