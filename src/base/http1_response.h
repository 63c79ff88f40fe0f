// The framing of one HTTP/1.1 response as it streams by from an origin: where its head ends and
// where its body ends (Content-Length, chunked with trailers, none after HEAD, 1xx, 204 and
// 304, or the origin's close), without changing a byte. The bytes stay the caller's; the
// framing only says how many of them belong to the response.
#pragma once

#include "base/error.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <utility>

namespace base {

// The largest response head taken.
inline constexpr size_t kMaxResponseHead = 1 << 20;

class ResponseFraming {
 public:
  // |toHead|: the response answers a HEAD request, so it has no body whatever its fields say.
  explicit ResponseFraming(bool toHead, size_t maxHead = kMaxResponseHead);
  ~ResponseFraming();
  ResponseFraming(const ResponseFraming&) = delete;
  ResponseFraming& operator=(const ResponseFraming&) = delete;

  // Takes bytes in the order they came. Returns how many of |bytes| belong to the response:
  // while the head is not complete, none until |bytes| holds all of it (the caller keeps them
  // and offers them again with what follows); after that, the body's bytes up to its end. An
  // error for a malformed or oversized head, or malformed chunked framing.
  std::pair<size_t, Error> Take(std::string_view bytes);
  // The origin closed its side: the end of a close-delimited body; an error when the
  // response is not complete otherwise.
  Error End();

  bool HeadDone() const;
  // The whole response has been taken.
  bool Done() const;
  // After the head: the status code, and whether an interim (1xx other than 101) response.
  int Status() const { return status_; }
  bool Interim() const { return status_ >= 100 && status_ < 200 && status_ != 101; }
  // After the head: whether the connection may carry another request after this response
  // (HTTP/1.1 without "Connection: close", HTTP/1.0 with keep-alive, and a body that does not
  // end with the close).
  bool KeepAlive() const;

 private:
  struct Parser;
  std::unique_ptr<Parser> parser_;
  int status_ = 0;
  size_t maxHead_;
  size_t headTaken_ = 0;  // bytes of the head taken so far
};

}  // namespace base
