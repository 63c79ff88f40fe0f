// The relay client and the machine's network: relay connections on an address that went away
// are closed at once, and after a resume from sleep the idle ones are made anew.
#include "http2/client.h"

#include <algorithm>

namespace http2 {
namespace {

bool Contains(const std::vector<boost::asio::ip::address>& addrs,
              const boost::asio::ip::address& a) {
  return std::find(addrs.begin(), addrs.end(), a) != addrs.end();
}

}  // namespace

void Client::watchNetwork() {
  std::weak_ptr<Client> weak = weak_from_this();
  if (!netWatcher_) {
    netWatcher_ = NetWatcher::Start(executor, logger, [weak](const LostAddresses& lost) {
      if (auto self = weak.lock()) self->onAddressesLost(lost);
    });
  }
  if (!resumeWatch_) {
    resumeWatch_ = ResumeWatch::Start(executor, resumeCheckInterval_, suspendedTime_, [weak] {
      if (auto self = weak.lock()) self->onResume();
    });
  }
}

void Client::onAddressesLost(const LostAddresses& lost) {
  // The start-up connection is on the same path; it is not counted.
  if (tlsConn && tlsConn->stream) {
    boost::system::error_code ec;
    const auto local = tlsConn->stream->lowest_layer().local_endpoint(ec);
    if (!ec && Contains(lost.addrs, local.address())) tlsConn->stream->lowest_layer().close(ec);
  }
  const size_t n =
      pool_->CloseWhere([&](const H2Conn& c) { return Contains(lost.addrs, c.LocalAddress()); });
  if (n == 0) return;
  if (lost.why == LostAddresses::Why::kAddressRemoved) {
    logger.Info("Relay connections closed: their local address was removed",
                {base::Str("addr", lost.addrs.front().to_string()), base::Str("link", lost.link),
                 base::Uint("n", n)});
  } else {
    logger.Info("Relay connections closed: their network link went down",
                {base::Str("link", lost.link), base::Uint("n", n)});
  }
}

void Client::onResume() {
  const size_t n = pool_->RenewIdle();
  if (n == 0) return;
  logger.Info("Relay connections closed: the machine resumed from sleep", {base::Uint("n", n)});
}

}  // namespace http2
