/*
 * Listens on the caller's thread, then accepts clients on a thread of its own and starts a
 * RelaySession coroutine for each on the same io_context. Simple switches are stored in the shared
 * state for that thread to read, while calls that walk the session list are posted to it and
 * waited for. Destruction posts the shutdown there too, then joins the thread.
 */
#include "dev_relay/relay.h"

#include "dev_relay/relay_session.h"
#include "dev_relay/relay_state.h"
#include "dev_relay/spawn.h"
#include "dev_relay/tls_setup.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <future>
#include <thread>

namespace devrelay {

namespace asio = boost::asio;
using asio::ip::tcp;

struct DevRelay::Impl {
  explicit Impl(RelayOptions opts) : state(std::move(opts)) {}

  asio::awaitable<void> AcceptLoop();
  // Runs |fn| on the relay's thread and waits for it.
  template <typename Fn>
  void RunOnRelay(Fn fn) {
    // After a failed construction nothing runs io, so the wait below would never end; |fn| is
    // skipped instead.
    if (!thread.joinable()) return;
    std::promise<void> done;
    // Capturing by reference works because the caller stays here until set_value. Called on the
    // relay's own thread, this would wait for itself.
    asio::post(io, [&] {
      fn();
      done.set_value();
    });
    done.get_future().wait();
  }

  // Members are destroyed in reverse order, so coroutines still suspended in io go while the ctx
  // and state given to their sessions exist.
  RelayState state;
  std::unique_ptr<asio::ssl::context> ctx;
  asio::io_context io{1};
  tcp::acceptor acceptor{io};
  std::vector<std::weak_ptr<RelaySession>> sessions;  // touched on the relay's thread only
  std::thread thread;
};

asio::awaitable<void> DevRelay::Impl::AcceptLoop() {
  asio::steady_timer backoff(io);
  while (acceptor.is_open()) {
    auto [ec, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec) {
      if (ec == asio::error::operation_aborted || !acceptor.is_open()) co_return;
      // Out of descriptors and the like: wait a little instead of spinning.
      backoff.expires_after(std::chrono::milliseconds(50));
      co_await backoff.async_wait(asio::as_tuple(asio::use_awaitable));
      continue;
    }
    boost::system::error_code opt;
    if (state.refuseNewConnections.load()) {
      // A zero linger time makes close send a TCP reset instead of an orderly end.
      socket.set_option(asio::socket_base::linger(true, 0), opt);
      socket.close(opt);
      continue;
    }
    socket.set_option(tcp::no_delay(true), opt);
    std::erase_if(sessions, [](const auto& w) { return w.expired(); });
    auto session = std::make_shared<RelaySession>(std::move(socket), *ctx, state);
    sessions.push_back(session);
    Spawn(io.get_executor(), session->Run());
  }
}

DevRelay::DevRelay(RelayOptions opts) : impl_(std::make_unique<Impl>(std::move(opts))) {
  ServerContext sc = MakeServerContext(impl_->state.opts);
  if (sc.err) {
    err_ = sc.err;
    return;
  }
  impl_->ctx = std::move(sc.ctx);

  boost::system::error_code ec;
  tcp::resolver resolver(impl_->io);
  auto results =
      resolver.resolve(impl_->state.opts.listenHost, std::to_string(impl_->state.opts.port), ec);
  if (ec || results.empty()) {
    err_ = base::Error::FromCode(ec, "resolving relay listen address: " + ec.message());
    return;
  }
  tcp::endpoint ep = results.begin()->endpoint();
  tcp::acceptor& acc = impl_->acceptor;
  acc.open(ep.protocol(), ec);
  // Each step runs only if the one before succeeded, so ec keeps the first failure: when bind
  // fails, listen is skipped and the bind error is reported.
  if (!ec) acc.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acc.bind(ep, ec);
  if (!ec) acc.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    err_ = base::Error::FromCode(ec, "relay listen: " + ec.message());
    return;
  }
  port_ = acc.local_endpoint().port();

  // Queued before the thread starts, because run() returns once it has no work.
  Spawn(impl_->io.get_executor(), impl_->AcceptLoop());
  impl_->thread = std::thread([this] { impl_->io.run(); });
}

DevRelay::~DevRelay() {
  if (impl_->thread.joinable()) {
    asio::post(impl_->io, [this] {
      boost::system::error_code ec;
      impl_->acceptor.close(ec);
      for (auto& w : impl_->sessions) {
        if (auto s = w.lock()) s->Close("relay stopped");
      }
      // state outlives io, so the sockets pooled in it have to go while io still exists.
      impl_->state.originPool.Clear();
      impl_->io.stop();
    });
    impl_->thread.join();
  }
}

std::vector<RecordedFrame> DevRelay::frames() const { return impl_->state.recorder.Frames(); }
std::vector<RecordedStream> DevRelay::streams() const { return impl_->state.recorder.Streams(); }
std::vector<ConnInfo> DevRelay::connections() const { return impl_->state.recorder.Connections(); }

void DevRelay::setStopReading(bool on) { impl_->state.stopReading.store(on); }
void DevRelay::setRefuseNewConnections(bool on) { impl_->state.refuseNewConnections.store(on); }
void DevRelay::setHostile(HostileMode mode) { impl_->state.hostile.store(mode); }
void DevRelay::setResetStreams(ResetMode mode, uint32_t code) {
  // The code goes in first, so that a reader who sees the new mode and then loads the code does
  // not get the previous one.
  impl_->state.resetCode.store(code);
  impl_->state.resetStreams.store(mode);
}
void DevRelay::setStallNewStreams(bool on) { impl_->state.stallNewStreams.store(on); }

void DevRelay::setMaxConcurrentStreams(uint32_t n) {
  // Stored before the walk so that no session is missed: one accepted earlier is in the list, and
  // one accepted later is created with the new value already in state.
  impl_->state.announcedMaxStreams.store(n);
  impl_->RunOnRelay([this, n] {
    for (auto& w : impl_->sessions) {
      if (auto s = w.lock()) s->AnnounceMaxStreams(n);
    }
  });
}

void DevRelay::freezeOpenConnections() {
  impl_->RunOnRelay([this] {
    for (auto& w : impl_->sessions) {
      if (auto s = w.lock()) s->Freeze();
    }
  });
}

void DevRelay::dropConnections() {
  impl_->RunOnRelay([this] {
    for (auto& w : impl_->sessions) {
      if (auto s = w.lock()) s->Close("dropped");
    }
  });
}

}  // namespace devrelay
