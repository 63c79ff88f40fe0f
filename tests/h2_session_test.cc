// The HTTP/2 session on its own, fed canned relay frames with no socket: what it asks to send,
// and what each tunnel stream sees (its answer, bytes, end, reset, close), the windows both
// ways, GOAWAY, frames that break the protocol, and a drain whose sink fails at each step.
#include "http2/h2_session.h"
#include "http2/h2_conn_errors.h"
#include "http2/tunnel_stream.h"

#include "support/h2_conn_fixture.h"
#include "support/h2_raw_peer.h"
#include "support/memory_stream.h"

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace {

namespace asio = boost::asio;
using http2::H2Session;
using http2::TunnelStream;
using testsupport::H2Frame;
using testsupport::WireFrame;

constexpr uint8_t kData = 0x0, kHeaders = 0x1, kRst = 0x3, kSettings = 0x4, kGoaway = 0x7,
                  kWindowUpdate = 0x8, kContinuation = 0x9;
constexpr uint8_t kEndStream = 0x1, kAck = 0x1, kEndHeaders = 0x4, kPadded = 0x8;
constexpr uint32_t kProtocolError = 0x1, kFlowControlError = 0x3, kFrameSizeError = 0x6,
                   kCompressionError = 0x9, kEnhanceYourCalm = 0xb;
const std::string kStatus200 = "\x88";
const std::string kStatus403 = std::string("\x48\x03", 2) + "403";
const std::string kStatus100 = std::string("\x08\x03", 2) + "100";

std::string Be32(uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
          static_cast<char>(v)};
}
std::string Answer(uint32_t stream, const std::string& block = kStatus200, uint8_t flags = 0) {
  return H2Frame(kHeaders, kEndHeaders | flags, stream, block);
}
std::string RstStream(uint32_t stream, uint32_t code) {
  return H2Frame(kRst, 0, stream, Be32(code));
}
std::string WindowUpdate(uint32_t stream, uint32_t n) {
  return H2Frame(kWindowUpdate, 0, stream, Be32(n));
}

struct Observer : H2Session::Observer {
  int wantWrite = 0;
  int gone = 0;
  void OnWantWrite() override { ++wantWrite; }
  void OnStreamGone() override { ++gone; }
};

// Collects what a drain puts; fails the |failAt|th put when set.
struct Collect : H2Session::Sink {
  std::string bytes;
  int puts = 0;
  int failAt = 0;
  base::Error Put(std::span<const uint8_t> p) override {
    if (++puts == failAt) return base::Error::New("sink failed");
    bytes.append(reinterpret_cast<const char*>(p.data()), p.size());
    return {};
  }
};

// A session past the connection start and the relay's (empty) SETTINGS.
class H2SessionTest : public ::testing::Test {
 protected:
  H2SessionTest() : session_(observer_, 3) {
    EXPECT_FALSE(session_.Start());
    Sent();
    // The relay's SETTINGS, and its acknowledgement of ours (our windows apply from then on).
    Feed(H2Frame(kSettings, 0, 0, "") + H2Frame(kSettings, kAck, 0, ""));
  }

  void Feed(const std::string& bytes) {
    base::Error err = session_.Feed({reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()});
    EXPECT_FALSE(err) << err.Text();
  }

  // Drains the session and returns the frames it sent since the last call.
  std::vector<WireFrame> Sent() {
    io_.restart();
    io_.poll();  // writers that were resumed hand over their next bytes
    for (int i = 0; i < 100 && session_.WantsWrite(); ++i) {
      EXPECT_FALSE(session_.Drain(wire_, 1 << 20));
      io_.restart();
      io_.poll();
    }
    std::vector<WireFrame> all = testsupport::ParseClientFrames(wire_.bytes);
    std::vector<WireFrame> fresh(all.begin() + static_cast<std::ptrdiff_t>(seen_), all.end());
    seen_ = all.size();
    return fresh;
  }

  std::shared_ptr<TunnelStream> Open(const std::string& authority = "example.com:443") {
    auto stream = std::make_shared<TunnelStream>();
    base::Error err = session_.Open(testsupport::H2ConnFixture::Request(authority), *stream);
    EXPECT_FALSE(err) << err.Text();
    return stream;
  }

  // Starts writing |data| to |stream|; the result lands in the returned slot.
  std::shared_ptr<std::optional<base::IoResult>> StartWrite(std::shared_ptr<TunnelStream> stream,
                                                            std::string data) {
    auto result = std::make_shared<std::optional<base::IoResult>>();
    asio::co_spawn(
        io_,
        [stream, data = std::move(data), result]() -> asio::awaitable<void> {
          *result = co_await stream->Write(asio::buffer(data));
        },
        asio::detached);
    io_.restart();
    io_.poll();
    return result;
  }

  // Everything a read gives at once, until it would wait; |end| gets the error that ended it.
  static std::string ReadAvailable(TunnelStream& stream, base::Error* end = nullptr) {
    std::string out;
    char buf[4096];
    while (std::optional<base::IoResult> r = stream.ReadNow(asio::buffer(buf))) {
      out.append(buf, r->n);
      if (r->err) {
        if (end) *end = r->err;
        break;
      }
    }
    return out;
  }

  asio::io_context io_;
  Observer observer_;
  H2Session session_;
  Collect wire_;
  size_t seen_ = 0;
};

