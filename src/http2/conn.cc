#include "http2/conn.h"

namespace http2 {

Conn::Conn(uint64_t sid, std::shared_ptr<base::Pipe> ioInc, std::shared_ptr<ResponseBody> ioOut,
           bool isTcp, Cleanup cleanup, TransportClose transport)
    : sid_(sid),
      IoInc(std::move(ioInc)),
      IoOut(std::move(ioOut)),
      transport(std::move(transport)),
      isTcp_(isTcp),
      cleanup_(std::move(cleanup)) {}

base::Error Conn::closedError() const {
  return base::Errorf("HTTP req %llu was closed", static_cast<unsigned long long>(sid_));
}

// Read and Write hand back the stream's own operation while it is open instead of wrapping it
// in a coroutine of their own: a waiting tunnel holds one frame less.
boost::asio::awaitable<base::IoResult> Conn::Read(boost::asio::mutable_buffer buf) {
  if (!alive_.load()) return base::Ready(base::IoResult{0, closedError()});
  if (!IoOut) return base::Ready(base::IoResult{0, base::ErrEOF()});
  return IoOut->Read(buf);
}

boost::asio::awaitable<base::IoResult> Conn::Write(boost::asio::const_buffer buf) {
  if (!alive_.load()) return base::Ready(base::IoResult{0, closedError()});
  if (!IoInc) return base::Ready(base::IoResult{0, base::ErrClosedPipe()});
  return IoInc->Write(buf);
}

std::optional<base::IoResult> Conn::ReadNow(boost::asio::mutable_buffer buf) {
  if (!alive_.load()) return base::IoResult{0, closedError()};
  if (!IoOut) return base::IoResult{0, base::ErrEOF()};
  return IoOut->ReadNow(buf);
}

bool Conn::ReadReady() { return !alive_.load() || !IoOut || IoOut->ReadReady(); }

void Conn::AsyncWaitReadable(const boost::asio::any_io_executor& ex, base::ReadableHandler done) {
  if (!alive_.load() || !IoOut) return base::PostReadable(ex, std::move(done));
  IoOut->AsyncWaitReadable(ex, std::move(done));
}

boost::asio::awaitable<base::Error> Conn::Close() { co_return co_await doClose(); }

boost::asio::awaitable<base::Error> Conn::doClose() {
  // Copies: the cleanup may drop the registry's reference to this Conn.
  Cleanup cleanup = cleanup_;
  const bool isTcp = isTcp_;
  const uint64_t sid = sid_;

  if (alive_.exchange(false)) {
    // Returns once the HTTP/2 client has reset the stream and finished its sending side.
    if (IoOut) co_await IoOut->Close();
    canceled_ = true;
    if (transport) transport();
  }
  if (cleanup) co_await cleanup(isTcp, sid);
  co_return base::Error();
}

}  // namespace http2
