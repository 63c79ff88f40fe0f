/*
 * Exercises base::Pipe, whose writer coroutine stays suspended until the reading side has taken
 * its bytes or an end is closed. Each test spawns coroutines on its own io_context, and they
 * advance only while Drain runs it. Between drains the test plays the reader itself through
 * Pending and Consume, or leaves that to a ready callback or a Read coroutine. Results land in
 * optionals, so an empty one means the operation is still waiting.
 */
#include "base/pipe.h"

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

namespace asio = boost::asio;
using base::IoResult;
using base::Pipe;

// Starts a Write of |data| on |pipe|; the result lands in |out| when it completes.
void StartWrite(asio::io_context& io, std::shared_ptr<Pipe> pipe, const std::string& data,
                std::optional<IoResult>& out) {
  // The coroutine keeps |data| and |out| by reference and first runs in a later Drain, so both
  // must be named objects that outlive the write; a temporary string would dangle.
  asio::co_spawn(
      io,
      [pipe, &data, &out]() -> asio::awaitable<void> {
        out = co_await pipe->Write(asio::buffer(data));
      },
      asio::detached);
}

void Drain(asio::io_context& io) {
  // A run that ends for lack of work leaves the context stopped, and without the restart the next
  // run_for would return at once and run nothing.
  io.restart();
  io.run_for(std::chrono::milliseconds(50));
}

std::string PendingText(const Pipe& pipe) {
  auto p = pipe.Pending();
  return std::string(reinterpret_cast<const char*>(p.data()), p.size());
}

TEST(Pipe, WriteWaitsUntilEveryByteIsTaken) {
  asio::io_context io;
  auto pipe = std::make_shared<Pipe>();
  const std::string data = "hello world";
  std::optional<IoResult> result;
  StartWrite(io, pipe, data, result);
  Drain(io);
  ASSERT_FALSE(result);
  EXPECT_EQ(PendingText(*pipe), "hello world");

  // Takes "hello " from the 11 bytes offered, leaving the 5 of "world" pending.
  pipe->Consume(6);
  Drain(io);
  EXPECT_FALSE(result) << "a partly taken write must keep waiting";
  EXPECT_EQ(PendingText(*pipe), "world");

  pipe->Consume(5);
  EXPECT_TRUE(pipe->Pending().empty());
  Drain(io);
  ASSERT_TRUE(result);
  EXPECT_EQ(result->n, data.size());
  EXPECT_FALSE(result->err);
}

TEST(Pipe, ReadyCallbackSeesTheOfferAndMayTakeItAtOnce) {
  asio::io_context io;
  auto pipe = std::make_shared<Pipe>();
  std::vector<std::string> seen;
  // Consuming inside the callback must be enough to finish the write, as the test itself never
  // calls Consume here.
  pipe->SetReadyCallback([&] {
    seen.push_back(PendingText(*pipe));
    pipe->Consume(pipe->Pending().size());
  });
  const std::string a = "first", b = "second";
  std::optional<IoResult> ra, rb;
  StartWrite(io, pipe, a, ra);
  Drain(io);
  ASSERT_TRUE(ra);
  EXPECT_EQ(ra->n, a.size());
  StartWrite(io, pipe, b, rb);
  Drain(io);
  ASSERT_TRUE(rb);
  EXPECT_FALSE(rb->err);
  // Closing calls the callback once more with nothing pending, which gives the final "" in |seen|;
  // no Drain follows, so that call must happen inside CloseWrite.
  pipe->CloseWrite();
  EXPECT_EQ(seen, (std::vector<std::string>{"first", "second", ""}));
}

TEST(Pipe, CloseReadFailsTheWaitingAndEveryLaterWrite) {
  asio::io_context io;
  auto pipe = std::make_shared<Pipe>();
  const std::string data = "0123456789";
  std::optional<IoResult> first, later;
  StartWrite(io, pipe, data, first);
  Drain(io);
  // With 4 of 10 bytes taken before the close, the write must report both n = 4 and the error.
  pipe->Consume(4);
  pipe->CloseRead();
  Drain(io);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->n, 4u);
  EXPECT_TRUE(first->err.Is(base::ErrClosedPipe()));
  EXPECT_TRUE(pipe->ReadClosed());

  StartWrite(io, pipe, data, later);
  Drain(io);
  ASSERT_TRUE(later);
  EXPECT_EQ(later->n, 0u);
  EXPECT_TRUE(later->err.Is(base::ErrClosedPipe()));
  EXPECT_EQ(later->err.Text(), "io: read/write on closed pipe");
}

TEST(Pipe, AwaitableReadTakesBytesAcrossReadsAndSeesTheClose) {
  asio::io_context io;
  auto pipe = std::make_shared<Pipe>();
  const std::string data = "abcdefgh";
  std::optional<IoResult> written;
  std::string got;
  base::Error endErr;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        // Smaller than the 8 bytes written, so one write has to feed at least three reads.
        char buf[3];
        for (int i = 0; i < 10; ++i) {
          IoResult r = co_await pipe->Read(asio::buffer(buf));
          got.append(buf, r.n);
          if (r.err) {
            endErr = r.err;
            co_return;
          }
        }
      },
      asio::detached);
  Drain(io);  // the reader waits for a writer
  StartWrite(io, pipe, data, written);
  Drain(io);
  ASSERT_TRUE(written);
  EXPECT_EQ(written->n, data.size());
  EXPECT_EQ(got, data);
  pipe->CloseWrite();
  Drain(io);
  EXPECT_TRUE(endErr.Is(base::ErrEOF()));
}

TEST(Pipe, CloseWriteCarriesItsErrorAndRefusesLaterWrites) {
  asio::io_context io;
  auto pipe = std::make_shared<Pipe>();
  const base::Error boom = base::Error::New("boom");
  // Closed before any read or write starts: the later reader gets this error, the later writer
  // ErrClosedPipe.
  pipe->CloseWrite(boom);
  ASSERT_TRUE(pipe->WriteClosed());
  EXPECT_TRUE(pipe->WriteClosed()->Is(boom));
  std::optional<IoResult> readResult, writeResult;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        char buf[4];
        readResult = co_await pipe->Read(asio::buffer(buf));
      },
      asio::detached);
  const std::string data = "x";
  StartWrite(io, pipe, data, writeResult);
  Drain(io);
  ASSERT_TRUE(readResult);
  EXPECT_TRUE(readResult->err.Is(boom));
  ASSERT_TRUE(writeResult);
  EXPECT_TRUE(writeResult->err.Is(base::ErrClosedPipe()));
}

TEST(Pipe, EmptyWriteReturnsAtOnce) {
  asio::io_context io;
  auto pipe = std::make_shared<Pipe>();
  int readyCalls = 0;
  pipe->SetReadyCallback([&] { ++readyCalls; });
  const std::string empty;
  std::optional<IoResult> result;
  StartWrite(io, pipe, empty, result);
  Drain(io);
  ASSERT_TRUE(result);
  EXPECT_EQ(result->n, 0u);
  EXPECT_FALSE(result->err);
  // An empty write offers nothing to take, so the reader must not be woken for it.
  EXPECT_EQ(readyCalls, 0);
}

}  // namespace
