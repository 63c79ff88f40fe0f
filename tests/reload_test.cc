// SIGHUP reloads the proxy process's token, proxy credential and certificate files: what they
// hold then is used for new tunnels, open tunnels are untouched, a file that went bad leaves the
// old value in force, and the process rides out a burst of signals.
#include "support/notify_listener.h"
#include "support/origin_server.h"
#include "support/process.h"
#include "support/proxy_process.h"
#include "support/tcp_client.h"
#include "support/tls_certs.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>

namespace {

using namespace std::chrono_literals;
using testsupport::TcpClient;

void Rewrite(const std::string& path, const std::string& content) {
  std::ofstream(path, std::ios::trunc) << content;
}

// How many times |needle| occurs in |text|.
size_t Count(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

std::string Basic(const std::string& userPass) {
  static const char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (size_t i = 0; i < userPass.size(); i += 3) {
    uint32_t v = static_cast<uint8_t>(userPass[i]) << 16;
    if (i + 1 < userPass.size()) v |= static_cast<uint8_t>(userPass[i + 1]) << 8;
    if (i + 2 < userPass.size()) v |= static_cast<uint8_t>(userPass[i + 2]);
    out += kB64[(v >> 18) & 63];
    out += kB64[(v >> 12) & 63];
    out += i + 1 < userPass.size() ? kB64[(v >> 6) & 63] : '=';
    out += i + 2 < userPass.size() ? kB64[v & 63] : '=';
  }
  return "Proxy-Authorization: Basic " + out + "\r\n";
}

class Reload : public ::testing::Test {
 protected:
  void SetUp() override {
    ::unsetenv("NOTIFY_SOCKET");
    ASSERT_NE(relay_.port, 0) << relay_.proc->Stdout();
    proxy_ = std::make_unique<testsupport::ProxyProcess>(testsupport::ProxyOptions{
        .relayPort = relay_.port,
        .certFile = certFile_.path(),
        .token = "",
        .extra = {"-tokenFile", tokenFile_.path(), "-authFile", authFile_.path()},
        .nofile = 0,
        .env = {"NOTIFY_SOCKET=" + notify_.address()}});
    ASSERT_EQ(notify_.Receive(30s), std::optional<std::string>("READY=1"))
        << proxy_->proc->Stdout();
  }

  // A tunnel to the echo origin with the credential |userPass|; null when it does not echo.
  std::unique_ptr<TcpClient> Tunnel(const std::string& userPass) {
    std::string answer;
    auto t = testsupport::ConnectThrough(proxy_->listenPort, origin_.address(), Basic(userPass),
                                         &answer);
    if (!t || answer != testsupport::kTunnelOpen || !testsupport::Echoes(*t, "through")) {
      return nullptr;
    }
    return t;
  }

  // Sends SIGHUP and waits for the reload's records and notifications; the stdout from the
  // reload's record on.
  std::string Hup() {
    const size_t before = Count(proxy_->proc->Stdout(), "msg=Reloaded ");
    EXPECT_EQ(::kill(proxy_->proc->pid(), SIGHUP), 0);
    const std::optional<std::string> reloading = notify_.Receive(10s);
    EXPECT_TRUE(reloading && reloading->rfind("RELOADING=1\nMONOTONIC_USEC=", 0) == 0)
        << reloading.value_or("(none)");
    EXPECT_EQ(notify_.Receive(10s), std::optional<std::string>("READY=1"));
    std::string out = proxy_->proc->Stdout();
    EXPECT_EQ(Count(out, "msg=Reloaded "), before + 1) << out;
    return out;
  }

  // The relay accepts the tokens listed in this file, one a line.
  testcerts::TempFile relayTokens_ = testcerts::WriteTempFile("old-token\n");
  testsupport::RelayProcess relay_{"", {"--token-file", relayTokens_.path()}};
  testcerts::TempFile certFile_ = testcerts::WriteTempFile(relay_.cert.certPem);
  testcerts::TempFile tokenFile_ = testcerts::WriteTempFile("old-token\n");
  testcerts::TempFile authFile_ = testcerts::WriteTempFile("user:old-password\n");
  testsupport::OriginServer origin_{testsupport::OriginServer::Mode::kEcho};
  testsupport::NotifyListener notify_{true};
  std::unique_ptr<testsupport::ProxyProcess> proxy_;
};

TEST_F(Reload, NewTunnelsCarryTheNewSecretsOpenOnesGoOn) {
  auto before = Tunnel("user:old-password");
  ASSERT_TRUE(before);

  // From now on the relay takes only the new token.
  Rewrite(relayTokens_.path(), "new-token\n");
  Rewrite(tokenFile_.path(), "new-token\n");
  Rewrite(authFile_.path(), "user:new-password\n");
  const std::string out = Hup();
  EXPECT_NE(out.find("level=INFO msg=Reloaded files=\"tokenFile authFile certDataFile\"\n"),
            std::string::npos)
      << out;

  EXPECT_TRUE(testsupport::Echoes(*before, "the tunnel opened before goes on"));
  EXPECT_TRUE(Tunnel("user:new-password")) << "a new tunnel does not carry the new token";
  EXPECT_FALSE(Tunnel("user:old-password")) << "the old proxy credential still passes";
}

TEST_F(Reload, BrokenFilesLeaveTheOldValuesInForce) {
  Rewrite(tokenFile_.path(), "\nnew-token-behind-an-empty-line\n");
  Rewrite(certFile_.path(), "not a certificate");
  ::unlink(authFile_.path().c_str());
  const std::string out = Hup();
  for (const char* option : {"tokenFile", "authFile", "certDataFile"}) {
    EXPECT_NE(out.find(std::string("level=ERROR msg=\"Error reloading file\" option=") + option),
              std::string::npos)
        << option << "\n"
        << out;
  }
  EXPECT_NE(out.find("level=INFO msg=Reloaded files=\"\"\n"), std::string::npos) << out;
  EXPECT_EQ(out.find("new-token-behind"), std::string::npos) << "a file's content was logged";
  EXPECT_EQ(out.find("not a certificate"), std::string::npos) << "a file's content was logged";
  EXPECT_TRUE(proxy_->proc->Running());
  EXPECT_TRUE(Tunnel("user:old-password")) << "the old token and credential are not in force";
}

TEST_F(Reload, ABurstOfSignalsIsRiddenOut) {
  for (int i = 0; i < 100; ++i) {
    ASSERT_EQ(::kill(proxy_->proc->pid(), SIGHUP), 0);
    std::this_thread::sleep_for(10ms);
    // Read as a service manager does, so that the notifications find room.
    while (notify_.Receive(0ms)) {
    }
  }
  EXPECT_TRUE(proxy_->proc->Running());
  EXPECT_TRUE(Tunnel("user:old-password"));
  const std::string out = proxy_->proc->Stdout();
  EXPECT_GE(Count(out, "msg=Reloaded "), 1u) << out;
  EXPECT_EQ(out.find("level=ERROR"), std::string::npos) << out;
  EXPECT_EQ(out.find("level=WARN"), std::string::npos) << out;
}

}  // namespace
