#include "proxy/transfer.h"

#include "base/buffer_pool.h"

#include <boost/asio/buffer.hpp>

#include <cerrno>
#include <exception>

namespace proxy {

namespace {

// Copy buffers of this thread that no transfer is using right now: an idle tunnel holds none.
using CopyBuffers = base::BufferPool<kCopyBufferSize, 8>;

// Borrows a buffer from this thread's pool and gives it back when it goes out of scope.
class BorrowedBuffer {
 public:
  BorrowedBuffer() : buf_(CopyBuffers::Take()) {}
  ~BorrowedBuffer() { CopyBuffers::Give(std::move(buf_)); }
  BorrowedBuffer(const BorrowedBuffer&) = delete;
  BorrowedBuffer& operator=(const BorrowedBuffer&) = delete;

  char* data() { return reinterpret_cast<char*>(buf_.get()); }
  size_t size() const { return CopyBuffers::kSize; }

 private:
  CopyBuffers::Buffer buf_;
};

const base::Error& errShortWrite() {
  static const base::Error kErr = base::Error::New("short write");
  return kErr;
}

struct CopyResult {
  int64_t n = 0;
  base::Error err;
};

boost::asio::awaitable<CopyResult> copy(base::ByteStream& dst, base::ByteStream& src) {
  CopyResult out;
  for (;;) {
    co_await src.WaitReadable();
    BorrowedBuffer buf;
    auto [nr, rerr] = co_await src.Read(boost::asio::buffer(buf.data(), buf.size()));
    if (nr > 0) {
      auto [nw, werr] = co_await dst.Write(boost::asio::buffer(buf.data(), nr));
      out.n += static_cast<int64_t>(nw);
      if (werr) {
        out.err = werr;
        co_return out;
      }
      if (nw < nr) {
        out.err = errShortWrite();
        co_return out;
      }
    }
    if (rerr) {
      if (!rerr.Is(base::ErrEOF())) out.err = rerr;
      co_return out;
    }
  }
}

}  // namespace

bool isClosedConnError(const base::Error& err) {
  return err.IsErrno(ECONNRESET) || err.IsErrno(EPIPE) || err.Is(base::ErrClosedPipe());
}

boost::asio::awaitable<void> transfer(std::shared_ptr<base::ByteStream> dst,
                                      std::shared_ptr<base::ByteStream> src,
                                      std::shared_ptr<base::WaitGroup> wg, base::Logger logger) {
  CopyResult res;
  try {
    res = co_await copy(*dst, *src);
  } catch (const std::exception& e) {
    res.err = base::Error::New(e.what());
  } catch (...) {
    res.err = base::Error::New("unknown exception");
  }
  if (!res.err) {
    logger.Debug("Successfully transfered", {base::Int("n", res.n)});
  } else if (isClosedConnError(res.err)) {
    logger.Debug("Connection closed during io.Copy",
                 {base::Err("err", res.err), base::Int("n", res.n)});
  } else {
    logger.Error("Error calling io.Copy", {base::Err("err", res.err), base::Int("n", res.n)});
  }
  wg->Done();
}

}  // namespace proxy
