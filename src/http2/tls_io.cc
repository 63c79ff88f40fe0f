#include "http2/tls_io.h"

#include "base/buffer_pool.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <climits>
#include <cstddef>
#include <cstring>

namespace http2 {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

constexpr auto kUseTuple = asio::as_tuple(asio::use_awaitable);
// Plaintext handed to the session per read, and ciphertext taken per socket read.
constexpr size_t kPlainSize = 128 * 1024;
constexpr size_t kCipherSize = 128 * 1024;
// The buffers of reads and writes in progress, shared by the connections of this thread.
using IoBuffers = base::BufferPool<128 * 1024, 6>;
static_assert(IoBuffers::kSize == kPlainSize && IoBuffers::kSize == kCipherSize);

// Gives a write batch's buffer back to the pool when it came from there (|cap| is its size).
void ReleaseOut(std::unique_ptr<uint8_t[]> buf, size_t cap) {
  if (cap == IoBuffers::kSize) IoBuffers::Give(std::move(buf));
}
// Reads whose plaintext may be kept at once (see KeepLastRead).
constexpr size_t kMaxKept = 3;
// Plaintext per read through the stream's own operations.
constexpr size_t kStreamReadSize = 32 * 1024;

// SSL_get_error needs an empty error queue. It is nearly always empty already, and looking
// costs much less than clearing every slot.
void ClearErrorQueue() {
  if (ERR_peek_error() != 0) ERR_clear_error();
}

// The system's TCP_INFO record reaches further than the C library's declaration of it.
struct TcpInfoWithBytes {
  tcp_info base;
  uint64_t pacingRate;
  uint64_t maxPacingRate;
  uint64_t bytesAcked;
  uint64_t bytesReceived;
};
static_assert(sizeof(tcp_info) == 104 && offsetof(TcpInfoWithBytes, pacingRate) == 104);

// Bytes the application has taken from |fd| so far; -1 when the system cannot tell.
long long BytesTakenFromSocket(int fd) {
  for (int attempt = 0; attempt < 3; ++attempt) {
    int queuedBefore = 0, queuedAfter = 0;
    TcpInfoWithBytes info{};
    socklen_t len = sizeof(info);
    if (ioctl(fd, FIONREAD, &queuedBefore) != 0) return -1;
    if (getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) != 0 ||
        len < offsetof(TcpInfoWithBytes, bytesReceived) + sizeof(info.bytesReceived)) {
      return -1;
    }
    if (ioctl(fd, FIONREAD, &queuedAfter) != 0) return -1;
    if (queuedBefore == queuedAfter) {
      return static_cast<long long>(info.bytesReceived) - queuedAfter;
    }
  }
  return -1;
}

}  // namespace

// The BIO between OpenSSL and the TlsIo that owns the queues. A TlsIo going away detaches
// itself; the BIO then reads nothing and refuses writes.
struct QueueBio {
  static int Write(BIO* b, const char* data, size_t len, size_t* written) {
    BIO_clear_retry_flags(b);
    auto* io = static_cast<TlsIo*>(BIO_get_data(b));
    if (io == nullptr) return 0;
    io->AppendOut(reinterpret_cast<const uint8_t*>(data), len);
    *written = len;
    return 1;
  }

  static int Read(BIO* b, char* data, size_t len, size_t* readBytes) {
    BIO_clear_retry_flags(b);
    auto* io = static_cast<TlsIo*>(BIO_get_data(b));
    if (io == nullptr || io->inPos_ == io->inEnd_) {
      BIO_set_retry_read(b);  // wait for the next socket read
      return 0;
    }
    const size_t n = std::min(len, io->inEnd_ - io->inPos_);
    std::memcpy(data, io->cipherIn_.get() + io->inPos_, n);
    io->inPos_ += n;
    *readBytes = n;
    return 1;
  }

  static long Ctrl(BIO* b, int cmd, long /*num*/, void* /*ptr*/) {
    auto* io = static_cast<TlsIo*>(BIO_get_data(b));
    switch (cmd) {
      case BIO_CTRL_FLUSH:
        return 1;
      case BIO_CTRL_PENDING:
        return io != nullptr ? static_cast<long>(io->inEnd_ - io->inPos_) : 0;
      case BIO_CTRL_WPENDING:
        return io != nullptr ? static_cast<long>(io->outLen_) : 0;
      default:
        return 0;
    }
  }

  static int Create(BIO* b) {
    BIO_set_init(b, 1);
    return 1;
  }

  static int Destroy(BIO* /*b*/) { return 1; }

