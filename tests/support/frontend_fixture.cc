/*
 * Brings up a proxy front end for one test in dependency order: the relay, a listening socket,
 * then a relay client connected to it. Until StartFrontend's last step the test thread drives io_
 * itself through RunOn; from then on thread_ runs it, and the test talks to the proxy through
 * blocking sockets and the captured log. The atomic active_ links the two threads: the event loop
 * counts connection handlers in and out, and StopFrontend waits for zero before it takes things
 * down.
 */
#include "support/frontend_fixture.h"

#include "http2/client.h"
#include "http2/relay_connection.h"
#include "proxy/admission.h"
#include "proxy/handle_req.h"
#include "proxy/listener.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

namespace testsupport {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;

// A failed ASSERT returns from this method only, so the test body goes on with a partly built
// fixture. StopFrontend copes with that, as thread_ is then not joinable.
void FrontendFixture::StartFrontend(const std::string& auth,
                                    const std::function<void(devrelay::RelayOptions&)>& tweak,
                                    const std::function<void(http2::ClientConfig&)>& clientTweak) {
  cert_ = testcerts::MakeSelfSigned({"127.0.0.1"});
  devrelay::RelayOptions ro;
  ro.certPem = cert_.certPem;
  ro.keyPem = cert_.keyPem;
  ro.token = kToken;
  // Runs after the defaults are set, so a tweak can override them, the token included; the client
  // below still sends kToken.
  if (tweak) tweak(ro);
  relay_ = std::make_unique<devrelay::DevRelay>(ro);
  ASSERT_FALSE(relay_->error()) << relay_->error().Text();

  auto [acceptor, err] = proxy::listenLocalhost(io_.get_executor(), 0);
  ASSERT_FALSE(err) << err.Text();
  acceptor_ = std::move(acceptor);
  proxyPort_ = acceptor_->local_endpoint().port();

  http2::ClientConfig cfg;
  cfg.ProxyAddr = "127.0.0.1:" + std::to_string(relay_->port());
  cfg.AuthToken = kToken;
  cfg.CertData = cert_.certPem;
  cfg.Logger = log_.logger();
  if (clientTweak) clientTweak(cfg);
  auto client = http2::NewClient(io_.get_executor(), cfg);
  client->setH2ConnFactory(http2::NewRelayConnection);
  // No other thread runs io_ yet, so the connection has to be driven from here, and before thread_
  // starts.
  base::Error cerr = RunOn(io_, client->ConnectToProxy(), 10s);
  ASSERT_FALSE(cerr) << cerr.Text();
  client_ = client;
  frontend_.relay = client_.get();
  frontend_.auth = auth;

  asio::co_spawn(io_,
                 proxy::acceptLoop(*acceptor_, log_.logger(),
                                   [this](tcp::socket s, base::Logger l) {
                                     // Counted before the handler is spawned, so an accepted
                                     // connection is never missing from active_. The completion
                                     // callback also runs when the handler ends by an exception,
                                     // so the count falls either way.
                                     active_++;
                                     asio::co_spawn(io_,
                                                    proxy::handleReq(std::move(s), l, frontend_),
                                                    [this](std::exception_ptr) { active_--; });
                                   }),
                 asio::detached);
  thread_ = std::thread([this] { io_.run(); });
}

// Polls for up to about 5 s (500 times 10 ms).
void FrontendFixture::StopFrontend() {
  // Tunnels end once their clients and origins have gone; give them the time to.
  for (int i = 0; i < 500 && active_ > 0; i++) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(active_, 0) << log_.Text();
  io_.stop();
  // Joined before the resets below, so that no handler can still be using acceptor_ or client_
  // when they go.
  if (thread_.joinable()) thread_.join();
  acceptor_.reset();
  // A raw pointer into client_, cleared before its target is released.
  frontend_.relay = nullptr;
  client_.reset();
}

tcp::socket FrontendFixture::Connect() {
  tcp::socket s(cio_);
  // A blocking connect needs no running cio_. It can return before the accept loop has taken the
  // connection and raised active_.
  s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), proxyPort_));
  s.set_option(tcp::no_delay(true));
  return s;
}

// Looks through the whole log on each of up to 1000 passes, 10 ms apart, so a record written
// before the call counts too. The needles may stand in any order but must share one line.
std::string FrontendFixture::WaitForRecord(const std::vector<std::string>& needles) {
  for (int i = 0; i < 1000; i++) {
    for (const std::string& line : log_.Lines()) {
      bool all = true;
      for (const std::string& n : needles) all = all && line.find(n) != std::string::npos;
      if (all) return line;
    }
    std::this_thread::sleep_for(10ms);
  }
  return {};
}

std::string FrontendFixture::ExpectRecord(const std::vector<std::string>& needles) {
  std::string line = WaitForRecord(needles);
  if (line.empty()) {
    ADD_FAILURE() << "no record with " << ::testing::PrintToString(needles) << "\n" << log_.Text();
  }
  return line;
}

std::vector<std::string> FrontendFixture::Authorities() const {
  std::vector<std::string> out;
  for (const auto& st : relay_->streams()) {
    for (const auto& [name, value] : st.headers) {
      if (name == ":authority") out.push_back(value);
    }
  }
  return out;
}

}  // namespace testsupport
