// Client construction: what it checks (nothing) and the "config" attribute that every record of
// the client carries with the token hidden.
#include "http2/client.h"
#include "support/memory_stream.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <string>
#include <vector>

namespace {

using ::testing::HasSubstr;
using ::testing::Not;

struct Captured {
  std::vector<std::string> lines;
  base::Logger logger = base::NewTextLogger(
      [this](std::string_view line) { lines.emplace_back(line); }, base::Level::kDebug);
};

class ConfigTokenTest : public ::testing::TestWithParam<std::string> {};

TEST_P(ConfigTokenTest, AttributeHidesTokenClientKeepsIt) {
  const std::string token = GetParam();
  boost::asio::io_context ioc;
  Captured log;
  http2::ClientConfig cfg;
  cfg.ProxyAddr = "relay.example:443";
  cfg.AuthToken = token;
  cfg.Logger = log.logger;
  auto client = http2::NewClient(ioc.get_executor(), cfg);

  EXPECT_TRUE(log.lines.empty());  // construction logs nothing
  EXPECT_EQ(client->authToken, token);

  client->logger.Info("probe", {base::Str("k", "v")});
  ASSERT_EQ(log.lines.size(), 1u);
  const std::string& line = log.lines[0];
  EXPECT_THAT(line, HasSubstr(" msg=probe config=\"{ProxyAddr:relay.example:443 "
                              "AuthToken:REDACTED Prot:<nil> CertData:[] LowLatencyAddrs:[] "
                              "Logger:<logger> IgnoreCert:false}\" k=v\n"));
  if (!token.empty() && token != "REDACTED") {
    EXPECT_THAT(line, Not(HasSubstr(token)));
  }
}

INSTANTIATE_TEST_SUITE_P(Tokens, ConfigTokenTest,
                         ::testing::Values("s3cr3t-token", "", "REDACTED", "two words",
                                           "quote\"and=equals"));

TEST(DumpClientConfigTest, FieldsInDeclarationOrder) {
  http2::ClientConfig cfg;
  cfg.ProxyAddr = "[::1]:8443";
  cfg.AuthToken = "hidden";
  cfg.Prot = [](int) { return base::Error{}; };
  cfg.CertData = "AB\n";
  cfg.LowLatencyAddrs = {"b.example:443", "a.example:80"};
  cfg.IgnoreCert = true;
  EXPECT_EQ(http2::DumpClientConfig(cfg),
            "{ProxyAddr:[::1]:8443 AuthToken:REDACTED Prot:<func> CertData:[3 bytes] "
            "LowLatencyAddrs:[b.example:443 a.example:80] Logger:<logger> IgnoreCert:true}");
}

// Construction stores and checks nothing: a client with an unusable configuration is made
// without a record or a call to the protector, and opens no stream until it is connected.
TEST(NewClientTest, ChecksNothingAndStartsUnconnected) {
  boost::asio::io_context ioc;
  Captured log;
  http2::ClientConfig cfg;
  cfg.ProxyAddr = "";  // unusable, still accepted
  cfg.AuthToken = "";
  cfg.CertData = "not pem";
  cfg.LowLatencyAddrs = {"a:1", "b:2", "a:1"};
  cfg.Logger = log.logger;
  bool protCalled = false;
  cfg.Prot = [&protCalled](int) {
    protCalled = true;
    return base::Error{};
  };
  auto client = http2::NewClient(ioc.get_executor(), cfg);
  EXPECT_TRUE(log.lines.empty());
  EXPECT_FALSE(protCalled);

  auto [stream, err] = testsupport::RunOn(ioc, client->CreateTCPStream("a:1"));
  EXPECT_FALSE(stream);
  EXPECT_EQ(err.Text(), "HTTP2 connection has not been established");
  EXPECT_TRUE(log.lines.empty());
  EXPECT_FALSE(protCalled);
}

}  // namespace