std::vector<WireFrame> OfType(const std::vector<WireFrame>& frames, uint8_t type) {
  std::vector<WireFrame> out;
  for (const auto& f : frames) {
    if (f.type == type) out.push_back(f);
  }
  return out;
}

TEST(H2SessionStart, ConnectionStartIsExact) {
  Observer observer;
  H2Session session(observer, 3);
  ASSERT_FALSE(session.Start());
  Collect sink;
  ASSERT_FALSE(session.Drain(sink, 1 << 20));
  const std::string expected = std::string("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n", 24) +
                               H2Frame(kSettings, 0, 0,
                                       std::string("\x00\x02\x00\x00\x00\x00"
                                                   "\x00\x04\x00\x40\x00\x00"
                                                   "\x00\x06\x00\xa0\x00\x00",
                                                   18)) +
                               WindowUpdate(0, 1u << 30);
  EXPECT_EQ(sink.bytes, expected);
  EXPECT_EQ(session.state(), H2Session::State::kOpen);
  EXPECT_EQ(session.PeerMaxStreams(), 0u) << "nothing said yet";
  EXPECT_EQ(session.StreamLimit(), http2::kAssumedStreamLimit);
}

TEST_F(H2SessionTest, StreamsOpenOnOddIdsFromThreeWithHeadersOnly) {
  auto a = Open("a.example:443");
  auto b = Open("b.example:443");
  auto headers = OfType(Sent(), kHeaders);
  ASSERT_EQ(headers.size(), 2u);
  EXPECT_EQ(headers[0].stream, 3u);
  EXPECT_EQ(headers[1].stream, 5u);
  for (const auto& h : headers) EXPECT_EQ(h.flags, kEndHeaders) << "no END_STREAM, no priority";
  EXPECT_EQ(session_.ActiveStreams(), 2u);
  EXPECT_EQ(session_.PeerMaxStreams(), 1000u) << "SETTINGS without a stream limit";
}

// ---- The relay's answer ----

struct AnswerCase {
  const char* name;
  std::string frames;  // on stream 3
  int wantStatus;
};

class AnswerTest : public H2SessionTest, public ::testing::WithParamInterface<AnswerCase> {};