  static BIO* New(TlsIo* io) {
    static BIO_METHOD* const method = [] {
      BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "relay tls queue");
      if (m != nullptr) {
        BIO_meth_set_write_ex(m, Write);
        BIO_meth_set_read_ex(m, Read);
        BIO_meth_set_ctrl(m, Ctrl);
        BIO_meth_set_create(m, Create);
        BIO_meth_set_destroy(m, Destroy);
      }
      return m;
    }();
    if (method == nullptr) return nullptr;
    BIO* b = BIO_new(method);
    if (b != nullptr) BIO_set_data(b, io);
    return b;
  }
};

TlsIo::TlsIo(std::unique_ptr<TlsStream> stream)
    : stream_(std::move(stream)), ssl_(stream_->native_handle()) {
  // The stream's BIO is one end of a pair whose other end its own buffers feed. Taking over is
  // safe when every byte taken from the socket went into that pair (so what TLS has not read
  // yet can be moved) and nothing TLS wrote waits to be sent.
  BIO* pair = SSL_get_rbio(ssl_);
  if (pair == nullptr || pair != SSL_get_wbio(ssl_) || BIO_ctrl_wpending(pair) != 0) return;
  int fd = stream_->lowest_layer().native_handle();
  long long taken = BytesTakenFromSocket(fd);
  const size_t unread = BIO_ctrl_pending(pair);
  if (taken < 0 || static_cast<unsigned long long>(taken) !=
                       BIO_number_read(pair) + static_cast<unsigned long long>(unread)) {
    return;
  }
  // What TLS has not read yet moves to the queue; the pair holds at most a record or two.
  if (unread > kCipherSize) return;
  BIO* bio = QueueBio::New(this);
  if (bio == nullptr) return;
  if (unread > 0) {
    cipherIn_ = IoBuffers::Take();
    if (BIO_read(pair, cipherIn_.get(), static_cast<int>(unread)) != static_cast<int>(unread)) {
      BIO_free(bio);
      IoBuffers::Give(std::move(cipherIn_));
      return;
    }
    inEnd_ = unread;
  }
  // The SSL object owns the new BIO (one reference for both directions); the pair's references
  // it held are dropped.
  SSL_set_bio(ssl_, bio, bio);
  bio_ = bio;
  // Record buffers only while records are in flight: an idle connection holds none.
  SSL_set_mode(ssl_, SSL_MODE_RELEASE_BUFFERS);
  // The socket and the SSL object leave the stream, which goes with its own record buffers and
  // the pair's other end.
  SSL_up_ref(ssl_);
  socket_.emplace(std::move(stream_->next_layer()));
  stream_.reset();
  // Reads below ask the socket without waiting and wait for readiness on their own.
  error_code ignored;
  socket_->non_blocking(true, ignored);
  direct_ = true;
}

TlsIo::~TlsIo() {
  if (!direct_) return;
  BIO_set_data(bio_, nullptr);
  SSL_free(ssl_);
  IoBuffers::Give(std::move(plain_));
  IoBuffers::Give(std::move(cipherIn_));
  ReleaseKept();
  ReleaseOut(std::move(cipherOut_), outCap_);
}

asio::ip::tcp::socket& TlsIo::Socket() { return direct_ ? *socket_ : stream_->next_layer(); }

void TlsIo::Close() {
  error_code ignored;
  Socket().close(ignored);
}

void TlsIo::AppendOut(const uint8_t* p, size_t n) {
  if (outLen_ + n > outCap_) {
    // A batch up to the pool's buffer size takes a shared buffer; a larger one grows its own.
    const size_t cap = std::max({outLen_ + n, 2 * outCap_, IoBuffers::kSize});
    std::unique_ptr<uint8_t[]> grown;
    if (cap == IoBuffers::kSize) {
      grown = IoBuffers::Take();
    } else {
      grown = std::make_unique_for_overwrite<uint8_t[]>(cap);
    }
    if (outLen_ > 0) std::memcpy(grown.get(), cipherOut_.get(), outLen_);
    ReleaseOut(std::move(cipherOut_), outCap_);
    cipherOut_ = std::move(grown);
    outCap_ = cap;
  }
  std::memcpy(cipherOut_.get() + outLen_, p, n);
  outLen_ += n;
}

error_code TlsIo::EndOfStream() const {
  // A close without the relay's close_notify is a truncation, as the stream itself reports it.
  if ((SSL_get_shutdown(ssl_) & SSL_RECEIVED_SHUTDOWN) != 0) return asio::error::eof;
  return asio::ssl::error::stream_truncated;
}

error_code TlsIo::SslError(int /*result*/, int sslError) const {
  if (sslError == SSL_ERROR_ZERO_RETURN) return asio::error::eof;
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code != 0) return error_code(static_cast<int>(code), asio::error::get_ssl_category());
  return asio::ssl::error::stream_truncated;
}

bool TlsIo::KeepLastRead() {
  if (!direct_ || !plain_ || kept_.size() >= kMaxKept) return false;
  kept_.push_back(std::move(plain_));
  return true;
}

