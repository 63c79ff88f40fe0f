// The queue of response bytes a stream holds until its body is read: bytes come out in order
// and complete whatever sizes they go in and come out with, across block edges.
#include "http2/recv_buffer.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace http2 {
namespace {

constexpr size_t kBlock = RecvBuffer::kBlockSize;

struct Case {
  const char* name;
  std::vector<size_t> appends;  // appended in turn, one take after each append
  size_t takeSize;              // buffer size of each take
};

class RecvBufferOrder : public ::testing::TestWithParam<Case> {};

TEST_P(RecvBufferOrder, BytesComeOutInOrderAndComplete) {
  const Case& c = GetParam();
  RecvBuffer buf;
  std::string in, out;
  uint8_t next = 0;
  std::vector<uint8_t> dst(c.takeSize);
  for (size_t n : c.appends) {
    std::string piece;
    for (size_t i = 0; i < n; i++) piece.push_back(static_cast<char>(next++ % 251));
    in += piece;
    buf.Append({reinterpret_cast<const uint8_t*>(piece.data()), piece.size()});
    ASSERT_EQ(buf.Size(), in.size() - out.size());
    size_t got = buf.Take(dst);
    out.append(reinterpret_cast<const char*>(dst.data()), got);
  }
  for (int i = 0; i < (1 << 20) && !buf.Empty(); i++) {
    size_t got = buf.Take(dst);
    out.append(reinterpret_cast<const char*>(dst.data()), got);
  }
  EXPECT_TRUE(buf.Empty());
  EXPECT_EQ(buf.Take(dst), 0u);
  EXPECT_EQ(out, in);
}

INSTANTIATE_TEST_SUITE_P(
    Sizes, RecvBufferOrder,
    ::testing::Values(
        Case{"SmallPiecesSmallTakes", {1, 7, 100, 3, 16384}, 5},
        Case{"FramesFasterThanReads", {16384, 16384, 16384, 16384, 16384, 9, 16384}, 1000},
        Case{"ExactBlocks", {kBlock, kBlock, kBlock}, kBlock},
        Case{"PieceLargerThanTwoBlocks", {2 * kBlock + 17, 1}, kBlock - 1},
        Case{"TakesLargerThanABlock", {kBlock - 1, kBlock + 2, 3 * kBlock}, 2 * kBlock + 5},
        Case{"OneByteTakes", {kBlock + 1}, 1}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(RecvBufferTest, ClearDropsEverythingAndCountsIt) {
  RecvBuffer buf;
  std::string piece(3 * kBlock + 11, 'x');
  buf.Append({reinterpret_cast<const uint8_t*>(piece.data()), piece.size()});
  std::vector<uint8_t> dst(kBlock + 3);
  ASSERT_EQ(buf.Take(dst), dst.size());
  EXPECT_EQ(buf.Clear(), piece.size() - dst.size());
  EXPECT_TRUE(buf.Empty());
  // Usable again after a clear.
  buf.Append({reinterpret_cast<const uint8_t*>("ab"), 2});
  ASSERT_EQ(buf.Take(dst), 2u);
  EXPECT_EQ(dst[0], 'a');
  EXPECT_EQ(dst[1], 'b');
}

}  // namespace
}  // namespace http2
