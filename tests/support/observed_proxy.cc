/*
 * Starts the proxy against a local relay and drives client requests through it, returning the
 * answers as text for the test to compare. Failures to connect come back as a marker string, so
 * they show up in that comparison.
 */
#include "support/observed_proxy.h"

#include <gtest/gtest.h>

#include <chrono>

namespace testsupport {

using namespace std::chrono_literals;

ObservedProxy::ObservedProxy(std::vector<std::string> extra) {
  extra.insert(extra.end(), {"-auth", "user:secret"});
  // Built in the body because it needs the port and certificate of the relay member, which is
  // already running by then.
  proxy = std::make_unique<ProxyProcess>(
      ProxyOptions{relay.port, relay.certFile.path(), "tok", std::move(extra)});
}

std::string ObservedProxy::Connect(const std::string& dest, const std::string& login,
                                   const std::string& payload) {
  std::string answer;
  auto c = ConnectThrough(proxy->listenPort, dest, login, &answer);
  if (!c) return "<connect failed>";
  std::string rest;
  if (answer == kTunnelOpen && dest == EchoDest()) {
    if (!payload.empty()) {
      EXPECT_TRUE(Echoes(*c, payload));
    }
    c->ShutdownWrite();
    c->WaitEnd(10s, &rest);
  } else {
    // The proxy ends first (a refusal, or a tunnel the relay ended); a client that ended its
    // side before the relay answered would count as one that left.
    c->WaitEnd(10s, &rest);
    c->ShutdownWrite();
  }
  return answer + rest;
}

std::string ObservedProxy::Get(const std::string& url, const std::string& login) {
  TcpClient c(proxy->listenPort);
  if (!c.ok()) return "<connect failed>";
  // The login line brings its own CRLF, so the final one ends the head whether or not a login is
  // given.
  c.Send("GET " + url + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n" + login + "\r\n");
  std::string out;
  c.WaitEnd(10s, &out);
  return out;
}

void ObservedProxy::ConnectAndReset(const std::string& payload) {
  std::string answer;
  auto c = ConnectThrough(proxy->listenPort, EchoDest(), kGoodLogin, &answer);
  if (!c) return;
  EXPECT_EQ(answer, kTunnelOpen);
  // The echo proves that the payload crossed the tunnel both ways before the reset.
  EXPECT_TRUE(Echoes(*c, payload));
  c->ResetClose();
}

}  // namespace testsupport
