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

}  // namespace

bool isClosedConnError(const base::Error& err) {
  return err.IsErrno(ECONNRESET) || err.IsErrno(EPIPE) || err.Is(base::ErrClosedPipe());
}

boost::asio::awaitable<void> transfer(std::shared_ptr<base::ByteStream> dst,
                                      std::shared_ptr<base::ByteStream> src,
                                      std::shared_ptr<base::WaitGroup> wg, base::Logger logger,
                                      std::string_view group) {
  // The copy loop runs in this frame, not in a nested coroutine: every open tunnel holds two.
  int64_t n = 0;
  base::Error err;
  try {
    for (;;) {
      if (!src->ReadReady()) co_await base::WaitReadable(*src);
      BorrowedBuffer buf;
      auto [nr, rerr] = co_await src->Read(boost::asio::buffer(buf.data(), buf.size()));
      if (nr > 0) {
        auto [nw, werr] = co_await dst->Write(boost::asio::buffer(buf.data(), nr));
        n += static_cast<int64_t>(nw);
        if (werr) {
          err = werr;
          break;
        }
        if (nw < nr) {
          err = errShortWrite();
          break;
        }
      }
      if (rerr) {
        if (!rerr.Is(base::ErrEOF())) err = rerr;
        break;
      }
    }
  } catch (const std::exception& e) {
    err = base::Error::New(e.what());
  } catch (...) {
    err = base::Error::New("unknown exception");
  }
  // Derived now, for the one record, so that an open tunnel does not hold it.
  if (!group.empty()) logger = logger.WithGroup(std::string(group));
  if (!err) {
    logger.Debug("Successfully transfered", {base::Int("n", n)});
  } else if (isClosedConnError(err)) {
    logger.Debug("Connection closed during io.Copy",
                 {base::Err("err", err), base::Int("n", n)});
  } else {
    logger.Error("Error calling io.Copy", {base::Err("err", err), base::Int("n", n)});
  }
  wg->Done();
}

}  // namespace proxy
