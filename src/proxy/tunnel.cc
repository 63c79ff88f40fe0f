#include "proxy/tunnel.h"

#include "proxy/access_log.h"
#include "proxy/metrics.h"
#include "proxy/tracked_stream.h"

#include <nghttp2/nghttp2.h>

namespace proxy {

Tunnel::Tunnel(std::shared_ptr<base::TcpStream> client, std::shared_ptr<http2::TunnelStream> stream,
               std::chrono::milliseconds halfClosedIdleLimit)
    : client_(std::move(client)),
      stream_(std::move(stream)),
      halfClosedIdleLimit_(halfClosedIdleLimit) {}

void Tunnel::Start(const boost::asio::any_io_executor& ex, std::shared_ptr<base::TcpStream> client,
                   std::shared_ptr<base::ByteStream> fromClient,
                   std::shared_ptr<http2::TunnelStream> stream, base::Logger logger,
                   std::string_view toRelayGroup, std::string_view toClientGroup,
                   std::chrono::milliseconds halfClosedIdleLimit, TunnelRegistry* registry) {
  auto tunnel = std::make_shared<Tunnel>(client, stream, halfClosedIdleLimit);
  if (registry != nullptr) tunnel->registration_ = registry->AddTunnel(*tunnel);
  // Bytes of the client that went ahead of the relay's answer count as this direction's.
  tunnel->moved[kToRelay] = static_cast<int64_t>(stream->TakenAhead());
  // Each derives its group's logger only for its closing record.
  startTransfer(ex, stream, std::move(fromClient), tunnel, kToRelay, logger, toRelayGroup);
  startTransfer(ex, std::move(client), std::move(stream), std::move(tunnel), kToClient,
                std::move(logger), toClientGroup);
}

void Tunnel::TransferEnded(int direction, const base::Error& err, Side where) {
  ended_[direction] = true;
  // The client connection failed (a reset, or it went away while we wrote): the stream stands
  // for that connection, so it is reset too.
  const bool clientFailed =
      err && (direction == kToRelay ? where == Side::kSource : where == Side::kDestination);
  if (clientFailed && !end_) end_ = TunnelEnd::kClientReset;
  if (clientFailed) stream_->Reset(NGHTTP2_CONNECT_ERROR);
  if (err && !end_ && stream_->Failed()) end_ = TunnelEnd::kRelayReset;
  if (ended_[kToRelay] && ended_[kToClient]) {
    if (guard_) guard_->cancel();
    Finished();
    stream_->Close();
    // A client whose stream was reset, or lost, must not take what it got for a whole stream.
    if (stream_->Failed()) {
      client_->Reset();
    } else {
      client_->Close();
    }
    registration_.Release();
    return;
  }
  if (err && stream_->Failed()) {
    // The relay's side is gone: the client learns of it now, not at its next write.
    client_->Reset();
    return;
  }
  ArmGuard(direction == kToRelay ? kToClient : kToRelay);
}

void Tunnel::Cut() { Cut(TunnelEnd::kDrain); }

void Tunnel::ArmGuard(int silentDirection) {
  if (!guard_)
    guard_ = std::make_unique<boost::asio::steady_timer>(client_->socket().get_executor());
  guard_->expires_after(halfClosedIdleLimit_);
  const int64_t mark = moved[static_cast<size_t>(silentDirection)];
  guard_->async_wait(
      [self = shared_from_this(), silentDirection, mark](const boost::system::error_code& ec) {
        if (ec || (self->ended_[kToRelay] && self->ended_[kToClient])) return;
        if (self->moved[static_cast<size_t>(silentDirection)] != mark) {
          self->ArmGuard(silentDirection);
          return;
        }
        // Nobody passed the end on: the tunnel is ended with a reset both ways.
        ++metrics().guardResets;
        self->Cut(TunnelEnd::kGuard);
      });
}

void Tunnel::Cut(TunnelEnd why) {
  if (!end_) end_ = why;
  stream_->Reset(NGHTTP2_CANCEL);
  client_->Reset();
}

void Tunnel::Finished() {
  metrics().bytesToDestinations += static_cast<uint64_t>(moved[kToRelay]);
  metrics().bytesToClients += static_cast<uint64_t>(moved[kToClient]);
  if (!AccessLogOn()) return;
  TrackedStream* t = tracked(stream_.get());
  if (t == nullptr) return;
  AccessEntry& e = t->entry();
  // A forwarded request becomes a tunnel only through a 101 (Switching Protocols).
  if (e.road == Road::kForward) e.answer = 101;
  e.up = moved[kToRelay];
  e.down = moved[kToClient];
  if (end_) {
    e.end = *end_;
  } else if (e.relayStatus > 299) {
    e.end = TunnelEnd::kRefused;
  } else {
    e.end = stream_->Failed() ? TunnelEnd::kRelayReset : TunnelEnd::kBoth;
  }
  WriteAccess(e);
}

}  // namespace proxy
