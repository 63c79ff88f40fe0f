// Destination admission: the refused ports, the split of the destination text, the decimal
// parse, and the answer a refused client gets.
#include "proxy/admission.h"
#include "base/hostport.h"
#include "base/tcp_stream.h"
#include "proxy/fixed_answers.h"
#include "support/loopback.h"
#include "support/memory_stream.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <string>

namespace {

using namespace std::chrono_literals;

// Checks admission from its parts up to the whole. The fixed answers, the port table, the host and
// port split and the decimal parse are tested alone as plain calls, mostly through tables of input
// and expected result. The parameterized suite then sends a destination through admitAndOpenTunnel
// over a loopback socket pair, and judges it by the bytes the client reads and by the single log
// record. Error texts are compared word for word in the split and parse tables, so rewording a
// message breaks them.
TEST(FixedAnswers, ExactBytes) {
  EXPECT_EQ(proxy::okRes(), "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
  EXPECT_EQ(proxy::okRes().size(), 38u);
  EXPECT_EQ(proxy::disallowedRes(), "HTTP/1.1 401 Unauthorized\r\nContent-Length: 0\r\n\r\n");
  EXPECT_EQ(proxy::disallowedRes().size(), 48u);
  EXPECT_EQ(proxy::proxyAuthRequiredRes(),
            "HTTP/1.1 407 Proxy Authentication Required\r\n"
            "Proxy-Authenticate: Basic realm=\"relay-proxy\"\r\n"
            "Connection: close\r\n"
            "Content-Length: 0\r\n\r\n");
  EXPECT_EQ(proxy::proxyAuthRequiredRes().size(), 131u);
}

// The table is made when the program is compiled: nothing has to fill it first.
static_assert(proxy::isDisallowedPort(25) && !proxy::isDisallowedPort(443));

TEST(DisallowedPorts, Table) {
  for (uint16_t port : proxy::disallowedPorts) EXPECT_TRUE(proxy::isDisallowedPort(port)) << port;
  // Slots are indexed by port number, so the size is the highest refused port plus one: 11211 + 1
  // = 11212.
  EXPECT_EQ(proxy::disallowedPortsTable.size(), 11212u);
  // The loop above shows that listed ports are set; equal counts add that a stray set slot, or a
  // port listed twice, would be noticed.
  EXPECT_EQ(
      std::count(proxy::disallowedPortsTable.begin(), proxy::disallowedPortsTable.end(), true),
      static_cast<std::ptrdiff_t>(proxy::disallowedPorts.size()));
  // Neighbours of refused ports catch an off-by-one in the table. 11212 and 65535 lie past its
  // last slot, so the lookup has to check the bound before it indexes.
  for (uint16_t port : {1, 18, 20, 24, 26, 80, 443, 8080, 11210, 11212, 65535}) {
    EXPECT_FALSE(proxy::isDisallowedPort(port)) << port;
  }
}

// An empty err means the split must succeed; host and port are compared only then.
struct SplitCase {
  std::string in;
  std::string host, port, err;
};

TEST(SplitHostPort, Table) {
  // The split judges form, not content: "h:" and ":443" succeed with an empty part, and "+443"
  // stays text for the decimal parse to judge. After a closing bracket only a colon may follow, so
  // "[a]]:80" counts as having no port. Empty input gets the bare message, without the "address
  // ...:" prefix.
  const SplitCase cases[] = {
      {"h:443", "h", "443", ""},
      {"[::1]:443", "::1", "443", ""},
      {"[fe80::1%eth0]:80", "fe80::1%eth0", "80", ""},
      {":443", "", "443", ""},
      {"h:", "h", "", ""},
      {"h:+443", "h", "+443", ""},
      {"h", "", "", "address h: missing port in address"},
      {"", "", "", "missing port in address"},
      {"::1:443", "", "", "address ::1:443: too many colons in address"},
      {"[::1]", "", "", "address [::1]: missing port in address"},
      {"[::1]x:443", "", "", "address [::1]x:443: missing port in address"},
      {"[::1]:80:443", "", "", "address [::1]:80:443: too many colons in address"},
      {"[::1:443", "", "", "address [::1:443: missing ']' in address"},
      {"a[b]:80", "", "", "address a[b]:80: unexpected '[' in address"},
      {"a]:80", "", "", "address a]:80: unexpected ']' in address"},
      {"[a]]:80", "", "", "address [a]]:80: missing port in address"},
  };
  for (const auto& c : cases) {
    auto [hp, err] = base::SplitHostPort(c.in);
    EXPECT_EQ(err.Text(), c.err) << c.in;
    if (!err) {
      EXPECT_EQ(hp.host, c.host) << c.in;
      EXPECT_EQ(hp.port, c.port) << c.in;
    }
  }
}

TEST(ParseDecimalInt, Table) {
  struct Case {
    std::string in;
    // Not compared in rows that expect an error; the 0 there is only a filler.
    int64_t value;
    std::string err;
  };
  // Covers both ends of int64_t and the first value beyond each. One sign is allowed, and a
  // leading zero does not mean octal: "025" is 25.
  const Case cases[] = {
      {"443", 443, ""},
      {"+443", 443, ""},
      {"-1", -1, ""},
      {"025", 25, ""},
      {"0", 0, ""},
      {"9223372036854775807", INT64_MAX, ""},
      {"-9223372036854775808", INT64_MIN, ""},
      {"9223372036854775808", 0,
       "strconv.Atoi: parsing \"9223372036854775808\": value out of range"},
      {"-9223372036854775809", 0,
       "strconv.Atoi: parsing \"-9223372036854775809\": value out of range"},
      {"", 0, "strconv.Atoi: parsing \"\": invalid syntax"},
      {"+", 0, "strconv.Atoi: parsing \"+\": invalid syntax"},
      {" 1", 0, "strconv.Atoi: parsing \" 1\": invalid syntax"},
      {"1 ", 0, "strconv.Atoi: parsing \"1 \": invalid syntax"},
      {"1_000", 0, "strconv.Atoi: parsing \"1_000\": invalid syntax"},
      {"0x10", 0, "strconv.Atoi: parsing \"0x10\": invalid syntax"},
      {"--1", 0, "strconv.Atoi: parsing \"--1\": invalid syntax"},
  };
  for (const auto& c : cases) {
    auto [v, err] = proxy::parseDecimalInt(c.in);
    EXPECT_EQ(err.Text(), c.err) << c.in;
    if (!err) {
      EXPECT_EQ(v, c.value) << c.in;
    }
  }
}

// Admission with no relay client: a destination that passes admission ends at the
// stream opening ("Failed to create TCP stream"); every other one stops at its own check. In
// every case the client gets exactly the 401 answer and its connection is closed.
struct AdmissionCase {
  std::string destination;
  std::string message;  // the ERROR record's message
  std::string attr;     // an attribute the record must carry, e.g. "port=025"
};

class Admission : public ::testing::TestWithParam<AdmissionCase> {};

TEST_P(Admission, RefusedWith401AndRecord) {
  boost::asio::io_context io;
  auto [server, client] = testsupport::ConnectedPair(io);
  base::TcpStream stream(std::move(server));
  base::Request req;
  req.method = "CONNECT";
  req.url.host = GetParam().destination;
  req.host = GetParam().destination;
  testsupport::LogCapture log;

  // The null relay client means even an admitted destination yields no connection, so the log
  // message is what tells the outcomes apart.
  auto conn = testsupport::RunOn(io, proxy::admitAndOpenTunnel(nullptr, stream, req, log.logger()));
  EXPECT_EQ(conn, nullptr);

  boost::system::error_code ec;
  EXPECT_EQ(testsupport::ReadAll(io, client, 5s, &ec), proxy::disallowedRes());
  // End of file, rather than a timeout or a reset, shows that the connection was closed in order
  // after the answer.
  EXPECT_EQ(ec, boost::asio::error::eof);

  auto lines = log.Lines();
  // Must be an ASSERT: the checks below index lines[0].
  ASSERT_EQ(lines.size(), 1u) << log.Text();
  // rfind with position 0 matches only at the start, which makes this a prefix test.
  EXPECT_EQ(lines[0].rfind("level=ERROR msg=\"" + GetParam().message + "\" req=\"&{", 0), 0u)
      << lines[0];
  // The leading space anchors the start of the attribute but its end stays open, so a plain "err="
  // accepts any error text.
  EXPECT_NE(lines[0].find(" " + GetParam().attr), std::string::npos) << lines[0];
}

const char* kAdmitted = "Failed to create TCP stream";
const char* kRefused = "Disallowed port";
const char* kUnsplittable = "Failed to split host and port";
const char* kNotInt = "Failed to convert port to int";

// Ports are judged modulo 65536: 65536 becomes 0, 65561 and -65511 both become 25, and these are
// refused, while -1 becomes 65535 and is admitted. The record still shows the port as the client
// wrote it, such as 025.
INSTANTIATE_TEST_SUITE_P(
    Table, Admission,
    ::testing::Values(
        AdmissionCase{"h:0", kRefused, "port=0"}, AdmissionCase{"h:19", kRefused, "port=19"},
        AdmissionCase{"h:25", kRefused, "port=25"}, AdmissionCase{"h:123", kRefused, "port=123"},
        AdmissionCase{"h:161", kRefused, "port=161"}, AdmissionCase{"h:162", kRefused, "port=162"},
        AdmissionCase{"h:179", kRefused, "port=179"},
        AdmissionCase{"h:1900", kRefused, "port=1900"},
        AdmissionCase{"h:3283", kRefused, "port=3283"},
        AdmissionCase{"h:5353", kRefused, "port=5353"},
        AdmissionCase{"h:11211", kRefused, "port=11211"},
        AdmissionCase{"h:025", kRefused, "port=025"},
        AdmissionCase{"h:65536", kRefused, "port=65536"},
        AdmissionCase{"h:65561", kRefused, "port=65561"},
        AdmissionCase{"h:-65511", kRefused, "port=-65511"},
        AdmissionCase{"h:11212", kAdmitted, "err="}, AdmissionCase{"h:-1", kAdmitted, "err="},
        AdmissionCase{"h:+443", kAdmitted, "err="}, AdmissionCase{"[::1]:443", kAdmitted, "err="},
        AdmissionCase{":443", kAdmitted, "err="},
        AdmissionCase{"h:", kNotInt, "err=\"strconv.Atoi: parsing \\\"\\\": invalid syntax\""},
        AdmissionCase{"h:abc", kNotInt, "err="},
        AdmissionCase{"h:99999999999999999999", kNotInt, "err="},
        AdmissionCase{"h", kUnsplittable, "err=\"address h: missing port in address\""},
        AdmissionCase{"", kUnsplittable, "err=\"missing port in address\""},
        AdmissionCase{"::1:443", kUnsplittable, "err="},
        AdmissionCase{"[::1]", kUnsplittable, "err="}),
    [](const auto& info) {
      // Test names must be unique and hold only letters, digits and underscores. The index keeps
      // them distinct and non-empty: "h:25" gives "2_h_25", the empty destination "24_".
      std::string name = std::to_string(info.index) + "_";
      // The cast is needed because isalnum is undefined for negative char values.
      for (char c : info.param.destination)
        name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
      return name;
    });

}  // namespace