TEST_P(AnswerTest, FinalAnswerHandsTheStreamBack) {
  const AnswerCase& c = GetParam();
  auto st = Open();
  Sent();
  std::optional<base::Error> answered;
  asio::co_spawn(
      io_, [&]() -> asio::awaitable<void> { answered = co_await st->AwaitResponse(); },
      asio::detached);
  io_.poll();
  Feed(c.frames);
  io_.restart();
  io_.poll();
  ASSERT_TRUE(answered.has_value());
  EXPECT_FALSE(*answered) << answered->Text();
  EXPECT_EQ(st->status(), c.wantStatus);
  EXPECT_TRUE(st->InSession());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, AnswerTest,
    ::testing::Values(
        AnswerCase{"Plain", Answer(3), 200},
        AnswerCase{"Continuation",
                   H2Frame(kHeaders, 0, 3, kStatus200) +
                       H2Frame(kContinuation, kEndHeaders, 3, std::string("\x40\x01x\x01y", 5)),
                   200},
        AnswerCase{"InterimPassedOver",
                   Answer(3, kStatus100 + std::string("\x40\x01i\x01j", 5)) + Answer(3), 200},
        AnswerCase{"Padded",
                   H2Frame(kHeaders, kEndHeaders | kPadded, 3, std::string("\x02\x88\x00\x00", 4)),
                   200},
        AnswerCase{"Refusal", Answer(3, kStatus403), 403}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(H2SessionTest, RefusalStopsSendingButKeepsTheBodyReadable) {
  auto st = Open();
  Sent();
  Feed(Answer(3, kStatus403) + H2Frame(kData, kEndStream, 3, "refused"));
  auto w = StartWrite(st, "hello");
  ASSERT_TRUE(w->has_value());
  EXPECT_TRUE((*w)->err.Is(base::ErrClosedPipe())) << (*w)->err.Text();
  base::Error end;
  EXPECT_EQ(ReadAvailable(*st, &end), "refused");
  EXPECT_TRUE(end.Is(base::ErrEOF())) << end.Text();
  EXPECT_TRUE(OfType(Sent(), kData).empty());
}

// ---- Bytes from the relay ----

struct DataCase {
  const char* name;
  std::string frames;  // on stream 3, from its answer on
  std::string want;
  bool wantEnd;
};

class DataTest : public H2SessionTest, public ::testing::WithParamInterface<DataCase> {};

TEST_P(DataTest, BytesReachTheStreamInOrder) {
  const DataCase& c = GetParam();
  auto st = Open();
  Sent();
  Feed(c.frames);
  // What the stream lends in place is what a read would give.
  const std::span<const uint8_t> lent = st->Peek();
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(lent.data()), lent.size()),
            c.want.substr(0, lent.size()));
  base::Error end;
  EXPECT_EQ(ReadAvailable(*st, &end), c.want);
  EXPECT_EQ(end.Is(base::ErrEOF()), c.wantEnd) << end.Text();
  EXPECT_TRUE(st->InSession()) << "the relay's end leaves our side open";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DataTest,
    ::testing::Values(
        DataCase{"Plain",
                 Answer(3) + H2Frame(kData, 0, 3, "hello") + H2Frame(kData, 0, 3, " world"),
                 "hello world", false},
        DataCase{"Padded",
                 Answer(3) + H2Frame(kData, kPadded, 3,
                                     std::string("\x03"
                                                 "abc\x00\x00\x00",
                                                 7)),
                 "abc", false},
        DataCase{"EndOnLastData", Answer(3) + H2Frame(kData, kEndStream, 3, "bye"), "bye", true},
        DataCase{"EndOnEmptyData",
                 Answer(3) + H2Frame(kData, 0, 3, "x") + H2Frame(kData, kEndStream, 3, ""), "x",
                 true},
        DataCase{"EndWithTheAnswer", Answer(3, kStatus200, kEndStream), "", true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(H2SessionTest, WindowCreditGoesBackAsBytesAreRead) {
  auto st = Open();
  Sent();
  Feed(Answer(3));
  const std::string chunk(16384, 'd');
  std::string frames;
  for (int i = 0; i < 160; ++i) frames += H2Frame(kData, 0, 3, chunk);  // 2.5 MiB
  Feed(frames);
  for (const auto& f : OfType(Sent(), kWindowUpdate)) {
    EXPECT_NE(f.stream, 3u) << "no stream credit before the bytes are read";
  }
  // Read in place: Consume returns the credit.
  size_t read = 0;
  while (!st->Peek().empty()) {
    read += st->Peek().size();
    st->Consume(st->Peek().size());
  }
  EXPECT_EQ(read, 160u * 16384);
  bool streamCredit = false;
  for (const auto& f : OfType(Sent(), kWindowUpdate)) streamCredit = streamCredit || f.stream == 3;
  EXPECT_TRUE(streamCredit);
}

// ---- Bytes written to a waiting reader's destination straight from the input ----

// A destination that takes at most |room| bytes in all, recording what it took and how often it
// was asked.
struct Through : base::PassThrough {
  explicit Through(size_t room) : room(room) {}
  size_t TakeNow(std::span<const asio::const_buffer> bytes) override {
    ++calls;
    size_t taken = 0;
    for (const auto& b : bytes) {
      const size_t k = std::min(b.size(), room - got.size());
      got.append(static_cast<const char*>(b.data()), k);
      taken += k;
      if (k < b.size()) break;
    }
    return taken;
  }
  size_t room;
  std::string got;
  int calls = 0;
};

struct ThroughCase {
  const char* name;
  size_t room;  // what the destination takes of the first delivery
  bool parked;  // the reader waits with the destination
};

class ThroughTest : public H2SessionTest, public ::testing::WithParamInterface<ThroughCase> {};

// Two inputs of DATA frames (2.5 MiB, then 16 KiB) for a stream whose reader waits, then a
// delivery (the relay socket ran dry), then one more input and delivery: what the destination
// takes of a delivery goes there in one call, whatever the inputs, and is credited at once; the
// rest is buffered, the reader woken, and from then on every byte waits for the reader, in order,
// with its credit going back only as it is read.
TEST_P(ThroughTest, DestinationTakesWhatItCanTheRestWaitsInOrder) {
  const ThroughCase& tc = GetParam();
  auto st = Open();
  Sent();
  Feed(Answer(3));
  Through through(tc.room);
  bool woken = false;
  if (tc.parked)
    st->AsyncWaitReadableThrough(
        io_.get_executor(), [&] { woken = true; }, through);

  std::string all, first;
  for (int i = 0; i < 160; ++i) {
    const std::string chunk(16384, static_cast<char>('a' + i % 26));
    first += H2Frame(kData, 0, 3, chunk);
    all += chunk;
  }
  // The inputs stay where they are until delivered, as the driver keeps its reads.
  const std::string second = H2Frame(kData, 0, 3, std::string(16384, 'y'));
  const std::string third = H2Frame(kData, 0, 3, std::string(16384, 'z'));
  Feed(first);
  Feed(second);
  all += std::string(16384, 'y');
  EXPECT_EQ(through.calls, 0) << "nothing is written before the delivery";
  session_.DeliverHeld();
  const size_t firstDelivery = all.size();
  Feed(third);
  all += std::string(16384, 'z');
  session_.DeliverHeld();
  io_.restart();
  io_.poll();

  // A destination that took all of the first delivery is still waited on: it takes the second.
  const size_t takenFirst = tc.parked ? std::min(tc.room, firstDelivery) : 0;
  const bool allFirstTaken = tc.parked && takenFirst == firstDelivery;
  EXPECT_EQ(through.calls, allFirstTaken ? 2
                           : tc.parked   ? 1
                                         : 0)
      << "one write per delivery, none once bytes wait";
  const size_t expectGot = allFirstTaken ? all.size() : takenFirst;
  EXPECT_EQ(through.got.size(), expectGot);
  EXPECT_TRUE(through.got == all.substr(0, through.got.size())) << "taken out of order";
  EXPECT_EQ(woken, tc.parked && !allFirstTaken) << "woken exactly when bytes wait for the reader";
  bool streamCredit = false;
  for (const auto& f : OfType(Sent(), kWindowUpdate)) streamCredit = streamCredit || f.stream == 3;
  EXPECT_EQ(streamCredit, expectGot >= (size_t{2} << 20)) << "credit only for bytes delivered";

  const std::string rest = ReadAvailable(*st);
  EXPECT_EQ(through.got.size() + rest.size(), all.size());
  EXPECT_TRUE(through.got + rest == all) << "bytes lost or out of order";
  for (const auto& f : OfType(Sent(), kWindowUpdate)) streamCredit = streamCredit || f.stream == 3;
  EXPECT_TRUE(streamCredit);
}

INSTANTIATE_TEST_SUITE_P(Cases, ThroughTest,
                         ::testing::Values(ThroughCase{"AllTaken", ~size_t{0}, true},
                                           ThroughCase{"PartTaken", 1000, true},
                                           ThroughCase{"NoneTaken", 0, true},
                                           ThroughCase{"ReaderNotWaiting", ~size_t{0}, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- Bytes to the relay ----

TEST_F(H2SessionTest, WritesGoOutWithinTheWindowsInPlace) {
  auto st = Open();
  Sent();
  Feed(Answer(3));
  const std::string data = testsupport::Pattern(100000);
  auto w = StartWrite(st, data);
  std::string out;
  for (const auto& f : OfType(Sent(), kData)) {
    EXPECT_EQ(f.stream, 3u);
    EXPECT_LE(f.payload.size(), 16384u);
    EXPECT_EQ(f.flags & kEndStream, 0);
    out += f.payload;
  }
  EXPECT_EQ(out.size(), 65535u) << "the relay's default stream window";
  EXPECT_FALSE(w->has_value()) << "the writer waits until every byte is taken";

  Feed(WindowUpdate(3, 100000) + WindowUpdate(0, 100000));
  for (const auto& f : OfType(Sent(), kData)) out += f.payload;
  EXPECT_EQ(out, data);
  ASSERT_TRUE(w->has_value());
  EXPECT_EQ((*w)->n, data.size());
  EXPECT_FALSE((*w)->err);
}

// Bytes written before the relay's answer go out right behind the HEADERS, and again, in
// order, on the next attempt when one is reset before its answer; then the writer's bytes.
TEST_F(H2SessionTest, BytesBeforeTheAnswerGoBehindTheHeadersAndAgainOnTheNextAttempt) {
  auto st = Open();
  EXPECT_EQ(st->SendAhead({reinterpret_cast<const uint8_t*>("early"), 5}), 5u);
  auto w = StartWrite(st, " bytes");
  ASSERT_TRUE(w->has_value()) << "kept at once, before any answer";
  EXPECT_FALSE((*w)->err);
  auto first = Sent();
  std::vector<uint8_t> types;
  for (const auto& f : first) {
    if (f.stream == 3) types.push_back(f.type);
  }
  ASSERT_GE(types.size(), 2u);
  EXPECT_EQ(types[0], kHeaders) << "the DATA goes right behind the HEADERS";
  std::string data;
  for (const auto& f : OfType(first, kData)) {
    EXPECT_EQ(f.stream, 3u);
    EXPECT_EQ(f.flags & kEndStream, 0);
    data += f.payload;
  }
  EXPECT_EQ(data, "early bytes");

  Feed(RstStream(3, 0x8));
  EXPECT_FALSE(st->InSession());
  ASSERT_FALSE(session_.Open(testsupport::H2ConnFixture::Request("example.com:443"), *st));
  data.clear();
  for (const auto& f : OfType(Sent(), kData)) {
    EXPECT_EQ(f.stream, 5u);
    data += f.payload;
  }
  EXPECT_EQ(data, "early bytes") << "sent again on the next stream";

  Feed(Answer(5));
  auto later = StartWrite(st, "later");
  data.clear();
  for (const auto& f : OfType(Sent(), kData)) data += f.payload;
  EXPECT_EQ(data, "later") << "what went ahead is not sent once more after the answer";
  ASSERT_TRUE(later->has_value());
  EXPECT_FALSE((*later)->err);
}

// A stream ended with CloseAfterEnd sends END_STREAM and no reset, and leaves once the relay
// ended too; one whose relay does not end is reset once the bound passed.
TEST_F(H2SessionTest, CloseAfterEndSendsEndStreamAndResetsOnlyPastTheBound) {
  auto st = Open();
  auto silent = Open();
  Sent();
  Feed(Answer(3) + Answer(5));
  st->CloseAfterEnd(io_.get_executor(), std::chrono::milliseconds(60000));
  st.reset();
  auto sent = Sent();
  EXPECT_TRUE(OfType(sent, kRst).empty());
  auto data = OfType(sent, kData);
  ASSERT_EQ(data.size(), 1u);
  EXPECT_EQ(data[0].stream, 3u);
  EXPECT_EQ(data[0].flags & kEndStream, kEndStream);
  EXPECT_EQ(session_.ActiveStreams(), 2u) << "the stream stays until the relay ends";
  Feed(H2Frame(kData, 0, 3, "dropped") + H2Frame(kData, kEndStream, 3, ""));
  EXPECT_EQ(session_.ActiveStreams(), 1u);
  EXPECT_TRUE(OfType(Sent(), kRst).empty());

  silent->CloseAfterEnd(io_.get_executor(), std::chrono::milliseconds(20));
  Sent();
  for (int i = 0; i < 100 && session_.ActiveStreams() > 0; ++i) {
    io_.restart();
    io_.run_for(std::chrono::milliseconds(50));
  }
  auto rst = OfType(Sent(), kRst);
  ASSERT_EQ(rst.size(), 1u);
  EXPECT_EQ(rst[0].stream, 5u);
  EXPECT_EQ(rst[0].payload, Be32(0x8));
}

// ---- Ends and resets ----

TEST_F(H2SessionTest, EndOfTheSendingSideGoesOutAfterTheLastByte) {
  auto st = Open();
  Sent();
  Feed(Answer(3));
  auto w = StartWrite(st, "last bytes");
  ASSERT_TRUE(w->has_value() || !Sent().empty());
  Sent();
  ASSERT_TRUE(w->has_value());
  EXPECT_FALSE(st->CloseWrite());
  auto data = OfType(Sent(), kData);
  ASSERT_FALSE(data.empty());
  EXPECT_EQ(data.back().flags & kEndStream, kEndStream);
  EXPECT_TRUE(data.back().payload.empty()) << "an empty DATA frame ends the stream";
  std::string all;
  for (const auto& f : data) all += f.payload;
  auto later = StartWrite(st, "more");
  ASSERT_TRUE(later->has_value());
  EXPECT_TRUE((*later)->err.Is(base::ErrClosedPipe()));

  // Closed while our END_STREAM is still queued behind the relay's end: no reset, and the
  // END_STREAM still goes out.
  auto late = Open();
  Sent();
  Feed(Answer(5) + H2Frame(kData, kEndStream, 5, ""));
  EXPECT_FALSE(late->CloseWrite());
  late->Close();
  late.reset();
  auto sent = Sent();
  EXPECT_TRUE(OfType(sent, kRst).empty());
  ASSERT_FALSE(OfType(sent, kData).empty());
  EXPECT_EQ(OfType(sent, kData).back().stream, 5u);
  EXPECT_EQ(OfType(sent, kData).back().flags & kEndStream, kEndStream);
  EXPECT_EQ(session_.ActiveStreams(), 1u);

  // The relay's end too: the stream ends both ways, cleanly, and leaves nothing to reset.
  Feed(H2Frame(kData, kEndStream, 3, ""));
  EXPECT_FALSE(st->InSession());
  EXPECT_FALSE(st->Failed());
  st->Close();
  EXPECT_TRUE(OfType(Sent(), kRst).empty());
}

TEST_F(H2SessionTest, ResetFromOurSideCarriesItsCode) {
  auto st = Open();
  Sent();
  Feed(Answer(3));
  st->Reset(0xa);  // CONNECT_ERROR
  auto rst = OfType(Sent(), kRst);
  ASSERT_EQ(rst.size(), 1u);
  EXPECT_EQ(rst[0].payload, Be32(0xa));
  EXPECT_TRUE(st->Failed());
  base::Error end;
  ReadAvailable(*st, &end);
  EXPECT_TRUE(end.Is(base::ErrClosedPipe())) << "a stream we reset reads as a closed connection";
}

struct ResetCase {
  const char* name;
  uint32_t code;
  bool afterAnswer;
  bool wantClosing;  // the relay marked the connection not to be reused
};

class ResetTest : public H2SessionTest, public ::testing::WithParamInterface<ResetCase> {};

TEST_P(ResetTest, RelayResetEndsTheStreamWithAnError) {
  const ResetCase& c = GetParam();
  auto st = Open();
  Sent();
  std::optional<base::Error> answered;
  asio::co_spawn(
      io_, [&]() -> asio::awaitable<void> { answered = co_await st->AwaitResponse(); },
      asio::detached);
  Feed((c.afterAnswer ? Answer(3) + H2Frame(kData, 0, 3, "part") : "") + RstStream(3, c.code));
  io_.restart();
  io_.poll();
  ASSERT_TRUE(answered.has_value());
  EXPECT_FALSE(st->InSession());
  EXPECT_EQ(session_.ActiveStreams(), 0u);
  if (!c.afterAnswer) {
    ASSERT_TRUE(*answered);
    EXPECT_NE(answered->Text().find("reset by relay"), std::string::npos) << answered->Text();
  } else {
    EXPECT_FALSE(*answered);
    base::Error end;
    EXPECT_EQ(ReadAvailable(*st, &end), "part") << "bytes that came first are still read";
    EXPECT_NE(end.Text().find("reset by relay"), std::string::npos) << end.Text();
    auto w = StartWrite(st, "x");
    ASSERT_TRUE(w->has_value());
    EXPECT_TRUE((*w)->err.Is(base::ErrClosedPipe()));
  }
  EXPECT_EQ(session_.state(), c.wantClosing ? H2Session::State::kClosing : H2Session::State::kOpen);
  EXPECT_TRUE(OfType(Sent(), kRst).empty()) << "no reset of a stream the relay reset";
}

INSTANTIATE_TEST_SUITE_P(Cases, ResetTest,
                         ::testing::Values(ResetCase{"CancelBeforeAnswer", 0x8, false, false},
                                           ResetCase{"CancelAfterAnswer", 0x8, true, false},
                                           ResetCase{"RefusedBeforeAnswer", 0x7, false, false},
                                           ResetCase{"ProtocolErrorBeforeAnswer", 0x1, false, true},
                                           ResetCase{"ProtocolErrorAfterAnswer", 0x1, true, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// A relay that ends its side and then resets the stream with NO_ERROR only stops taking our
// bytes: the stream reads to its end and has not failed.
TEST_F(H2SessionTest, NoErrorResetAfterTheRelaysEndIsAClose) {
  auto st = Open();
  Sent();
  Feed(Answer(3) + H2Frame(kData, kEndStream, 3, "all of it") + RstStream(3, 0x0));
  EXPECT_FALSE(st->InSession());
  EXPECT_FALSE(st->Failed());
  base::Error end;
  EXPECT_EQ(ReadAvailable(*st, &end), "all of it");
  EXPECT_TRUE(end.Is(base::ErrEOF())) << end.Text();
  auto w = StartWrite(st, "late");
  ASSERT_TRUE(w->has_value());
  EXPECT_TRUE((*w)->err.Is(base::ErrClosedPipe()));
}

TEST_F(H2SessionTest, CloseResetsWithCancelAndFailsReadsAndWrites) {
  auto st = Open();
  Sent();
  Feed(Answer(3) + H2Frame(kData, 0, 3, "unread"));
  st->setSid(7);
  st->Close();
  st->Close();  // a second close is harmless
  auto rst = OfType(Sent(), kRst);
  ASSERT_EQ(rst.size(), 1u);
  EXPECT_EQ(rst[0].stream, 3u);
  EXPECT_EQ(rst[0].payload, Be32(0x8));
  char buf[8];
  auto r = st->ReadNow(asio::buffer(buf));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->err.Text(), "HTTP req 7 was closed");
  auto w = StartWrite(st, "x");
  ASSERT_TRUE(w->has_value());
  EXPECT_EQ((*w)->err.Text(), "HTTP req 7 was closed");
  EXPECT_EQ(session_.ActiveStreams(), 0u);
  // DATA for the closed stream still counts against the connection's window, and is taken.
  Feed(H2Frame(kData, 0, 3, "late"));
  EXPECT_EQ(session_.state(), H2Session::State::kOpen);
}

// A stream let go of before its HEADERS went out sends nothing, and the next one works.
TEST_F(H2SessionTest, StreamDroppedBeforeItsHeadersWentOutSendsNothing) {
  Open().reset();
  auto closed = Open();
  closed->Close();
  auto sent = Sent();
  for (const auto& f : sent) EXPECT_NE(f.type, kHeaders) << "stream " << f.stream;
  auto st = Open();
  auto headers = OfType(Sent(), kHeaders);
  ASSERT_EQ(headers.size(), 1u);
  Feed(Answer(headers[0].stream) + H2Frame(kData, 0, headers[0].stream, "ok"));
  EXPECT_EQ(ReadAvailable(*st), "ok");
}

TEST_F(H2SessionTest, GoawayRefusesLaterStreamsAndEndsTheSessionAfterTheLast) {
  auto named = Open();
  auto later = Open();
  Sent();
  Feed(Answer(3) + Answer(5) + H2Frame(kGoaway, 0, 0, Be32(3) + Be32(0)));
  EXPECT_EQ(session_.state(), H2Session::State::kClosing);
  EXPECT_FALSE(session_.CanOpen());
  EXPECT_FALSE(later->InSession()) << "above the last stream id: refused";
  base::Error end;
  ReadAvailable(*later, &end);
  EXPECT_TRUE(end);
  EXPECT_FALSE(end.Is(base::ErrEOF()));

  Feed(H2Frame(kData, 0, 3, "still here"));
  EXPECT_EQ(ReadAvailable(*named), "still here");
  named->Close();
  Sent();
  EXPECT_EQ(session_.state(), H2Session::State::kFailed) << "nothing left to send or read";
}

// Our orderly GOAWAY (NO_ERROR, last stream 0) goes out once, however often asked; the open
// stream goes on. The relay's own GOAWAY arriving while ours is queued changes none of that:
// ours is not taken for a relay error, and the spent session ends as a plain close.
TEST_F(H2SessionTest, OwnGoawayLetsTheOpenStreamFinishWhateverTheRelaySays) {
  testsupport::LogCapture logs;
  testsupport::DefaultLoggerScope scope(logs.logger());
  auto st = Open();
  Sent();
  Feed(Answer(3));
  session_.GoAway();
  EXPECT_EQ(session_.state(), H2Session::State::kClosing);
  EXPECT_FALSE(session_.CanOpen());
  Feed(H2Frame(kGoaway, 0, 0, Be32(3) + Be32(0)));
  session_.GoAway();
  auto goaways = OfType(Sent(), kGoaway);
  ASSERT_EQ(goaways.size(), 1u);
  EXPECT_EQ(goaways[0].payload, Be32(0) + Be32(0));
  EXPECT_EQ(session_.state(), H2Session::State::kClosing) << "the stream is still open";

  Feed(H2Frame(kData, 0, 3, "still here"));
  EXPECT_EQ(ReadAvailable(*st), "still here");
  st->Close();
  EXPECT_TRUE(OfType(Sent(), kGoaway).empty());
  EXPECT_EQ(session_.state(), H2Session::State::kFailed) << "nothing left to send or read";
  EXPECT_TRUE(session_.error().Is(http2::ErrConnClosed())) << session_.error().Text();
  EXPECT_TRUE(logs.Find("protocol error").empty());
}

// ---- Frames that break the protocol ----

struct BadCase {
  const char* name;
  std::string bytes;       // after the answer on stream 3
  bool feedFails;          // the session cannot read past it: Feed fails, streams end at once
  uint32_t goaway;         // the code of the GOAWAY the session sends in every case
  std::string debug = {};  // its debug text, when the case names one
};

// A response block that adds one 4000-byte field to the dynamic table and then refers to it
// until the frame is full: 16 KiB on the wire, 48 MB once decoded.
std::string HpackBomb(uint32_t stream) {
  std::string block = "\x88";                      // :status 200
  block += std::string("\x40\x06", 2) + "x-bomb";  // literal, indexed, new name
  block += std::string("\x7f\xa1\x1e", 3);         // value length 4000
  block.append(4000, 'a');
  while (block.size() < 16384) block.push_back('\xbe');  // index 62, the field above
  return Answer(stream, block);
}

// A response block on |stream| followed by |n| CONTINUATION frames, none of them ending it.
std::string EndlessContinuations(uint32_t stream, int n) {
  std::string out = H2Frame(kHeaders, 0, stream, kStatus200);
  for (int i = 0; i < n; ++i) out += H2Frame(kContinuation, 0, stream, "");
  return out;
}

std::string Pings(int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += H2Frame(0x6, 0, 0, "12345678");
  return out;
}

uint32_t ErrorCodeOf(const WireFrame& goaway) {
  const auto* p = reinterpret_cast<const uint8_t*>(goaway.payload.data());
  return goaway.payload.size() < 8
             ? ~0u
             : uint32_t{p[4]} << 24 | uint32_t{p[5]} << 16 | uint32_t{p[6]} << 8 | uint32_t{p[7]};
}

class BadFrameTest : public H2SessionTest, public ::testing::WithParamInterface<BadCase> {};

TEST_P(BadFrameTest, SessionFailsAndEveryStreamEnds) {
  testsupport::LogCapture logs;
  testsupport::DefaultLoggerScope scope(logs.logger());
  auto a = Open();
  auto b = Open();
  Sent();
  Feed(Answer(3));
  const std::string& bytes = GetParam().bytes;
  base::Error err = session_.Feed({reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()});
  EXPECT_EQ(static_cast<bool>(err), GetParam().feedFails) << err.Text();
  if (GetParam().feedFails) {
    EXPECT_FALSE(a->InSession()) << "the streams end before the GOAWAY is drained";
    EXPECT_TRUE(session_.WantsWrite()) << "the GOAWAY waits to be drained";
  }
  // The relay is told why before the connection closes: the GOAWAY is the last frame.
  auto sent = Sent();
  auto goaways = OfType(sent, kGoaway);
  ASSERT_EQ(goaways.size(), 1u);
  EXPECT_EQ(sent.back().type, kGoaway);
  EXPECT_EQ(ErrorCodeOf(goaways[0]), GetParam().goaway);
  if (!GetParam().debug.empty()) {
    EXPECT_EQ(goaways[0].payload.substr(8), GetParam().debug);
  }
  EXPECT_FALSE(session_.WantsWrite());
  EXPECT_EQ(session_.state(), H2Session::State::kFailed);
  EXPECT_TRUE(session_.error());
  for (auto* st : {a.get(), b.get()}) {
    EXPECT_FALSE(st->InSession());
    base::Error end;
    ReadAvailable(*st, &end);
    EXPECT_TRUE(end);
    EXPECT_FALSE(end.Is(base::ErrEOF()));
  }
  EXPECT_FALSE(logs.Find("http2:").empty()) << "the relay's fault is told";
  EXPECT_TRUE(session_.Feed({}));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BadFrameTest,
    ::testing::Values(
        BadCase{"DataOnStreamZero", H2Frame(kData, 0, 0, "x"), false, kProtocolError},
        BadCase{"HeadersOnAnEvenStream", Answer(2), false, kProtocolError},
        BadCase{"WindowOverflow", WindowUpdate(0, 0x7fffffff) + WindowUpdate(0, 0x7fffffff), false,
                kFlowControlError},
        BadCase{"BadSettingValue",
                H2Frame(kSettings, 0, 0, std::string("\x00\x02\x00\x00\x00\x02", 6)), false,
                kProtocolError},
        BadCase{"SettingsAckWithPayload", H2Frame(kSettings, kAck, 0, "123456"), false,
                kFrameSizeError},
        BadCase{"OversizedFrame", H2Frame(kData, 0, 3, std::string(20000, 'x')), false,
                kFrameSizeError},
        BadCase{"ContinuationWithoutHeaders", H2Frame(kContinuation, kEndHeaders, 3, "\x88"), false,
                kProtocolError},
        BadCase{"BrokenHpack", Answer(5, std::string("\xff\xff\xff\xff\xff", 5)), false,
                kCompressionError},
        BadCase{"TooManyContinuations", EndlessContinuations(5, 100), true, kEnhanceYourCalm,
                "Too many CONTINUATION frames following a HEADER frame"},
        BadCase{"HeaderBlockOverTheLimit", HpackBomb(5), true, kEnhanceYourCalm,
                "response header block too large"},
        BadCase{"PingFlood", Pings(5000), true, kEnhanceYourCalm}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- A drain whose sink fails ----

// The sink fails at its first put, then its second, and so on, while two streams are open and
// one has bytes to send: each time the drain fails, the session with it, every stream ends
// with an error and the writer is released. Until a run in which the sink never fails, which
// must come.
TEST(H2SessionSinkFailure, FailAtEveryStep) {
  bool pastTheLastPut = false;
  for (int k = 1; k <= 200 && !pastTheLastPut; ++k) {
    SCOPED_TRACE(k);
    asio::io_context io;
    Observer observer;
    H2Session session(observer, 3);
    ASSERT_FALSE(session.Start());
    const std::string settings = H2Frame(kSettings, 0, 0, "") + H2Frame(kSettings, kAck, 0, "");
    ASSERT_FALSE(
        session.Feed({reinterpret_cast<const uint8_t*>(settings.data()), settings.size()}));
    auto a = std::make_shared<TunnelStream>();
    auto b = std::make_shared<TunnelStream>();
    ASSERT_FALSE(session.Open(testsupport::H2ConnFixture::Request("a:1"), *a));
    ASSERT_FALSE(session.Open(testsupport::H2ConnFixture::Request("b:1"), *b));
    Collect start;  // the connection start and both HEADERS go out whole
    ASSERT_FALSE(session.Drain(start, 1 << 20));
    const std::string answers = Answer(3) + Answer(5);
    ASSERT_FALSE(session.Feed({reinterpret_cast<const uint8_t*>(answers.data()), answers.size()}));
    std::optional<base::IoResult> written;
    const std::string data(40000, 'w');
    asio::co_spawn(
        io, [&]() -> asio::awaitable<void> { written = co_await a->Write(asio::buffer(data)); },
        asio::detached);
    io.poll();

    Collect sink;
    sink.failAt = k;
    base::Error err;
    for (int round = 0; round < 50 && !err && session.WantsWrite(); ++round) {
      err = session.Drain(sink, 1 << 20);
      io.restart();
      io.poll();
    }
    if (!err) {
      EXPECT_GT(k, 3) << "the drains put several pieces";
      EXPECT_EQ(session.state(), H2Session::State::kOpen);
      pastTheLastPut = true;
      continue;
    }
    EXPECT_EQ(err.Text(), "sink failed");
    EXPECT_EQ(session.state(), H2Session::State::kFailed);
    EXPECT_FALSE(a->InSession());
    EXPECT_FALSE(b->InSession());
    io.restart();
    io.poll();
    ASSERT_TRUE(written.has_value()) << "the writer is released";
    EXPECT_TRUE(written->err);
    EXPECT_TRUE(session.Drain(sink, 1 << 20)) << "a failed session drains nothing";
  }
  EXPECT_TRUE(pastTheLastPut) << "every run up to 200 failed: no run got past the sink's last put";
}

// A response that does not come in time: the stream is reset (CANCEL) and ends with the
// timeout's error, while the connection and its other streams go on. When the relay is in the
// middle of that response's header block, nothing else can come on the connection: it ends too,
// with a GOAWAY after the reset.
TEST_F(H2SessionTest, ResponseTimeoutResetsTheStreamAndKeepsTheConnection) {
  testsupport::LogCapture logs;
  testsupport::DefaultLoggerScope scope(logs.logger());
  auto waiting = Open();
  auto answered = Open();
  Sent();
  Feed(Answer(5));
  session_.ResponseTimedOut(*answered, http2::ErrNoResponseWithin(std::chrono::seconds(30)));
  EXPECT_TRUE(answered->InSession()) << "an answered stream has no response to wait for";
  session_.ResponseTimedOut(*waiting, http2::ErrNoResponseWithin(std::chrono::seconds(30)));
  EXPECT_FALSE(waiting->InSession());
  base::Error end;
  ReadAvailable(*waiting, &end);
  EXPECT_TRUE(end.Is(http2::ErrNoResponse())) << end.Text();
  EXPECT_EQ(end.Text(), "http2: no response from the relay within 30s");
  auto rst = OfType(Sent(), kRst);
  ASSERT_EQ(rst.size(), 1u);
  EXPECT_EQ(rst[0].stream, 3u);
  EXPECT_EQ(rst[0].payload, Be32(0x8));
  EXPECT_EQ(session_.state(), H2Session::State::kOpen);
  Feed(H2Frame(kData, 0, 5, "still here"));
  EXPECT_EQ(ReadAvailable(*answered), "still here");
  EXPECT_TRUE(logs.Find("http2:").empty()) << logs.Text();
}

TEST_F(H2SessionTest, ResponseTimeoutInsideItsHeaderBlockEndsTheConnection) {
  testsupport::LogCapture logs;
  testsupport::DefaultLoggerScope scope(logs.logger());
  auto stuck = Open();
  auto other = Open();
  Sent();
  Feed(Answer(5) + EndlessContinuations(3, 2));
  session_.ResponseTimedOut(*stuck, http2::ErrNoResponseWithin(std::chrono::milliseconds(250)));
  base::Error end;
  ReadAvailable(*stuck, &end);
  EXPECT_EQ(end.Text(), "http2: no response from the relay within 250ms");
  EXPECT_EQ(session_.state(), H2Session::State::kFailed);
  EXPECT_FALSE(other->InSession());
  auto sent = Sent();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].type, kRst);
  EXPECT_EQ(sent[0].stream, 3u);
  ASSERT_EQ(sent[1].type, kGoaway);
  EXPECT_EQ(ErrorCodeOf(sent[1]), kProtocolError);
  EXPECT_FALSE(session_.WantsWrite());
  EXPECT_FALSE(logs.Find("header block unfinished on stream 3").empty()) << logs.Text();
}

}  // namespace
