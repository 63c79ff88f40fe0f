#include "base/pipe.h"

#include <boost/asio/async_result.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <cstring>
#include <utility>

namespace base {

namespace asio = boost::asio;

Pipe::~Pipe() {
  // Write does not touch the pipe after it resumes, so a blocked writer can be completed. A
  // waiting Read would, so its handler is dropped with the pipe.
  if (writer_) FinishWriter(ErrClosedPipe());
}

asio::awaitable<IoResult> Pipe::Write(asio::const_buffer buf) {
  if (readClosed_ || writeClosed_) co_return IoResult{0, ErrClosedPipe()};
  if (buf.size() == 0) co_return IoResult{};
  co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(IoResult)>(
      [this, buf](auto handler) {
        // The coroutine is suspended here, so the consumer may take bytes (and complete the
        // write) from inside the ready callback.
        offered_ = static_cast<const uint8_t*>(buf.data());
        offeredSize_ = buf.size();
        taken_ = 0;
        writer_ = Waiter<void(IoResult)>(std::move(handler));
        WakeReader();
        NotifyReady();
      },
      asio::use_awaitable);
}

void Pipe::CloseWrite(Error err) {
  if (writeClosed_) return;
  writeClosed_ = err ? std::move(err) : ErrEOF();
  WakeReader();
  NotifyReady();
}

std::span<const uint8_t> Pipe::Pending() const {
  if (!writer_) return {};
  return {offered_ + taken_, offeredSize_ - taken_};
}

void Pipe::Consume(size_t n) {
  if (!writer_) return;
  taken_ += std::min(n, offeredSize_ - taken_);
  if (taken_ == offeredSize_) FinishWriter({});
}

std::optional<Error> Pipe::WriteClosed() const { return writeClosed_; }

void Pipe::CloseRead() {
  readClosed_ = true;
  if (writer_) FinishWriter(ErrClosedPipe());
  WakeReader();
}

bool Pipe::ReadClosed() const { return readClosed_; }

void Pipe::SetReadyCallback(std::function<void()> cb) { ready_ = std::move(cb); }

asio::awaitable<IoResult> Pipe::Read(asio::mutable_buffer buf) {
  for (;;) {
    if (readClosed_) co_return IoResult{0, ErrClosedPipe()};
    auto pending = Pending();
    if (!pending.empty()) {
      size_t n = std::min(pending.size(), buf.size());
      std::memcpy(buf.data(), pending.data(), n);
      Consume(n);
      co_return IoResult{n, {}};
    }
    if (writeClosed_) co_return IoResult{0, *writeClosed_};
    if (buf.size() == 0) co_return IoResult{};
    co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
        [this](auto handler) {
          reader_ = Waiter<void()>(std::move(handler));
        },
        asio::use_awaitable);
  }
}

void Pipe::FinishWriter(Error err) {
  IoResult result{taken_, std::move(err)};
  offered_ = nullptr;
  offeredSize_ = 0;
  taken_ = 0;
  writer_.Release(std::move(result));
}

void Pipe::WakeReader() { reader_.Release(); }

void Pipe::NotifyReady() {
  if (!ready_) return;
  // A copy: the callback may replace itself.
  auto cb = ready_;
  cb();
}

}  // namespace base
