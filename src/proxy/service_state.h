// The proxy as a service: what it tells the service manager, and what the signals do. SIGTERM
// begins the drain (a second one cuts at once), SIGINT cuts at once, SIGHUP reloads the files.
#pragma once

#include "base/log.h"
#include "proxy/drain.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <functional>
#include <string_view>

namespace proxy {

// Sends |state| ("READY=1", "STOPPING=1") to the service manager named by NOTIFY_SOCKET, if
// any. A failed send is logged as WARN "Couldn't notify the service manager" with "err" on
// |logger| and changes nothing else.
void notifyServiceManager(std::string_view state, const base::Logger& logger);

// Takes SIGTERM, SIGINT and SIGHUP on |io|'s event loop from construction on, until it is
// destroyed. The first SIGTERM begins |drain|; a further SIGTERM, or any SIGINT, cuts at once.
// SIGHUP calls the reload hook (set with SetReload; until then the signal is kept for it), at
// once for the first of a burst and then at most once every kReloadSpacing, so that a burst of
// signals costs a few reloads and none is lost: the last reload starts after the last signal.
class ServiceSignals {
 public:
  static constexpr std::chrono::milliseconds kReloadSpacing{100};

  ServiceSignals(boost::asio::io_context& io, Drain& drain);
  ServiceSignals(const ServiceSignals&) = delete;
  ServiceSignals& operator=(const ServiceSignals&) = delete;

  void SetReload(std::function<void()> reload);

 private:
  void WaitStop();
  void WaitHup();
  void Hup();

  Drain& drain_;
  boost::asio::signal_set stop_;
  boost::asio::signal_set hup_;
  boost::asio::steady_timer spacing_;
  std::function<void()> reload_;
  bool spacing_armed_ = false;
  bool pending_ = false;
};

}  // namespace proxy
