// Waiting for a client stream to become readable: the wait an idle tunnel direction makes
// before it takes a copy buffer.
#include "base/prefixed_stream.h"
#include "base/tcp_stream.h"
#include "support/loopback.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/write.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>

namespace {

using namespace std::chrono_literals;

struct WaitCase {
  const char* name;
  std::string leftover;  // bytes a request reader took beyond the request ("" = bare socket)
  bool readyAtOnce;      // whether the stream is readable before the peer sends anything
};

class ReadableWait : public ::testing::TestWithParam<WaitCase> {};

// The wait never completes inside the call that starts it (a reader that loops would otherwise
// nest deeper with every turn), completes at once when the stream is readable, and otherwise
// once the peer sends or goes away.
TEST_P(ReadableWait, CompletesOnceReadableAndNeverInline) {
  const WaitCase& c = GetParam();
  for (const bool peerCloses : {false, true}) {
    SCOPED_TRACE(peerCloses ? "peer closes" : "peer sends");
    boost::asio::io_context io;
    auto [server, client] = testsupport::ConnectedPair(io);
    std::shared_ptr<base::ByteStream> stream = std::make_shared<base::TcpStream>(std::move(server));
    if (!c.leftover.empty()) {
      stream = std::make_shared<base::PrefixedStream>(c.leftover, stream);
    }
    EXPECT_EQ(stream->ReadReady(), c.readyAtOnce);

    bool done = false;
    stream->AsyncWaitReadable(io.get_executor(), [&done] { done = true; });
    EXPECT_FALSE(done);

    // Nothing from the peer yet: only a ready stream completes.
    io.run_for(50ms);
    EXPECT_EQ(done, c.readyAtOnce);

    if (peerCloses) {
      client.close();
    } else {
      boost::asio::write(client, boost::asio::buffer(std::string("x")));
    }
    for (int i = 0; i < 100 && !done; ++i) io.run_for(20ms);
    EXPECT_TRUE(done);
  }
}

INSTANTIATE_TEST_SUITE_P(Streams, ReadableWait,
                         ::testing::Values(WaitCase{"Socket", "", false},
                                           WaitCase{"Leftover", "GET", true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