void TlsIo::ReleaseKept() {
  for (auto& b : kept_) IoBuffers::Give(std::move(b));
  kept_.clear();
}

asio::awaitable<std::tuple<error_code, std::span<const uint8_t>>> TlsIo::Read(
    const std::function<void()>* beforeWait) {
  if (!direct_) {
    if (!plain_) plain_ = std::make_unique_for_overwrite<uint8_t[]>(kStreamReadSize);
    auto [ec, n] =
        co_await stream_->async_read_some(asio::buffer(plain_.get(), kStreamReadSize), kUseTuple);
    co_return std::tuple{ec, std::span<const uint8_t>(plain_.get(), ec ? 0 : n)};
  }
  if (laterErr_) co_return std::tuple{laterErr_, std::span<const uint8_t>()};
  auto& socket = *socket_;
  // Whether OpenSSL has anything to work on: ciphertext in the queue, or bytes of its own. When
  // it has not, an SSL_read could only ask for more (and, with released buffers, allocate and
  // free a record buffer to do so), so the socket is asked first.
  auto tlsHasInput = [this] { return inPos_ < inEnd_ || SSL_has_pending(ssl_) == 1; };
  for (;;) {
    size_t total = 0;
    if (tlsHasInput()) {
      if (!plain_) plain_ = IoBuffers::Take();
      ClearErrorQueue();  // a successful SSL_read leaves the queue empty
      while (total < kPlainSize && tlsHasInput()) {
        int r = SSL_read(ssl_, plain_.get() + total, static_cast<int>(kPlainSize - total));
        if (r > 0) {
          total += static_cast<size_t>(r);
          continue;
        }
        int e = SSL_get_error(ssl_, r);
        if (e == SSL_ERROR_WANT_READ) break;
        if (total > 0) {
          // The bytes first; the error (or the end) with the next call.
          laterErr_ = SslError(r, e);
          break;
        }
        co_return std::tuple{SslError(r, e), std::span<const uint8_t>()};
      }
    }
    if (total > 0)
      co_return std::tuple{error_code{}, std::span<const uint8_t>(plain_.get(), total)};

    // OpenSSL asked for more: everything the last socket read brought has been taken.
    if (!cipherIn_) cipherIn_ = IoBuffers::Take();
    inPos_ = inEnd_ = 0;
    error_code ec;
    size_t n = socket.read_some(asio::buffer(cipherIn_.get(), kCipherSize), ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) {
      if (beforeWait != nullptr && *beforeWait) (*beforeWait)();
      // Nothing more for now: give the buffers back while the connection waits.
      IoBuffers::Give(std::move(plain_));
      IoBuffers::Give(std::move(cipherIn_));
      auto [wec] = co_await socket.async_wait(asio::socket_base::wait_read, kUseTuple);
      if (wec) co_return std::tuple{wec, std::span<const uint8_t>()};
      continue;
    }
    if (ec == asio::error::eof) co_return std::tuple{EndOfStream(), std::span<const uint8_t>()};
    if (ec) co_return std::tuple{ec, std::span<const uint8_t>()};
    inEnd_ = n;
  }
}

bool TlsIo::OutputPending() const { return direct_ && outLen_ > 0; }

asio::awaitable<error_code> TlsIo::Write(std::span<const uint8_t> plain,
                                         const std::function<bool()>& progress) {
  if (!direct_) {
    size_t off = 0;
    while (off < plain.size()) {
      auto [ec, n] = co_await stream_->async_write_some(
          asio::buffer(plain.data() + off, plain.size() - off), kUseTuple);
      if (ec) co_return ec;
      off += n;
      if (!progress()) co_return error_code{};
    }
    co_return error_code{};
  }
  size_t off = 0;
  ClearErrorQueue();  // a successful SSL_write leaves the queue empty
  while (off < plain.size()) {
    int r = SSL_write(ssl_, plain.data() + off,
                      static_cast<int>(std::min<size_t>(plain.size() - off, INT_MAX)));
    if (r <= 0) co_return SslError(r, SSL_get_error(ssl_, r));
    off += static_cast<size_t>(r);
  }
  // The batch is taken over first: a read may add TLS output of its own meanwhile.
  std::unique_ptr<uint8_t[]> cipher = std::move(cipherOut_);
  const size_t pending = outLen_;
  const size_t cap = outCap_;
  outLen_ = outCap_ = 0;
  size_t sent = 0;
  error_code result;
  bool stop = false;
  while (!result && !stop && sent < pending) {
    auto [ec, n] = co_await socket_->async_write_some(
        asio::buffer(cipher.get() + sent, pending - sent), kUseTuple);
    result = ec;
    sent += n;
    if (!ec) stop = !progress();
  }
  ReleaseOut(std::move(cipher), cap);
  co_return result;
}

}  // namespace http2
