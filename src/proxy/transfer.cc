#include "proxy/transfer.h"

#include "base/buffer_pool.h"
#include "base/spawn.h"
#include "base/waiter.h"

#include <boost/asio/buffer.hpp>

#include <algorithm>
#include <cerrno>
#include <exception>
#include <optional>
#include <span>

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

// One direction of a tunnel, kept between its tasks. While it waits for its source, that
// source may write to its destination through it.
struct Transfer final : base::PassThrough {
  Transfer(base::PostTarget ex, std::shared_ptr<base::ByteStream> dst,
           std::shared_ptr<base::ByteStream> src, std::shared_ptr<TransferEnds> ends, int direction,
           base::Logger logger, std::string_view group)
      : ex(std::move(ex)),
        dst(std::move(dst)),
        src(std::move(src)),
        ends(std::move(ends)),
        direction(direction),
        logger(std::move(logger)),
        group(group) {}

  // Bytes the source hands over while the transfer waits: written without waiting, counted as
  // the transfer's own.
  size_t TakeNow(std::span<const boost::asio::const_buffer> bytes) override {
    const size_t taken = dst->WriteNow(bytes);
    n() += static_cast<int64_t>(taken);
    return taken;
  }

  base::PostTarget ex;  // compact: an open tunnel holds two
  std::shared_ptr<base::ByteStream> dst;
  std::shared_ptr<base::ByteStream> src;
  std::shared_ptr<TransferEnds> ends;
  int direction = 0;
  base::Logger logger;
  std::string_view group;

  int64_t& n() { return ends->moved[static_cast<size_t>(direction)]; }
};

// The transfer's one record, then the report of its end.
void finish(Transfer& t, const base::Error& err, TransferEnds::Side where) {
  logTransferEnd(t.logger, t.group, t.n(), err);
  t.ends->TransferEnded(t.direction, err, where);
}

void copyWhileReady(std::shared_ptr<Transfer> t);

// Parks the transfer on its source: no task until a read would not wait.
void waitReadable(std::shared_ptr<Transfer> t) {
  base::ByteStream& src = *t->src;
  Transfer& through = *t;
  const boost::asio::any_io_executor ex = t->ex.Executor();
  src.AsyncWaitReadableThrough(
      ex, [t = std::move(t)]() mutable { copyWhileReady(std::move(t)); }, through);
}

// Writes of bytes a source lends in a row before the run lets other tasks go first.
constexpr int kLentWritesPerRun = 16;

// One task's run: writes while the source has bytes at once; then parks the transfer again, or
// ends it. Bytes the source lends are written from its own buffer; others go through a copy
// buffer borrowed for the run.
boost::asio::awaitable<void> copyRun(std::shared_ptr<Transfer> t) {
  base::Error err;
  TransferEnds::Side where = TransferEnds::Side::kNone;
  bool ended = true;
  try {
    std::optional<BorrowedBuffer> buf;
    bool first = true;  // the run starts once the source is readable
    int lentWrites = 0;
    for (;;) {
      boost::asio::const_buffer out;  // what this turn writes
      base::Error readErr;
      const std::span<const uint8_t> lent = t->src->Peek();
      if (!lent.empty()) {
        if (lentWrites++ == kLentWritesPerRun) {
          ended = false;
          break;
        }
        out = boost::asio::buffer(lent.data(), std::min(lent.size(), kCopyBufferSize));
      } else {
        if (!buf) buf.emplace();
        const boost::asio::mutable_buffer space = boost::asio::buffer(buf->data(), buf->size());
        base::IoResult r;
        if (first) {
          r = co_await t->src->Read(space);
        } else if (std::optional<base::IoResult> next = t->src->ReadNow(space)) {
          r = std::move(*next);
        } else {
          ended = false;
          break;
        }
        out = boost::asio::buffer(buf->data(), r.n);
        readErr = std::move(r.err);
      }
      first = false;
      if (out.size() > 0) {
        auto [nw, werr] = co_await t->dst->Write(out);
        if (!lent.empty()) t->src->Consume(nw);
        t->n() += static_cast<int64_t>(nw);
        if (werr || nw < out.size()) {
          err = werr ? werr : errShortWrite();
          where = TransferEnds::Side::kDestination;
          break;
        }
      }
      if (readErr) {
        if (!readErr.Is(base::ErrEOF())) {
          err = readErr;
          where = TransferEnds::Side::kSource;
        } else {
          // The other end learns of the end now, not when the tunnel is closed.
          t->dst->CloseWrite();
        }
        break;
      }
    }
    if (!ended) {
      waitReadable(t);
      co_return;
    }
  } catch (...) {
    err = base::Error::New(base::TaskExceptionText(std::current_exception()));
    where = TransferEnds::Side::kSource;
  }
  finish(*t, err, where);
}

void copyWhileReady(std::shared_ptr<Transfer> t) {
  const boost::asio::any_io_executor ex = t->ex.Executor();
  base::Spawn(ex, copyRun(std::move(t)));
}

}  // namespace

void logTransferEnd(const base::Logger& logger, std::string_view group, int64_t n,
                    const base::Error& err) {
  // Derived now, for the one record, so that an open tunnel does not hold it.
  const base::Logger l = group.empty() ? logger : logger.WithGroup(std::string(group));
  if (!err) {
    l.Debug("Successfully transfered", {base::Int("n", n)});
  } else if (isClosedConnError(err)) {
    l.Debug("Connection closed during io.Copy", {base::Err("err", err), base::Int("n", n)});
  } else {
    l.Error("Error calling io.Copy", {base::Err("err", err), base::Int("n", n)});
  }
}

bool isClosedConnError(const base::Error& err) {
  return err.IsErrno(ECONNRESET) || err.IsErrno(EPIPE) || err.Is(base::ErrClosedPipe());
}

void startTransfer(const boost::asio::any_io_executor& ex, std::shared_ptr<base::ByteStream> dst,
                   std::shared_ptr<base::ByteStream> src, std::shared_ptr<TransferEnds> ends,
                   int direction, base::Logger logger, std::string_view group) {
  auto t = std::make_shared<Transfer>(base::PostTarget(ex), std::move(dst), std::move(src),
                                      std::move(ends), direction, std::move(logger), group);
  if (t->src->ReadReady()) {
    copyWhileReady(std::move(t));
  } else {
    waitReadable(std::move(t));
  }
}

}  // namespace proxy
