// The proxy's front end in-process for tests: handleReq behind a loopback accept loop on its own
// thread, the relay client connected to an in-process development relay, and the helpers a test
// uses as the client.
//
//   class MyTest : public testsupport::FrontendFixture {};
//   TEST_F(MyTest, X) {
//     StartFrontend();
//     auto s = Connect();
//     ...
//   }
#pragma once

#include "dev_relay/relay.h"
#include "http2/client.h"
#include "proxy/handle_req.h"
#include "support/memory_stream.h"
#include "support/tls_certs.h"

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace testsupport {

class FrontendFixture : public ::testing::Test {
 protected:
  // The token the relay expects and the relay client sends.
  static constexpr char kToken[] = "front-end-test-token";

  void TearDown() override { StopFrontend(); }

  // Starts the relay (with |tweak| applied to its options), the relay client (with
  // |clientTweak| applied to its configuration) and the accept loop; clients must present |auth|
  // when it is not empty. The front end's time bounds are those of frontend_, which a test may
  // shorten before.
  void StartFrontend(const std::string& auth = "",
                     const std::function<void(devrelay::RelayOptions&)>& tweak = nullptr,
                     const std::function<void(http2::ClientConfig&)>& clientTweak = nullptr);
  // Waits (bounded) until every connection's handler has ended, then stops the event loop.
  void StopFrontend();

  // A client connection to the proxy, with Nagle's delay off.
  boost::asio::ip::tcp::socket Connect();
  // Waits (bounded) until one record holds every one of |needles|; returns it, or "" if none.
  std::string WaitForRecord(const std::vector<std::string>& needles);
  // WaitForRecord, failing the test (with the whole log) when no such record comes.
  std::string ExpectRecord(const std::vector<std::string>& needles);
  // The ":authority" of every stream the relay has seen.
  std::vector<std::string> Authorities() const;

  testcerts::Cert cert_;
  boost::asio::io_context io_;   // the proxy's event loop
  boost::asio::io_context cio_;  // the test's client sockets
  LogCapture log_;
  std::unique_ptr<devrelay::DevRelay> relay_;
  std::unique_ptr<boost::asio::ip::tcp::acceptor> acceptor_;
  std::shared_ptr<http2::Client> client_;
  proxy::Frontend frontend_;  // relay and auth are filled in by StartFrontend
  uint16_t proxyPort_ = 0;
  std::atomic<int> active_{0};
  std::thread thread_;
};

}  // namespace testsupport
