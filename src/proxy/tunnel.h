// A tunnel's two directions, run like the two halves of one TCP connection: a direction whose
// source ends closes the sending side of its destination (a FIN becomes END_STREAM and the
// other way round); a failed end resets the other end at once (a client's reset becomes
// RST_STREAM CONNECT_ERROR; a stream reset by the relay, or lost with its connection, resets the
// client connection); once both directions have ended, the stream and then the client
// connection are closed. How it ended (TunnelEnd) goes into its access-log line.
#pragma once

#include "base/log.h"
#include "base/stream.h"
#include "base/tcp_stream.h"
#include "http2/tunnel_stream.h"
#include "proxy/transfer.h"
#include "proxy/tunnel_end.h"
#include "proxy/tunnel_registry.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <string_view>

namespace proxy {

class Tunnel : public TransferEnds,
               public CuttableTunnel,
               public std::enable_shared_from_this<Tunnel> {
 public:
  enum Direction { kToRelay = 0, kToClient = 1 };

  // Starts both directions: |fromClient| (the client connection, or it with bytes read ahead)
  // to |stream| under the group |toRelayGroup|, and |stream| to |client| under |toClientGroup|.
  // The tunnel lives until both have ended and it has closed both ends; for that time it is
  // registered in |registry| when one is given. Once one direction has ended, the other may
  // stay silent for |halfClosedIdleLimit|; then both ends are reset. The groups must outlive it
  // (literals).
  static void Start(const boost::asio::any_io_executor& ex, std::shared_ptr<base::TcpStream> client,
                    std::shared_ptr<base::ByteStream> fromClient,
                    std::shared_ptr<http2::TunnelStream> stream, base::Logger logger,
                    std::string_view toRelayGroup, std::string_view toClientGroup,
                    std::chrono::milliseconds halfClosedIdleLimit, TunnelRegistry* registry);

  Tunnel(std::shared_ptr<base::TcpStream> client, std::shared_ptr<http2::TunnelStream> stream,
         std::chrono::milliseconds halfClosedIdleLimit);

  void TransferEnded(int direction, const base::Error& err, Side where) override;
  // The drain's cut at its deadline: Cut(TunnelEnd::kDrain).
  void Cut() override;

  // Ends the tunnel now with a reset both ways, for |why| (the half-closed guard, a drain's
  // deadline): the stream is reset (CANCEL) and so is the client connection. Its access-log
  // line tells |why|.
  void Cut(TunnelEnd why);

 private:
  // Starts, or keeps going, the wait of a half-closed tunnel for its other direction.
  void ArmGuard(int silentDirection);

  // Both directions have ended: the bytes are counted and the access-log line written.
  void Finished();

  std::shared_ptr<base::TcpStream> client_;
  std::shared_ptr<http2::TunnelStream> stream_;
  std::chrono::milliseconds halfClosedIdleLimit_;
  bool ended_[2] = {false, false};
  std::optional<TunnelEnd> end_;  // the first cause seen that was not a clean end
  std::unique_ptr<boost::asio::steady_timer> guard_;  // only once one direction has ended
  TunnelRegistry::Registration registration_;
};

}  // namespace proxy
