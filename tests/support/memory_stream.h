// In-memory byte streams and helpers for tests of code that reads and writes base::ByteStream.
//
//   testsupport::ScriptedStream s({"GET / HTTP/1.1\r\n", "\r\n"});
//   s.failWriteAt = 2;                      // the third Write call fails
//   auto err = testsupport::RunSync(WriteSomething(s));
#pragma once

#include "base/error.h"
#include "base/log.h"
#include "base/stream.h"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <deque>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace testsupport {

// For fakes whose reads never wait: ready at once, and a wait completes on the next turn of
// the loop. |Base| is a byte stream or a response body.
template <typename Base>
class ReadableAtOnce : public Base {
 public:
  bool ReadReady() override { return true; }
  void AsyncWaitReadable(const boost::asio::any_io_executor& ex,
                         base::ReadableHandler done) override {
    base::PostReadable(ex, std::move(done));
  }
};

// Reads come from a script of pieces (each Read returns at most one piece); after the script,
// Read returns |readEnd| (ErrEOF() by default). Writes are recorded; the write with index
// |failWriteAt| (0-based) fails with |writeErr| after accepting nothing.
class ScriptedStream : public ReadableAtOnce<base::ByteStream> {
 public:
  explicit ScriptedStream(std::deque<std::string> pieces = {}) : pieces(std::move(pieces)) {}

  boost::asio::awaitable<base::IoResult> Read(boost::asio::mutable_buffer buf) override;
  boost::asio::awaitable<base::IoResult> Write(boost::asio::const_buffer buf) override;
  // Counted; writes go on being recorded.
  base::Error CloseWrite() override {
    ++closeWriteCalls;
    return {};
  }

  std::deque<std::string> pieces;
  base::Error readEnd = base::ErrEOF();
  size_t readCalls = 0;
  int closeWriteCalls = 0;

  std::string written;
  std::vector<size_t> writeSizes;
  int failWriteAt = -1;
  base::Error writeErr = base::Error::New("injected write failure");
  // When set, every Write accepts at most this many bytes and reports no error.
  std::optional<size_t> shortWriteLimit;
};

// Splits |s| into pieces of |size| bytes.
std::deque<std::string> Pieces(const std::string& s, size_t size);

// Runs |a| on |io| (handling other work of |io| meanwhile) until it completes, and returns its
// value. Throws when it has not completed within |timeout|.
template <typename T>
T RunOn(boost::asio::io_context& io, boost::asio::awaitable<T> a,
        std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
  auto fut = boost::asio::co_spawn(io, std::move(a), boost::asio::use_future);
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  io.restart();
  while (fut.wait_for(std::chrono::seconds(0)) != std::future_status::ready &&
         std::chrono::steady_clock::now() < deadline) {
    io.run_one_until(deadline);
    if (io.stopped()) io.restart();
  }
  if (fut.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
    throw std::runtime_error("RunOn: coroutine did not finish in time");
  }
  return fut.get();
}

// Runs |a| on a private io_context until it completes and returns its value.
template <typename T>
T RunSync(boost::asio::awaitable<T> a) {
  boost::asio::io_context io;
  return RunOn(io, std::move(a));
}

// A DEBUG-level logger whose records (without the time field) are kept for inspection.
// Safe to use from several threads.
class LogCapture {
 public:
  LogCapture();
  const base::Logger& logger() const { return logger_; }
  // Every record so far, each line without "time=... " and without the trailing newline.
  std::vector<std::string> Lines() const;
  // The records whose text contains |needle|.
  std::vector<std::string> Find(const std::string& needle) const;
  // All records joined by newlines, for failure messages.
  std::string Text() const;

 private:
  struct Shared {
    mutable std::mutex mu;
    std::vector<std::string> lines;
  };
  std::shared_ptr<Shared> shared_;
  base::Logger logger_;
};

}  // namespace testsupport
