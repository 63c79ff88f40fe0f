// A small HTTP/1.1 server for the status endpoint: an accept loop that rides out temporary
// accept failures, and one task per connection serving requests one after another.
#pragma once

#include "base/error.h"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace proxy {

// One reply as a handler builds it. The server adds "Date" and "Content-Length" (and
// "Connection" where needed) and sends the whole reply after the handler returns.
class StatusReply {
 public:
  void SetHeader(std::string name, std::string value);
  void SetStatus(unsigned status) { status_ = status; }
  // Appends to the body. The reply is buffered and sent after the handler returns, so this
  // write does not touch the connection and does not fail; a failure while sending the reply
  // only ends the connection.
  base::Error Write(std::string_view data);

  unsigned status() const { return status_; }
  const std::vector<std::pair<std::string, std::string>>& headers() const { return headers_; }
  const std::string& body() const { return body_; }

 private:
  unsigned status_ = 200;
  std::vector<std::pair<std::string, std::string>> headers_;
  std::string body_;
};

// Answers every request whose path is clean; it is given the method and the request target.
using StatusHandler =
    std::function<void(std::string_view method, std::string_view target, StatusReply& reply)>;

// Called once when the server stops, with the reason.
using StatusStopHandler = std::function<void(const base::Error& err)>;

// The pause written as the accept-retry message shows it: "5ms", "640ms", "1s".
std::string formatRetryPause(std::chrono::milliseconds pause);

// Serves HTTP/1.1 on |acceptor| until a non-temporary accept failure, which goes to |onStop|.
// Each connection is served in a task of its own on the acceptor's executor. A path that is
// not clean is redirected (301) to its clean form; every other request goes to |handler|.
// Temporary accept failures (isTemporaryAcceptError: out of descriptors or memory, interrupted,
// timed out, a connection aborted before it was taken) are logged through the plain logger and
// retried after a pause of 5 ms that doubles up to 1 s.
boost::asio::awaitable<void> serveStatusHTTP(boost::asio::ip::tcp::acceptor& acceptor,
                                             std::shared_ptr<const StatusHandler> handler,
                                             StatusStopHandler onStop);

}  // namespace proxy
