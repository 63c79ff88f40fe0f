// The response framing over any origin bytes: no crash, and the same outcome whether the bytes
// come at once or in pieces (as socket reads cut them), with the untaken bytes offered again:
//   - both fail, or neither does;
//   - without a failure: the same count of bytes taken, the same status, the same end (done, or
//     waiting for more, or ended by the close) and the same keep-alive verdict;
//   - never more bytes taken than offered, and none once the response is done.
// The first input byte picks whether the response answers a HEAD and how the rest is cut.
#include "base/http1_response.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

constexpr size_t kMaxHead = 512;  // small, so that oversized heads come up often

[[noreturn]] void Fail(const char* what, std::string_view in) {
  std::fprintf(stderr, "%s (%zu input bytes)\n", what, in.size());
  std::abort();
}

struct Outcome {
  bool failed = false;
  size_t taken = 0;
  bool done = false;
  bool endedByClose = false;  // End() accepted the close as the end of the body
  int status = 0;
  bool keepAlive = false;
};

// Feeds |in| in pieces of |piece| bytes (all at once for 0), then the origin's close.
Outcome Feed(std::string_view in, bool toHead, size_t piece) {
  base::ResponseFraming f(toHead, kMaxHead);
  Outcome o;
  std::string pending;
  size_t next = 0;
  while (next < in.size() && !f.Done()) {
    const size_t n = piece == 0 ? in.size() - next : std::min(piece, in.size() - next);
    pending.append(in.substr(next, n));
    next += n;
    auto [used, err] = f.Take(pending);
    if (used > pending.size()) Fail("took more than offered", in);
    if (err) {
      o.failed = true;
      return o;
    }
    o.taken += used;
    pending.erase(0, used);
  }
  if (f.Done()) {
    if (f.Take("x").first != 0) Fail("took bytes after the end", in);
  } else {
    if (f.End()) {
      o.failed = true;
      return o;
    }
    o.endedByClose = true;
  }
  o.done = f.Done();
  o.status = f.Status();
  o.keepAlive = f.HeadDone() && f.KeepAlive();
  return o;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const bool toHead = (data[0] & 1) != 0;
  const size_t piece = 1 + (data[0] >> 1);  // 1..128
  std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);
  const Outcome whole = Feed(in, toHead, 0);
  const Outcome cut = Feed(in, toHead, piece);
  if (whole.failed != cut.failed) Fail("pieces change whether the response fails", in);
  if (whole.failed) return 0;
  if (whole.taken != cut.taken) Fail("pieces change the bytes taken", in);
  if (whole.status != cut.status) Fail("pieces change the status", in);
  if (whole.done != cut.done || whole.endedByClose != cut.endedByClose) {
    Fail("pieces change where the response ends", in);
  }
  if (whole.keepAlive != cut.keepAlive) Fail("pieces change keep-alive", in);
  return 0;
}
