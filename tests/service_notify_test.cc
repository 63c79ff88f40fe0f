// The notify protocol of the service manager: one datagram per state to a socket path or an
// abstract name, nothing without an address, and errors as values instead of a wait.
#include "base/service_notify.h"
#include "support/notify_listener.h"

#include <gtest/gtest.h>

#include <sys/socket.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using testsupport::NotifyListener;

TEST(ServiceNotify, DatagramReachesPathsAndAbstractNames) {
  for (const bool abstract : {false, true}) {
    NotifyListener listener(abstract);
    SCOPED_TRACE(listener.address());
    for (const char* state : {"READY=1", "STOPPING=1", "STATUS=two words\nERRNO=0"}) {
      const base::Error err = base::NotifyServiceManagerAt(listener.address(), state);
      EXPECT_FALSE(err) << err.Text();
      EXPECT_EQ(listener.Receive(5s), std::optional<std::string>(state));
    }
  }
}

TEST(ServiceNotify, AddressFromTheEnvironment) {
  NotifyListener listener(true);
  ASSERT_EQ(::setenv("NOTIFY_SOCKET", listener.address().c_str(), 1), 0);
  EXPECT_FALSE(base::NotifyServiceManager("READY=1"));
  EXPECT_EQ(listener.Receive(5s), std::optional<std::string>("READY=1"));

  // Without the variable, or with it empty, no service manager listens: nothing is sent.
  ASSERT_EQ(::setenv("NOTIFY_SOCKET", "", 1), 0);
  EXPECT_FALSE(base::NotifyServiceManager("READY=1"));
  ASSERT_EQ(::unsetenv("NOTIFY_SOCKET"), 0);
  EXPECT_FALSE(base::NotifyServiceManager("READY=1"));
  EXPECT_EQ(listener.Receive(0ms), std::nullopt);
}

TEST(ServiceNotify, AddressesThatFail) {
  struct Case {
    std::string address;
    std::string error;
  };
  // The longest path and abstract name that fit, and one byte more.
  const std::string fitPath = "/" + std::string(106, 'p');
  const std::string fitName = "@" + std::string(107, 'n');
  const std::string longPath = fitPath + "p";
  const std::string longName = fitName + "n";
  const std::vector<Case> cases = {
      {"notify.sock", "notify socket notify.sock: not an absolute path or an abstract name"},
      {"vsock:2:1234", "notify socket vsock:2:1234: not an absolute path or an abstract name"},
      {"/nonexistent/notify",
       "notify socket /nonexistent/notify: sendto: no such file or directory"},
      {"@relay-proxy-test/nobody-listens",
       "notify socket @relay-proxy-test/nobody-listens: sendto: connection refused"},
      {fitPath, "notify socket " + fitPath + ": sendto: no such file or directory"},
      {fitName, "notify socket " + fitName + ": sendto: connection refused"},
      {longPath, "notify socket " + longPath + ": address too long"},
      {longName, "notify socket " + longName + ": address too long"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(base::NotifyServiceManagerAt(c.address, "READY=1").Text(), c.error);
  }
}

// A receiver that reads nothing fills its queue; further sends fail at once instead of
// stalling the caller's event loop.
TEST(ServiceNotify, FullQueueFailsInsteadOfWaiting) {
  NotifyListener listener(true);
  base::Error err;
  int sent = 0;
  for (; sent < 10000 && !err; ++sent)
    err = base::NotifyServiceManagerAt(listener.address(), "X=1");
  ASSERT_TRUE(err) << "10000 datagrams queued";
  EXPECT_GT(sent, 1);
  EXPECT_EQ(err.Text(),
            "notify socket " + listener.address() + ": sendto: resource temporarily unavailable");
  EXPECT_EQ(listener.Receive(0ms), std::optional<std::string>("X=1"));
}

}  // namespace
