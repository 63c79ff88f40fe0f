// A relay that cannot be reached at start-up: the one ERROR record that says why (the last
// attempt's error), then the fatal record word for word, and exit status 1, for each cause.
#include "support/process.h"
#include "support/proxy_process.h"
#include "support/temp_dir.h"
#include "support/tls_certs.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using testsupport::FreePort;
using testsupport::Process;
using testsupport::RelayProcess;

// The last two lines of |out|.
std::vector<std::string> LastTwoLines(const std::string& out) {
  // Only text that ends in a newline counts as a line, so an unfinished tail is dropped:
  // "a\nb\nc\n" gives {"b", "c"}, while "a\nb" gives {"a"}. With fewer than two whole lines the
  // result is shorter than two, and the caller has to check its size before indexing.
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t nl = out.find('\n'); nl != std::string::npos; nl = out.find('\n', start)) {
    lines.push_back(out.substr(start, nl - start));
    start = nl + 1;
  }
  // The size check keeps end() - 2 from pointing before begin().
  if (lines.size() > 2) lines.erase(lines.begin(), lines.end() - 2);
  return lines;
}

// Carries no anchors of its own, so that it can be put inside a longer pattern; the zone may be Z
// or a numeric offset.
const char kTime[] = R"(time=\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}(Z|[+-]\d\d:\d\d))";

TEST(StartupCause, EachCauseGetsItsRecordBeforeTheFatalOne) {
  RelayProcess relay("tok");  // a self-signed certificate for 127.0.0.1
  ASSERT_NE(relay.port, 0);
  // Made for the same address as the relay's certificate, so the pin case fails because the
  // certificate is a different one and not because of its name.
  const testcerts::Cert other = testcerts::MakeSelfSigned(std::vector<std::string>{"127.0.0.1"});
  const testcerts::TempFile otherFile = testcerts::WriteTempFile(other.certPem);
  const std::string relayAddr = "127.0.0.1:" + std::to_string(relay.port);
  const int closedPort = FreePort();
  const std::string closedAddr = "127.0.0.1:" + std::to_string(closedPort);
  // Name lookups of the last case use the hosts file alone (a private mount of
  // /etc/nsswitch.conf), so that the name is not found without any query leaving the machine.
  testsupport::TempDir dir;
  // The returned path goes between single quotes in a shell command below, so it must not contain
  // one itself. The directory object has to live until the last process has ended.
  const std::string nss = dir.Write("nsswitch.conf", "hosts: files\n");

  struct Case {
    const char* cause;
    std::vector<std::string> options;  // after -listenPort, -listenStatusPort and -token
    std::string relayAddr;
    // Goes into the pattern unescaped, so a case that means a literal parenthesis has to escape
    // it, as the last one does.
    std::string errRegex;  // the ERROR record's err, after "dialing proxy ADDR failed: "
    bool hostsFileOnly = false;
  };
  const std::vector<Case> cases = {
      {"refused",
       {"-ombrixRelay", "127.0.0.1", "-ombrixRelayPort", std::to_string(closedPort), "-insecure"},
       closedAddr,
       "dial tcp " + closedAddr + ": connect: [Cc]onnection refused"},
      {"self-signed certificate under the usual check",
       {"-ombrixRelay", "127.0.0.1", "-ombrixRelayPort", std::to_string(relay.port)},
       relayAddr,
       "tls: failed to verify certificate: self-signed certificate"},
      {"pin mismatch",
       {"-ombrixRelay", "127.0.0.1", "-ombrixRelayPort", std::to_string(relay.port),
        "-certDataFile", otherFile.path()},
       relayAddr,
       "no cert matches pinned cert"},
      {"name not found",
       {"-ombrixRelay", "relay.invalid"},
       "relay.invalid:443",
       "dial tcp: lookup relay.invalid: Host not found \\(authoritative\\)",
       true},
  };
  for (const Case& c : cases) {
    std::vector<std::string> argv = {RELAY_PROXY_BIN,
                                     "-listenPort",
                                     std::to_string(FreePort()),
                                     "-listenStatusPort",
                                     std::to_string(FreePort()),
                                     "-token",
                                     "tok"};
    argv.insert(argv.end(), c.options.begin(), c.options.end());
    if (c.hostsFileOnly) {
      // The proxy starts only if the mount succeeded, and exec replaces the shell with it, so the
      // status collected below is the proxy's own.
      std::string command = "mount --bind '" + nss + "' /etc/nsswitch.conf && exec";
      for (const std::string& a : argv) command += " '" + a + "'";
      argv = {"/usr/bin/unshare", "--mount", "--", "/bin/sh", "-c", command};
    }
    Process p(argv);
    const std::optional<int> status = p.Wait(20s);
    if (c.hostsFileOnly && status != 1 && p.Stderr().find("unshare") != std::string::npos) {
      ADD_FAILURE() << "no private mount namespace for the lookup case: " << p.Stderr();
      continue;
    }
    // An empty status compares unequal to 1, so a run without an exit status fails here as well.
    EXPECT_EQ(status, 1) << c.cause;
    const std::vector<std::string> last = LastTwoLines(p.Stdout());
    // Fatal because both elements are indexed below; it ends the whole test, including the cases
    // still to come.
    ASSERT_EQ(last.size(), 2u) << c.cause << ": " << p.Stdout();
    EXPECT_TRUE(std::regex_match(
        last[0],
        std::regex(std::string("^") + kTime +
                   R"( level=ERROR msg="Couldn't connect to the relay" err="dialing proxy )" +
                   std::regex_replace(c.relayAddr, std::regex(R"(\.)"), R"(\.)") +
                   " failed: " + c.errRegex + "\"$")))
        << c.cause << ": " << last[0];
    // This record names the address but no reason, which is why the ERROR record must come
    // directly before it.
    EXPECT_TRUE(std::regex_match(
        last[1],
        std::regex(std::string("^") + kTime +
                   R"( level=INFO msg="Error in connect to relay: failed to do TLS to proxy )" +
                   std::regex_replace(c.relayAddr, std::regex(R"(\.)"), R"(\.)") + "\"$")))
        << c.cause << ": " << last[1];
  }
}

}  // namespace
