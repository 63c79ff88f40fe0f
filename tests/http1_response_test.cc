// The framing of origin responses: where each one ends, whether the connection may carry the
// next request, and the same verdict whether the bytes come at once or one by one.
#include "base/http1_response.h"

#include <gtest/gtest.h>

#include <string>

namespace {

constexpr size_t kMaxHead = 128;

struct Outcome {
  bool failed = false;
  size_t taken = 0;  // bytes that belong to the response
  bool done = false;
  int status = 0;
  bool keepAlive = false;
};

// Offers |in| whole (piece 0) or |piece| bytes at a time, keeping what was not taken, then the
// origin's close when |close|.
Outcome Frame(const std::string& in, bool toHead, size_t piece, bool close) {
  base::ResponseFraming f(toHead, kMaxHead);
  Outcome o;
  std::string pending;
  for (size_t next = 0; next < in.size() && !f.Done();) {
    const size_t n = piece == 0 ? in.size() : std::min(piece, in.size() - next);
    pending.append(in, next, n);
    next += n;
    auto [used, err] = f.Take(pending);
    if (err) {
      o.failed = true;
      return o;
    }
    o.taken += used;
    pending.erase(0, used);
  }
  if (close && !f.Done() && f.End()) {
    o.failed = true;
    return o;
  }
  o.done = f.Done();
  o.status = f.Status();
  o.keepAlive = f.HeadDone() && f.KeepAlive();
  return o;
}

struct Case {
  const char* name;
  std::string response;  // the response; empty when it fails
  std::string after;     // what follows it: the next response, or bytes that fail it
  bool toHead = false;
  bool close = false;  // the origin closes after the bytes
  int status = 0;
  bool keepAlive = true;
};

std::string HeadOfSize(size_t n) {  // "HTTP/1.1 204 No Content\r\nX: v...\r\n\r\n", n bytes
  const std::string start = "HTTP/1.1 204 No Content\r\nX: ";
  return start + std::string(n - start.size() - 4, 'v') + "\r\n\r\n";
}

class Framing : public ::testing::TestWithParam<Case> {};

TEST_P(Framing, SameVerdictWholeAndByteByByte) {
  const Case& c = GetParam();
  for (size_t piece : {0, 1, 7}) {
    const Outcome got = Frame(c.response + c.after, c.toHead, piece, c.close);
    SCOPED_TRACE("piece " + std::to_string(piece));
    EXPECT_EQ(got.failed, c.response.empty());
    if (c.response.empty()) continue;
    EXPECT_EQ(got.taken, c.response.size());
    EXPECT_TRUE(got.done);
    EXPECT_EQ(got.status, c.status);
    EXPECT_EQ(got.keepAlive, c.keepAlive);
  }
}

const std::string kLength = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello";

INSTANTIATE_TEST_SUITE_P(
    Cases, Framing,
    ::testing::Values(
        Case{"ContentLengthThenTheNextResponse", kLength, "HTTP/1.1", false, false, 200},
        Case{"ChunkedWithTrailers",
             "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5;x=1\r\nhello\r\n0\r\n"
             "X-T: 1\r\n\r\n",
             "next", false, false, 200},
        Case{"HeadHasNoBody", "HTTP/1.1 200 OK\r\nContent-Length: 99\r\n\r\n", "next", true, false,
             200},
        Case{"InterimEndsAtItsHead", "HTTP/1.1 100 Continue\r\n\r\n", "HTTP/1.1 200 OK\r\n", false,
             false, 100},
        Case{"NotModifiedHasNoBody", "HTTP/1.1 304 Not Modified\r\nContent-Length: 3\r\n\r\n",
             "next", false, false, 304},
        Case{"CloseDelimitedEndsWithTheClose", "HTTP/1.0 200 OK\r\n\r\nuntil the close", "", false,
             true, 200, false},
        Case{"ConnectionClose", "HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n", "", false,
             false, 204, false},
        Case{"Http10KeepAlive",
             "HTTP/1.0 200 OK\r\nConnection: keep-alive\r\nContent-Length: 0\r\n\r\n", "next",
             false, false, 200},
        Case{"HeadAtTheLimit", HeadOfSize(kMaxHead), "next", false, false, 204},
        Case{"CutShortByTheClose", "", kLength.substr(0, kLength.size() - 1), false, true},
        Case{"HeadOverTheLimit", "", HeadOfSize(kMaxHead + 1)},
        Case{"UnfinishedHeadOverTheLimit", "", HeadOfSize(kMaxHead + 40).substr(0, kMaxHead + 10)},
        Case{"BadStatusLine", "", "HTTX/1.1 200 OK\r\n\r\n"},
        Case{"BadChunkSize", "", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
