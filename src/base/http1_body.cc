/*
 * Decodes a request body, either a counted number of bytes or a sequence of chunks, from the
 * buffered reader. Read() drives it: for chunks, needChunkHeader_, remaining_ and needChunkEnd_
 * record between calls whether a size line, data or the closing CR LF comes next. A chunk of size
 * zero leads to the trailers and then to the end. The end or the first failure is kept in done_,
 * and later reads return it without touching the source.
 */
#include "base/http1_body.h"

#include <algorithm>
#include <cstring>

namespace base {

namespace {

constexpr size_t kMaxChunkLine = 4096;
constexpr size_t kMaxTrailerLine = 64 * 1024;
constexpr size_t kMaxTrailerBytes = 1 << 20;

Error unexpectedEOF() {
  static const Error kErr = Error::New("unexpected EOF");
  return kErr;
}

std::string_view trimRight(std::string_view s) {
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  return trimRight(s);
}

// The size of a chunk line ("1a;ext=x"): hexadecimal, at most 16 digits.
std::pair<uint64_t, Error> parseChunkSize(std::string_view line) {
  line = trimRight(line);
  if (size_t semi = line.find(';'); semi != std::string_view::npos) {
    line = trimRight(line.substr(0, semi));
  }
  if (line.empty()) return {0, Error::New("empty hex number for chunk length")};
  // Sixteen digits of four bits fill a uint64_t exactly, so the shift below cannot lose bits.
  // Leading zeros count towards the limit. "1a" gives 1 * 16 + 10 = 26.
  if (line.size() > 16) return {0, Error::New("http chunk length too large")};
  uint64_t n = 0;
  for (char c : line) {
    int d;
    if (c >= '0' && c <= '9') {
      d = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      d = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      d = c - 'A' + 10;
    } else {
      return {0, Error::New("invalid byte in chunk length")};
    }
    n = n << 4 | static_cast<uint64_t>(d);
  }
  return {n, {}};
}

bool validFieldValue(std::string_view v) {
  return std::all_of(v.begin(), v.end(), [](char ch) {
    // Where char is signed, bytes from 0x80 up would be negative and fail the 0x20 test; as
    // unsigned values they are accepted.
    const unsigned char c = static_cast<unsigned char>(ch);
    return c == '\t' || (c >= 0x20 && c != 0x7f);
  });
}

}  // namespace

BodyReader::BodyReader(BufferedReader& r, const Request& req, BeforeWait beforeWait)
    : r_(r),
      chunked_(req.chunked),
      remaining_(req.chunked || req.contentLength < 0 ? 0
                                                      : static_cast<uint64_t>(req.contentLength)),
      beforeWait_(std::move(beforeWait)) {
  // A counted body without bytes is finished from the start, so its first Read() does not wait on
  // the source. A negative contentLength ends up here too.
  if (!chunked_ && remaining_ == 0) done_ = ErrEOF();
}

// Each source read of this class goes through here, so beforeWait_ runs just before it and can
// stop it with an error. Reads served from buffered bytes do not run it.
boost::asio::awaitable<Error> BodyReader::fill() {
  if (beforeWait_) {
    if (Error err = co_await beforeWait_()) co_return err;
  }
  co_return co_await r_.Fill();
}

boost::asio::awaitable<std::pair<std::string, Error>> BodyReader::readLine(size_t maxLen) {
  for (;;) {
    const std::string_view have = r_.Buffered();
    const size_t nl = have.find('\n');
    if (nl != std::string_view::npos) {
      // The limit includes the newline. The check after this block stops a line without one from
      // growing the buffer further.
      if (nl + 1 > maxLen) co_return std::pair{std::string{}, Error::New("header line too long")};
      std::string line(have.substr(0, nl + 1));
      r_.Consume(nl + 1);
      co_return std::pair{std::move(line), Error{}};
    }
    if (have.size() >= maxLen) {
      co_return std::pair{std::string{}, Error::New("header line too long")};
    }
    if (Error err = co_await fill()) {
      // ErrEOF() from Read() means a complete body, so a source that ends midway must be reported
      // as a different error.
      co_return std::pair{std::string{}, err.Is(ErrEOF()) ? unexpectedEOF() : err};
    }
  }
}

boost::asio::awaitable<Error> BodyReader::beginChunk() {
  auto [line, err] = co_await readLine(kMaxChunkLine);
  if (err) co_return err;
  auto [size, sizeErr] = parseChunkSize(line);
  if (sizeErr) co_return sizeErr;
  remaining_ = size;
  needChunkHeader_ = false;
  if (size == 0) {
    if (Error terr = co_await readTrailers()) co_return terr;
    // Not a failure: this is how the last chunk tells Read() that the body is complete.
    co_return ErrEOF();
  }
  co_return Error{};
}

boost::asio::awaitable<Error> BodyReader::readTrailers() {
  size_t total = 0;
  for (;;) {
    auto [line, err] = co_await readLine(kMaxTrailerLine);
    if (err) co_return err;
    total += line.size();
    // Bounds the section as a whole, since the limit per line would still allow endless short
    // lines. The count includes line ends.
    if (total > kMaxTrailerBytes) co_return Error::New("trailer section too large");
    const std::string_view text = trimRight(line);
    if (text.empty()) co_return Error{};
    const size_t colon = text.find(':');
    if (colon == std::string_view::npos || !ValidHeaderFieldName(text.substr(0, colon))) {
      co_return Errorf("malformed MIME header line: %s", std::string(text).c_str());
    }
    const std::string_view value = trim(text.substr(colon + 1));
    if (!validFieldValue(value)) {
      co_return Errorf("malformed MIME header line: %s", std::string(text).c_str());
    }
    // Fields stored here stay in trailers_ even if a later line turns out malformed.
    trailers_[CanonicalHeaderKey(text.substr(0, colon))].emplace_back(value);
  }
}

boost::asio::awaitable<Error> BodyReader::expectCRLF() {
  // Each chunk's data ends with exactly CR LF.
  while (r_.Buffered().size() < 2) {
    if (Error err = co_await fill()) co_return err.Is(ErrEOF()) ? unexpectedEOF() : err;
  }
  const bool ok = r_.Buffered().substr(0, 2) == "\r\n";
  r_.Consume(2);
  co_return ok ? Error{} : Error::New("malformed chunked encoding");
}

boost::asio::awaitable<IoResult> BodyReader::readRaw(boost::asio::mutable_buffer buf) {
  if (r_.Buffered().empty()) {
    if (Error err = co_await fill())
      co_return IoResult{0, err.Is(ErrEOF()) ? unexpectedEOF() : err};
  }
  const std::string_view have = r_.Buffered();
  // Capping at remaining_ leaves whatever follows the body or chunk in the reader. With 10 bytes
  // remaining, 300 buffered and room for 4096, 10 are copied.
  const size_t n = static_cast<size_t>(std::min<uint64_t>({remaining_, buf.size(), have.size()}));
  std::memcpy(buf.data(), have.data(), n);
  r_.Consume(n);
  remaining_ -= n;
  co_return IoResult{n, {}};
}

boost::asio::awaitable<IoResult> BodyReader::Read(boost::asio::mutable_buffer buf) {
  if (done_) co_return IoResult{0, done_};
  if (buf.size() == 0) co_return IoResult{};
  if (!chunked_) {
    auto res = co_await readRaw(buf);
    if (res.err) {
      done_ = res.err;
    } else if (remaining_ == 0) {
      // The last bytes are returned without an error; the end shows on the next call, through
      // done_.
      done_ = ErrEOF();
    }
    co_return IoResult{res.n, res.n > 0 ? Error{} : done_};
  }
  for (;;) {
    // A chunk's data goes to the caller before its CR LF is checked: bytes at hand are not held
    // back for what has not come yet.
    if (needChunkEnd_) {
      // Clearing the flag before the check is fine on failure too, because done_ then keeps later
      // calls from getting this far.
      needChunkEnd_ = false;
      if (Error err = co_await expectCRLF()) {
        done_ = err;
        co_return IoResult{0, err};
      }
      needChunkHeader_ = true;
    }
    if (needChunkHeader_) {
      if (Error err = co_await beginChunk()) {
        done_ = err;
        co_return IoResult{0, err};
      }
    }
    if (remaining_ > 0) {
      auto res = co_await readRaw(buf);
      if (res.err) {
        done_ = res.err;
        co_return IoResult{0, done_};
      }
      // Once a chunk's data is used up, the next call checks its CR LF and reads the following
      // size line. If that size is 0, it reads the trailers as well and returns ErrEOF().
      if (remaining_ == 0) needChunkEnd_ = true;
      co_return IoResult{res.n, {}};
    }
  }
}

}  // namespace base
