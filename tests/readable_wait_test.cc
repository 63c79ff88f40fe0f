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
#include <optional>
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

// A read at once gives what is there (the leftover first), nothing while the peer is silent,
// and the end once the peer has closed. A run of reads at once is bounded, so a busy stream
// goes through the event loop now and then and other streams get their turn.
TEST_P(ReadableWait, ReadNowTakesWhatIsThereAndEndsRunsOfReads) {
  const WaitCase& c = GetParam();
  boost::asio::io_context io;
  auto [server, client] = testsupport::ConnectedPair(io);
  std::shared_ptr<base::ByteStream> stream = std::make_shared<base::TcpStream>(std::move(server));
  if (!c.leftover.empty()) {
    stream = std::make_shared<base::PrefixedStream>(c.leftover, stream);
  }
  char buf[64];
  std::optional<base::IoResult> now = stream->ReadNow(boost::asio::buffer(buf));
  EXPECT_EQ(now.has_value(), c.readyAtOnce);
  if (now) {
    EXPECT_EQ(std::string(buf, now->n), c.leftover);
  }
  EXPECT_FALSE(stream->ReadNow(boost::asio::buffer(buf)));

  const std::string sent(200, 's');
  boost::asio::write(client, boost::asio::buffer(sent));
  std::string got;
  int quiet = 0;  // reads at once that gave nothing although bytes were there
  for (int i = 0; i < 1000 && got.size() < sent.size(); ++i) {
    now = stream->ReadNow(boost::asio::buffer(buf, 1));
    if (!now) {
      ++quiet;
      continue;
    }
    ASSERT_FALSE(now->err) << now->err.Text();
    got.append(buf, now->n);
  }
  EXPECT_EQ(got, sent);
  EXPECT_GT(quiet, 0) << "200 reads in a row at once: the run never ended";

  client.close();
  for (int i = 0; i < 100 && !(now = stream->ReadNow(boost::asio::buffer(buf))); ++i) {
    io.run_for(10ms);
  }
  ASSERT_TRUE(now);
  EXPECT_TRUE(now->err.Is(base::ErrEOF())) << now->err.Text();
}

INSTANTIATE_TEST_SUITE_P(Streams, ReadableWait,
                         ::testing::Values(WaitCase{"Socket", "", false},
                                           WaitCase{"Leftover", "GET", true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
