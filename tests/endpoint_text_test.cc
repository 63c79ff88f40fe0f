// Endpoint text as it appears in the "conn" log key, listener errors and the status page.
#include "base/endpoint_text.h"

#include <gtest/gtest.h>

namespace {

namespace ip = boost::asio::ip;

TEST(EndpointText, HostAndPort) {
  struct Case {
    const char* address;
    unsigned short port;
    const char* want;
  };
  const Case cases[] = {
      {"127.0.0.1", 5555, "127.0.0.1:5555"},
      {"0.0.0.0", 0, "0.0.0.0:0"},
      {"255.255.255.255", 65535, "255.255.255.255:65535"},
      {"10.0.200.9", 80, "10.0.200.9:80"},
      {"::1", 5555, "[::1]:5555"},
      {"::", 0, "[::]:0"},
      {"::ffff:127.0.0.1", 443, "[::ffff:127.0.0.1]:443"},
      {"2001:db8::7", 8080, "[2001:db8::7]:8080"},
  };
  for (const Case& c : cases) {
    ip::tcp::endpoint ep(ip::make_address(c.address), c.port);
    EXPECT_EQ(base::EndpointText(ep), c.want) << c.address;
  }
}

}  // namespace
