// RelayConnection: one HTTP/2 connection to the relay over an established TLS connection. It
// drives an H2Session over the socket: a reader task feeds it what the relay sends, a writer
// task drains it in batches under the write timeout. It is what the pool holds; every task that
// uses it runs on one event loop.
#pragma once

#include "base/error.h"
#include "base/wake_slot.h"
#include "http2/h2_conn.h"
#include "http2/h2_session.h"
#include "http2/tls_conn.h"
#include "http2/tls_io.h"
#include "http2/transport.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace http2 {

class RelayConnection : public H2Conn,
                        private H2Session::Observer,
                        public std::enable_shared_from_this<RelayConnection> {
  struct Passkey {};

 public:
  // Writes the connection start (preface, SETTINGS, WINDOW_UPDATE) over |tls| in one write and
  // starts the reader and writer tasks; does not wait for the relay's SETTINGS. If that write
  // fails, the TLS connection is closed and the error returned.
  static boost::asio::awaitable<std::pair<std::shared_ptr<RelayConnection>, base::Error>> New(
      TlsConn tls, const TransportSettings& settings);

  RelayConnection(Passkey, TlsConn tls, const TransportSettings& settings);
  ~RelayConnection() override;
  RelayConnection(const RelayConnection&) = delete;
  RelayConnection& operator=(const RelayConnection&) = delete;

  ConnState State() const override;
  boost::asio::ip::address LocalAddress() const override { return localAddr_; }
  bool ReserveNewRequest() override;
  boost::asio::awaitable<base::Error> Open(const TunnelRequest& req,
                                           std::shared_ptr<TunnelStream> stream) override;

  // Fails the connection at once: the socket is closed and every stream ends with an error.
  // The pool calls it for connections it does not need; it also runs when the event loop is
  // torn down, so tasks still waiting on the connection are released with the loop.
  void Close() override;
  void GoAway() override;
  void SetIdleHandler(std::function<void()> handler) override { idleHandler_ = std::move(handler); }

  // Whether TLS runs through our own buffers (the fast path) rather than the stream's own
  // operations.
  bool DirectTls() const { return io_->Direct(); }

 private:
  enum class Phase {
    kOpen,       // reading and writing; takes new streams while its session does
    kFinishing,  // the session failed, or is closing with no stream or reservation left:
                 // what is queued goes out, then the socket closes
    kClosed,     // the socket is closed and every stream has ended
  };

  // The write batch, filled by the session's Drain.
  struct Batch : H2Session::Sink {
    std::vector<uint8_t> bytes;
    base::Error Put(std::span<const uint8_t> p) override {
      bytes.insert(bytes.end(), p.begin(), p.end());
      return {};
    }
  };

  void OnWantWrite() override { ScheduleFlush(); }
  void OnStreamGone() override;

  bool CanTakeNewRequest() const;
  // Waits for the relay's response on |stream|, just opened, for at most responseTimeout_.
  boost::asio::awaitable<base::Error> AwaitResponse(std::shared_ptr<TunnelStream> stream);
  // A failed session, or a closing one with no stream and no reservation left, finishes the
  // connection once what is queued has gone out.
  void MaybeFinish();
  // Closes the socket and fails the session with |err|.
  void Shutdown(base::Error err);
  // Tells the idle handler, in a task of its own, that the state report changed.
  void NotifyIdle();

  // Wakes the writer task unless it is awake; it sends whatever the session has queued.
  void ScheduleFlush();
  boost::asio::awaitable<void> WriteLoop(std::shared_ptr<RelayConnection> self);
  // Writes the whole batch under the write timeout.
  boost::asio::awaitable<base::Error> WriteOut();
  void ArmWatchdog();
  void OnWatchdog();
  boost::asio::awaitable<void> ReadLoop(std::shared_ptr<RelayConnection> self);
  // Writes the response bytes the session holds to their clients, and lets go of the reads
  // they lay in.
  void DeliverHeld();

  boost::asio::any_io_executor ex_;
  // The TLS context outlives the connection's SSL object.
  std::shared_ptr<boost::asio::ssl::context> tlsContext_;
  std::chrono::nanoseconds writeTimeout_;
  boost::asio::ip::address localAddr_;  // taken before the socket goes to io_
  std::chrono::nanoseconds responseTimeout_;
  std::unique_ptr<TlsIo> io_;
  H2Session session_;

  Phase phase_ = Phase::kOpen;
  base::Error closeErr_;  // why the socket was closed
  uint32_t reserved_ = 0;
  std::chrono::steady_clock::time_point lastIdle_;
  std::function<void()> idleHandler_;
  bool idleNotifyPosted_ = false;
  std::optional<uint32_t> peerLimitSeen_;  // the relay's stream limit the handler was told

  // Writing. |writerActive_| is false exactly while the writer sleeps on |writerWake_|.
  bool writerActive_ = true;
  base::WakeSlot writerWake_;
  bool writing_ = false;
  Batch batch_;
  boost::asio::steady_timer watchdog_;
  bool watchdogArmed_ = false;
  std::chrono::steady_clock::time_point writeDeadline_;
};

// The transport's connection factory: RelayConnection::New as an H2Conn.
boost::asio::awaitable<std::pair<std::shared_ptr<H2Conn>, base::Error>> NewRelayConnection(
    TlsConn tls, const TransportSettings& settings);

}  // namespace http2
