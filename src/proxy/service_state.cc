#include "proxy/service_state.h"

#include "base/service_notify.h"
#include "proxy/access_log.h"

#include <signal.h>
#include <unistd.h>

namespace proxy {

void notifyServiceManager(std::string_view state, const base::Logger& logger) {
  if (base::Error err = base::NotifyServiceManager(state)) {
    logger.Warn("Couldn't notify the service manager", {base::Err("err", err)});
  }
}

std::unique_ptr<boost::asio::signal_set> stopOnSignals(boost::asio::io_context& io,
                                                       base::Logger logger) {
  auto signals = std::make_unique<boost::asio::signal_set>(io, SIGTERM, SIGINT);
  signals->async_wait([logger](const boost::system::error_code& ec, int signo) {
    if (ec) return;  // the set was destroyed
    notifyServiceManager("STOPPING=1", logger);
    logger.Info("Shutting down", {base::Str("signal", signo == SIGINT ? "SIGINT" : "SIGTERM")});
    // The log sink writes each record straight to its descriptor; the access log's lines that
    // still wait are written out here.
    CloseAccessLog();
    ::_exit(0);
  });
  return signals;
}

}  // namespace proxy
