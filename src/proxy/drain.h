// The proxy's stop. The first SIGTERM begins a drain: nothing new is accepted, the service
// manager hears "STOPPING=1", the INFO record "Shutting down" is written, and open tunnels run
// on until they end by themselves or the drain time has passed; then what is left is cut. A
// second SIGTERM, or SIGINT at any time, cuts at once. Either way one INFO record "Drain
// finished" tells how many tunnels ended during the drain ("ended") and how many were cut
// ("cut"), and the process exits with status 0.
#pragma once

#include "base/log.h"
#include "proxy/tunnel_registry.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace proxy {

class Drain {
 public:
  // Drains |registry| for at most |drainTime| (zero: cuts at once).
  Drain(boost::asio::io_context& io, TunnelRegistry& registry, std::chrono::milliseconds drainTime,
        base::Logger logger);

  // |stop| runs when the drain begins (at once when it has begun already): it closes a
  // listening socket, or tells the relay client that no new stream is wanted.
  void OnBegin(std::function<void()> stop);
  // |cut| runs after a cut, once the resets of every tunnel and connection had their time to
  // go out, right before the process exits: it closes the relay connections.
  void OnCut(std::function<void()> cut);
  // |exit| runs right before the process exits, however the drain ended (after the cut's
  // hooks).
  void OnExit(std::function<void()> exit);

  // The first call begins the drain, saying that |signal| ("SIGTERM") asked for it.
  void Begin(const std::string& signal);
  // Begins the drain if it has not begun, then cuts everything left at once.
  void CutNow(const std::string& signal);

  bool Begun() const { return begun_; }

 private:
  void Cut();
  void Finish();

  TunnelRegistry& registry_;
  std::chrono::milliseconds drainTime_;
  base::Logger logger_;
  std::vector<std::function<void()>> onBegin_;
  std::vector<std::function<void()>> onCut_;
  std::vector<std::function<void()>> onExit_;
  bool begun_ = false;
  bool cut_ = false;
  bool finished_ = false;
  boost::asio::steady_timer deadline_;
  boost::asio::steady_timer exit_;
};

}  // namespace proxy
