/*
 * Turns signals into calls on the drain and the reload hook, all on the event loop. Each wait
 * covers one signal, so its handler arms the next.
 */
#include "proxy/service_state.h"

#include "base/service_notify.h"

#include <signal.h>

namespace proxy {

void notifyServiceManager(std::string_view state, const base::Logger& logger) {
  if (base::Error err = base::NotifyServiceManager(state)) {
    logger.Warn("Couldn't notify the service manager", {base::Err("err", err)});
  }
}

ServiceSignals::ServiceSignals(boost::asio::io_context& io, Drain& drain)
    : drain_(drain), stop_(io, SIGTERM, SIGINT), hup_(io, SIGHUP), spacing_(io) {
  WaitStop();
  WaitHup();
}

void ServiceSignals::SetReload(std::function<void()> reload) {
  reload_ = std::move(reload);
  // A SIGHUP that came before the hook runs now. While the spacing timer is armed, its handler
  // takes care of it instead.
  if (pending_ && !spacing_armed_) {
    pending_ = false;
    Hup();
  }
}

void ServiceSignals::WaitStop() {
  stop_.async_wait([this](const boost::system::error_code& ec, int signo) {
    if (ec) return;  // the set was destroyed
    if (signo == SIGINT) {
      drain_.CutNow("SIGINT");
    } else if (drain_.Begun()) {
      drain_.CutNow("SIGTERM");
    } else {
      drain_.Begin("SIGTERM");
    }
    WaitStop();
  });
}

void ServiceSignals::WaitHup() {
  hup_.async_wait([this](const boost::system::error_code& ec, int) {
    if (ec) return;
    Hup();
    WaitHup();
  });
}

void ServiceSignals::Hup() {
  // Any number of signals collapse into one flag: after SIGHUPs at 0, 10 and 50 ms, a quick reload
  // runs at 0 and once more at about 100 ms.
  if (spacing_armed_ || !reload_) {
    pending_ = true;
    return;
  }
  reload_();
  spacing_armed_ = true;
  spacing_.expires_after(kReloadSpacing);
  spacing_.async_wait([this](const boost::system::error_code& ec) {
    if (ec) return;
    // Cleared before Hup(), which would otherwise only set the flag again.
    spacing_armed_ = false;
    if (pending_) {
      pending_ = false;
      Hup();
    }
  });
}

}  // namespace proxy
