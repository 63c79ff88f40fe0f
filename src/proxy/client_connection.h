// An accepted client connection that counts itself: among the accepted and open connections of
// the road its first request takes, from the moment that road is known until it is gone (and
// under the road "none" while it is not known, and for good when it ends before).
#pragma once

#include "base/tcp_stream.h"
#include "proxy/metrics.h"

namespace proxy {

class ClientConnection : public base::TcpStream {
 public:
  explicit ClientConnection(boost::asio::ip::tcp::socket socket) : TcpStream(std::move(socket)) {
    ++metrics().connectionsOpen[index(Road::kNone)];
  }
  ~ClientConnection() override {
    --metrics().connectionsOpen[index(road_)];
    if (road_ == Road::kNone) ++metrics().connectionsAccepted[index(Road::kNone)];
  }

  // The connection's first request takes |road|; later calls change nothing.
  void SetRoad(Road road) {
    if (road_ != Road::kNone || road == Road::kNone) return;
    --metrics().connectionsOpen[index(Road::kNone)];
    road_ = road;
    ++metrics().connectionsAccepted[index(road)];
    ++metrics().connectionsOpen[index(road)];
  }

 private:
  Road road_ = Road::kNone;
};

// Sets the road of |client| when it is a ClientConnection; nothing otherwise.
inline void setConnectionRoad(base::TcpStream& client, Road road) {
  if (auto* c = dynamic_cast<ClientConnection*>(&client)) c->SetRoad(road);
}

}  // namespace proxy
