// The byte relay of one tunnel direction: how it ends, what it logs, how it copies.
#include "proxy/transfer.h"
#include "base/tcp_stream.h"
#include "base/wake_slot.h"
#include "support/loopback.h"
#include "support/memory_stream.h"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <regex>
#include <thread>

namespace {

using namespace std::chrono_literals;
using testsupport::ScriptedStream;

using Side = proxy::TransferEnds::Side;

// Counts the transfers' ends down from the number started and keeps what each one said.
struct Ends : proxy::TransferEnds {
  // n must equal the number of transfers started with this object, or Wait returns too early or
  // not at all.
  explicit Ends(int n) : left(n) {}
  // The end is recorded and counted before the wake, so a resumed Wait already sees both. With two
  // transfers the first wake finds left at 1 and Wait goes back to waiting.
  void TransferEnded(int /*direction*/, const base::Error& err, Side where) override {
    seen.emplace_back(err, where);
    left--;
    ended.Wake();
  }
  // Returns once every transfer has reported its end.
  boost::asio::awaitable<void> Wait() {
    while (left > 0) co_await ended.Wait();
  }
  int64_t left;  // below 0 when a transfer reported its end more than once
  base::WakeSlot ended;
  // In the order in which the ends were reported, one entry for each call.
  std::vector<std::pair<base::Error, Side>> seen;
};

// The defaults differ from a good run, where waitCount is 0 and there is one line, so an outcome
// that was not filled in cannot pass for one.
struct Outcome {
  std::vector<std::string> lines;
  int64_t waitCount = -1;
  Side where = Side::kNone;
};

// Starts a transfer on the task's own executor and returns once it has ended.
boost::asio::awaitable<void> TransferToEnd(std::shared_ptr<base::ByteStream> dst,
                                           std::shared_ptr<base::ByteStream> src,
                                           std::shared_ptr<Ends> ends, base::Logger logger,
                                           std::string_view group = {}) {
  // ends is copied, not moved, because the wait below still needs it. group is only a view: the
  // coroutine keeps the pointer, not the characters, so they must live until the transfer has
  // taken them. The literal "t" does.
  proxy::startTransfer(co_await boost::asio::this_coro::executor, std::move(dst), std::move(src),
                       ends, 0, std::move(logger), group);
  co_await ends->Wait();
}

Outcome RunTransfer(std::shared_ptr<base::ByteStream> dst, std::shared_ptr<base::ByteStream> src) {
  testsupport::LogCapture log;
  auto ends = std::make_shared<Ends>(1);
  // The group comes as the task's own argument, as the request handler gives it.
  testsupport::RunSync(TransferToEnd(dst, src, ends, log.logger(), "t"));
  // left is 0 after exactly one report and -1 after two, which is how the tests notice a transfer
  // that ends twice.
  return {log.Lines(), ends->left, ends->seen.empty() ? Side::kNone : ends->seen[0].second};
}

// Puts text in front of the message and keeps the cause inside the new error, so the cause can
// still be recognised however often it is wrapped. Wrapping ErrClosedPipe as "inner" and then
// "outer" reads "outer: inner: io: read/write on closed pipe".
base::Error Wrapped(const char* text, base::Error cause) {
  return base::Error::Wrap(std::string(text) + ": " + cause.Text(), cause);
}

// setup scripts both streams before the transfer starts, and line is the complete log record
// expected, level and byte count included.
struct EndCase {
  const char* name;
  std::function<void(ScriptedStream& dst, ScriptedStream& src)> setup;
  std::string line;
  Side where;  // which end failed
};

class TransferEnd : public ::testing::TestWithParam<EndCase> {};

TEST_P(TransferEnd, OneRecordThenCountDown) {
  auto dst = std::make_shared<ScriptedStream>();
  auto src = std::make_shared<ScriptedStream>();
  // Must come before RunTransfer, which runs the transfer to its end before returning.
  GetParam().setup(*dst, *src);
  Outcome out = RunTransfer(dst, src);
  // Exactly one record for each transfer; stopping here also keeps lines[0] below within bounds.
  ASSERT_EQ(out.lines.size(), 1u);
  EXPECT_EQ(out.lines[0], GetParam().line);
  EXPECT_EQ(out.waitCount, 0);
  EXPECT_EQ(out.where, GetParam().where);
  // Only a clean end of the source is passed on to the destination as the end of its input.
  EXPECT_EQ(dst->closeWriteCalls, GetParam().where == Side::kNone ? 1 : 0);
}

// The rows fix how an end is classed. A reset, a broken pipe and a closed pipe are ordinary ways
// for a connection to go and are logged at DEBUG; other failures are logged at ERROR. In both
// cases t.n counts the bytes the destination took, not those read from the source.
INSTANTIATE_TEST_SUITE_P(
    Table, TransferEnd,
    ::testing::Values(
        EndCase{"SourceEndsAtOnce", [](ScriptedStream&, ScriptedStream&) {},
                "level=DEBUG msg=\"Successfully transfered\" t.n=0", Side::kNone},
        EndCase{"SourceEnds",
                [](ScriptedStream&, ScriptedStream& src) {
                  // Two pieces of 3 and 2 bytes, so the count adds up over the writes to t.n=5.
                  src.pieces = {"abc", "de"};
                },
                "level=DEBUG msg=\"Successfully transfered\" t.n=5", Side::kNone},
        EndCase{"ReadResetByPeer",
                [](ScriptedStream&, ScriptedStream& src) {
                  src.pieces = {"abc"};
                  // The read fails only after the piece has been delivered, so the 3 bytes already
                  // passed on still count.
                  src.readEnd = Wrapped("read tcp a->b", base::Error::FromErrno(ECONNRESET));
                },
                "level=DEBUG msg=\"Connection closed during io.Copy\" t.err=\"read tcp a->b: "
                "Connection reset by peer\" t.n=3",
                Side::kSource},
        EndCase{"WriteBrokenPipe",
                [](ScriptedStream& dst, ScriptedStream& src) {
                  src.pieces = {"abc", "def"};
                  // Writes are numbered from 0, so "abc" goes through and "def" fails. Six bytes
                  // were read, but t.n stays at 3.
                  dst.failWriteAt = 1;
                  dst.writeErr = Wrapped("write tcp a->b", base::Error::FromErrno(EPIPE));
                },
                "level=DEBUG msg=\"Connection closed during io.Copy\" t.err=\"write tcp a->b: "
                "Broken pipe\" t.n=3",
                Side::kDestination},
        EndCase{"WriteClosedPipeWrappedTwice",
                [](ScriptedStream& dst, ScriptedStream& src) {
                  src.pieces = {"abc"};
                  // The very first write fails, hence t.n=0 although three bytes were read.
                  dst.failWriteAt = 0;
                  dst.writeErr = Wrapped("outer", Wrapped("inner", base::ErrClosedPipe()));
                },
                "level=DEBUG msg=\"Connection closed during io.Copy\" t.err=\"outer: inner: io: "
                "read/write on closed pipe\" t.n=0",
                Side::kDestination},
        EndCase{"ReadOtherError",
                [](ScriptedStream&, ScriptedStream& src) {
                  src.pieces = {"abcd"};
                  // An error with plain text and no errno or known cause inside, so it cannot
                  // match any of the quiet ends.
                  src.readEnd = base::Error::New("stream error: stream ID 3; CANCEL");
                },
                "level=ERROR msg=\"Error calling io.Copy\" t.err=\"stream error: stream ID 3; "
                "CANCEL\" t.n=4",
                Side::kSource},
        EndCase{"WriteOtherErrno",
                [](ScriptedStream& dst, ScriptedStream& src) {
                  src.pieces = {"abc"};
                  dst.failWriteAt = 0;
                  // Built just like the broken pipe above, with another errno. It shows that the
                  // value decides the level, not the mere presence of a system error.
                  dst.writeErr = Wrapped("write tcp a->b", base::Error::FromErrno(ETIMEDOUT));
                },
                "level=ERROR msg=\"Error calling io.Copy\" t.err=\"write tcp a->b: Connection "
                "timed out\" t.n=0",
                Side::kDestination},
        EndCase{"ShortWrite",
                [](ScriptedStream& dst, ScriptedStream& src) {
                  src.pieces = {"abcdef"};
                  // The destination takes 2 of the 6 bytes and gives no error of its own. The
                  // transfer must notice the difference itself, report "short write" and count the
                  // 2 bytes.
                  dst.shortWriteLimit = 2;
                },
                "level=ERROR msg=\"Error calling io.Copy\" t.err=\"short write\" t.n=2",
                Side::kDestination}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Transfer, LargePayloadIntactInBoundedWrites) {
  std::string payload(200 * 1024 + 7, '\0');
  // i * 31 alone repeats every 256 bytes, which could hide chunks that were swapped or sent twice.
  // The second term shifts the pattern by one every 977 bytes, so such chunks differ.
  for (size_t i = 0; i < payload.size(); i++) payload[i] = static_cast<char>(i * 31 + i / 977);
  auto dst = std::make_shared<ScriptedStream>();
  // The whole payload is a single piece, so it is the transfer that has to cut it to the size of
  // its buffer.
  auto src = std::make_shared<ScriptedStream>(std::deque<std::string>{payload});
  Outcome out = RunTransfer(dst, src);
  EXPECT_EQ(dst->written, payload);
  for (size_t n : dst->writeSizes) EXPECT_LE(n, proxy::kCopyBufferSize);
  // The length divided by the buffer size, rounded up: every write but the last must be full, so
  // needlessly small writes fail here too.
  EXPECT_EQ(dst->writeSizes.size(),
            (payload.size() + proxy::kCopyBufferSize - 1) / proxy::kCopyBufferSize);
  ASSERT_EQ(out.lines.size(), 1u);
  EXPECT_EQ(out.lines[0],
            "level=DEBUG msg=\"Successfully transfered\" t.n=" + std::to_string(payload.size()));
}

// A destination that takes its time: the source is not read again until the write is done.
class SlowSink : public testsupport::ReadableAtOnce<base::ByteStream> {
 public:
  // Only a reference is kept, so the source must outlive the sink. The test below declares the
  // source first, which destroys it last.
  explicit SlowSink(const ScriptedStream& src) : src_(src) {}
  boost::asio::awaitable<base::IoResult> Read(boost::asio::mutable_buffer) override {
    co_return base::IoResult{0, base::ErrEOF()};
  }
  base::Error CloseWrite() override { return {}; }
  boost::asio::awaitable<base::IoResult> Write(boost::asio::const_buffer buf) override {
    // The read count is taken before the pause and compared after it. While the timer is pending
    // the executor is free to run other work, so a read started during this write would raise the
    // count.
    const size_t before = src_.readCalls;
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, 2ms);
    co_await timer.async_wait(boost::asio::use_awaitable);
    if (src_.readCalls != before) readAhead = true;
    written += buf.size();
    // Reports the full size, since anything less would end the transfer as a short write.
    co_return base::IoResult{buf.size(), {}};
  }

  bool readAhead = false;
  size_t written = 0;

 private:
  const ScriptedStream& src_;
};

TEST(Transfer, NothingReadAheadOfTheWrite) {
  // The payload is far larger than one piece, so many writes follow one another and each one gives
  // a premature read a chance to show.
  auto src = std::make_shared<ScriptedStream>(testsupport::Pieces(std::string(100000, 'x'), 9000));
  auto dst = std::make_shared<SlowSink>(*src);
  RunTransfer(dst, src);
  EXPECT_FALSE(dst->readAhead);
  EXPECT_EQ(dst->written, 100000u);
}

// Real sockets: a client that resets its connection while its direction is reading.
TEST(Transfer, ClientResetEndsQuietly) {
  boost::asio::io_context io;
  auto [server, client] = testsupport::ConnectedPair(io);
  auto src = std::make_shared<base::TcpStream>(std::move(server));
  auto dst = std::make_shared<ScriptedStream>();
  testsupport::LogCapture log;
  auto ends = std::make_shared<Ends>(1);
  // Starting it here only queues or prepares work on io, which is not run until RunOn below.
  proxy::startTransfer(io.get_executor(), dst, src, ends, 0, log.logger().WithGroup("t"));
  // The coroutine reaches its captures through the lambda object, a temporary that lives until
  // this whole statement ends. That is long enough because RunOn does not return before the
  // coroutine is done.
  testsupport::RunOn(
      io,
      [&]() -> boost::asio::awaitable<void> {
        // The temporary string lasts until the co_await expression is complete, so the buffer
        // stays valid while the write is suspended.
        co_await boost::asio::async_write(client, boost::asio::buffer(std::string("hello")),
                                          boost::asio::use_awaitable);
        // Gives the transfer time to read and pass on the five bytes. A reset may discard data
        // still waiting in the receiver's socket, and then neither "hello" nor t.n=5 would hold.
        boost::asio::steady_timer timer(io, 100ms);
        co_await timer.async_wait(boost::asio::use_awaitable);
        testsupport::ResetClose(client);
        co_await ends->Wait();
      }(),
      10s);
  EXPECT_EQ(dst->written, "hello");
  auto lines = log.Lines();
  ASSERT_EQ(lines.size(), 1u);
  // The ports are chosen by the system, so they are matched as digits; regex_match still requires
  // the whole line to fit.
  const std::regex want(
      "level=DEBUG msg=\"Connection closed during io.Copy\" t.err=\"read tcp "
      "127\\.0\\.0\\.1:[0-9]+->127\\.0\\.0\\.1:[0-9]+: connection reset by peer\" t.n=5");
  EXPECT_TRUE(std::regex_match(lines[0], want)) << lines[0];
}

// Real sockets: writing to a client that has gone away.
TEST(Transfer, ClientGoneEndsQuietly) {
  boost::asio::io_context io;
  auto [server, client] = testsupport::ConnectedPair(io);
  // The connection is reset before the transfer begins, so the failure must come from a write and
  // not from a read.
  testsupport::ResetClose(client);
  auto dst = std::make_shared<base::TcpStream>(std::move(server));
  std::deque<std::string> pieces;
  // 200 pieces of 32768 bytes, over 6 MB in all, so that many more writes follow if the system
  // accepts the first ones before reporting the reset.
  for (int i = 0; i < 200; i++) pieces.push_back(std::string(32768, 'p'));
  auto src = std::make_shared<ScriptedStream>(std::move(pieces));
  testsupport::LogCapture log;
  auto ends = std::make_shared<Ends>(1);
  testsupport::RunOn(io, TransferToEnd(dst, src, ends, log.logger().WithGroup("t")), 10s);
  auto lines = log.Lines();
  ASSERT_EQ(lines.size(), 1u);
  // Only the beginning is compared, because the ports vary and the system may report either a
  // reset or a broken pipe.
  EXPECT_THAT(lines[0], ::testing::StartsWith(
                            "level=DEBUG msg=\"Connection closed during io.Copy\" t.err=\"write "
                            "tcp 127.0.0.1:"));
  EXPECT_EQ(ends->left, 0);
}

// Real sockets drained by another thread: two transfers whose sources are always ready and
// whose clients always take the bytes at once both make progress; neither runs to its end
// before the other starts.
TEST(Transfer, BusyTransfersTakeTurns) {
  constexpr int kPieces = 64;
  boost::asio::io_context io;
  auto [serverA, clientA] = testsupport::ConnectedPair(io);
  auto [serverB, clientB] = testsupport::ConnectedPair(io);
  // The reads block on a thread of their own, outside io, so the transfers find room in the socket
  // without io having to run anything for the client. The loop ends with the first error, which
  // includes the end of the stream. The socket is held by reference and must outlive the thread.
  auto drain = [](boost::asio::ip::tcp::socket& s) {
    return std::thread([&s] {
      std::vector<char> buf(256 * 1024);
      boost::system::error_code ec;
      while (!ec) s.read_some(boost::asio::buffer(buf), ec);
    });
  };
  std::thread drainA = drain(clientA);
  std::thread drainB = drain(clientB);
  // Builds a fresh 2 MiB for each source, kPieces pieces of 32768 bytes.
  auto piecesOf = [&] { return testsupport::Pieces(std::string(kPieces * 32768, 'p'), 32768); };
  auto srcA = std::make_shared<ScriptedStream>(piecesOf());
  auto srcB = std::make_shared<ScriptedStream>(piecesOf());
  auto dstA = std::make_shared<base::TcpStream>(std::move(serverA));
  auto dstB = std::make_shared<base::TcpStream>(std::move(serverB));
  testsupport::LogCapture log;
  auto ends = std::make_shared<Ends>(2);
  size_t aReadsWhenBStarted = 0;
  proxy::startTransfer(io.get_executor(), dstA, srcA, ends, 0, log.logger());
  // Runs only when io gets round to it, after transfer A has been started. Had A kept the thread
  // to itself, all of its reads would be done by then.
  boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> {
        // Sampled before B is started, so it holds only what A read before giving up its turn.
        aReadsWhenBStarted = srcA->readCalls;
        proxy::startTransfer(io.get_executor(), dstB, srcB, ends, 1, log.logger());
        co_return;
      },
      boost::asio::detached);
  testsupport::RunOn(io, ends->Wait(), 20s);
  // Closing the server sides ends the blocking reads of the drain threads. The joins must come
  // after this, or they would wait forever, and before the threads go out of scope, since
  // destroying a joinable std::thread terminates the program.
  dstA->Close();
  dstB->Close();
  drainA.join();
  drainB.join();
  // 64 reads bring the pieces and at least one more finds the end, so a source read to its end
  // counts 65 or more.
  EXPECT_GT(srcA->readCalls, static_cast<size_t>(kPieces));
  // A may have made fewer than 32 of its reads when B gets its turn.
  EXPECT_LT(aReadsWhenBStarted, static_cast<size_t>(kPieces) / 2);
}

}  // namespace
