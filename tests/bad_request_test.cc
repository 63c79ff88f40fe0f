// Malformed and smuggling-style client requests against the front end: handleReq behind a
// loopback accept loop, the relay client connected to the in-process development relay, and a
// recording origin. Each request is either refused (closed without an answer, or the 401
// answer; the relay saw no stream and the origin no connection) or read as an HTTP/1.1 request
// and then relayed exactly as stated, through a tunnel to the destination its head named and no
// other. Every row is also fed one byte at a time, to show that segmentation does not matter.
// Last, the proxy binary is fed the whole table at once and must go on serving.
#include "base/http1_writer.h"
#include "base/log.h"
#include "dev_relay/relay.h"
#include "http2/client.h"
#include "http2/relay_connection.h"
#include "proxy/admission.h"
#include "proxy/fixed_answers.h"
#include "proxy/handle_req.h"
#include "proxy/listener.h"
#include "support/frontend_fixture.h"
#include "support/loopback.h"
#include "support/memory_stream.h"
#include "support/origin_server.h"
#include "support/proxy_process.h"
#include "support/tls_certs.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/write.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;
using namespace std::string_literals;
using testsupport::OriginServer;

constexpr char kToken[] = "bad-request-test-token";

std::string Replace(std::string s, const std::string& from, const std::string& to) {
  for (size_t pos = s.find(from); pos != std::string::npos; pos = s.find(from, pos + to.size())) {
    s.replace(pos, from.size(), to);
  }
  return s;
}

// Fills the placeholders of a table entry: {O} the origin's address, {P} its port, {UA} the
// User-Agent line the request writer adds by default.
std::string Fill(const std::string& s, const OriginServer& origin) {
  std::string out = Replace(s, "{O}", origin.address());
  out = Replace(out, "{P}", std::to_string(origin.port()));
  return Replace(out, "{UA}", "User-Agent: " + std::string(base::kDefaultUserAgent) + "\r\n");
}

// A chunked body re-coded in one chunk, so that bytes written with different chunk boundaries
// compare equal; a body cut off after a whole chunk keeps no last chunk. Other bytes that are
// not a complete chunked message after a head declaring one are returned as they are.
std::string OneChunk(const std::string& bytes) {
  const size_t headEnd = bytes.find("\r\n\r\n");
  if (headEnd == std::string::npos) return bytes;
  const std::string head = bytes.substr(0, headEnd + 4);
  if (head.find("\r\nTransfer-Encoding: chunked\r\n") == std::string::npos) return bytes;
  std::string body;
  size_t pos = head.size();
  auto chunk = [&body] {
    return body.empty() ? std::string() : base::Sprintf("%zx\r\n", body.size()) + body + "\r\n";
  };
  for (;;) {
    if (pos == bytes.size()) return head + chunk();
    const size_t eol = bytes.find("\r\n", pos);
    if (eol == std::string::npos) return bytes;
    size_t size = 0;
    try {
      size_t used = 0;
      size = std::stoul(bytes.substr(pos, eol - pos), &used, 16);
      if (used != eol - pos) return bytes;
    } catch (const std::exception&) {
      return bytes;
    }
    pos = eol + 2;
    if (size == 0) break;
    if (bytes.size() < pos + size + 2 || bytes.compare(pos + size, 2, "\r\n") != 0) return bytes;
    body += bytes.substr(pos, size);
    pos += size + 2;
  }
  return head + chunk() + "0\r\n" + bytes.substr(pos);
}

enum class Outcome {
  kClosed,     // no answer: the connection is closed ("Failed to read HTTP request")
  kRefused,    // the 401 answer (after the 200 answer for CONNECT), then closed
  kForwarded,  // a tunnel to the origin, which receives exactly |atOrigin|
  kTunnel,     // CONNECT answered 200; a tunnel to the origin, which receives |atOrigin| + "ping"
};

struct Row {
  const char* name;
  std::string request;
  Outcome outcome;
  std::string atOrigin = {};  // kForwarded, kTunnel
  // Part of the record that tells why: the reader's error, admission's refusal, or the request
  // writer's error when the body fails. Empty: no ERROR record at all.
  std::string logged = {};
};

void PrintTo(const Row& row, std::ostream* os) { *os << row.name; }

const std::string kHead = "POST / HTTP/1.1\r\nHost: {O}\r\n{UA}";
const std::string kChunkedHead = kHead + "Transfer-Encoding: chunked\r\n\r\n";
const std::string kPostChunked = "POST http://{O}/ HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n";

std::vector<Row> Rows() {
  using O = Outcome;
  return {
      // --- Body framing: Content-Length and Transfer-Encoding.
      {"LengthThenChunked",
       "POST http://{O}/ HTTP/1.1\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n"
       "5\r\nhello\r\n0\r\n\r\n",
       O::kClosed, "", "bad Transfer-Encoding"},
      {"ChunkedThenLength",
       "POST http://{O}/ HTTP/1.1\r\nTransfer-Encoding: chunked\r\nContent-Length: 5\r\n\r\n"
       "5\r\nhello\r\n0\r\n\r\n",
       O::kClosed, "", "bad Content-Length"},
      {"DuplicateEqualLengths",
       "POST http://{O}/ HTTP/1.1\r\nContent-Length: 5\r\nContent-Length: 5\r\n\r\nhello",
       O::kForwarded, kHead + "Content-Length: 5\r\n\r\nhello"},
      {"EqualLengthsInOneField", "POST http://{O}/ HTTP/1.1\r\nContent-Length: 5, 5\r\n\r\nhello",
       O::kForwarded, kHead + "Content-Length: 5\r\n\r\nhello"},
      {"DifferingLengths",
       "POST http://{O}/ HTTP/1.1\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\nhello!",
       O::kClosed, "", "multiple Content-Length"},
      {"DifferingLengthsInOneField",
       "POST http://{O}/ HTTP/1.1\r\nContent-Length: 5, 6\r\n\r\nhello!", O::kClosed, "",
       "multiple Content-Length"},
      {"EmptyLength", "POST http://{O}/ HTTP/1.1\r\nContent-Length:\r\n\r\n", O::kClosed, "",
       "bad Content-Length"},
      {"PlusSignedLength", "POST http://{O}/ HTTP/1.1\r\nContent-Length: +5\r\n\r\nhello",
       O::kClosed, "", "bad Content-Length"},
      {"MinusSignedLength", "POST http://{O}/ HTTP/1.1\r\nContent-Length: -5\r\n\r\nhello",
       O::kClosed, "", "bad Content-Length"},
      {"HexLength", "POST http://{O}/ HTTP/1.1\r\nContent-Length: 0x5\r\n\r\nhello", O::kClosed, "",
       "bad Content-Length"},
      {"LengthWithInnerSpace", "POST http://{O}/ HTTP/1.1\r\nContent-Length: 5 5\r\n\r\nhello",
       O::kClosed, "", "bad Content-Length"},
      {"LengthBeyondInt64",
       "POST http://{O}/ HTTP/1.1\r\nContent-Length: 9223372036854775808\r\n\r\nhello", O::kClosed,
       "", "bad Content-Length"},
      {"LengthBeyondUint64",
       "POST http://{O}/ HTTP/1.1\r\nContent-Length: 18446744073709551616\r\n\r\nhello", O::kClosed,
       "", "bad Content-Length"},
      {"SpaceBeforeColonInLength", "POST http://{O}/ HTTP/1.1\r\nContent-Length : 5\r\n\r\nhello",
       O::kClosed, "", "bad field"},
      {"SpaceBeforeColonInTransferEncoding",
       "POST http://{O}/ HTTP/1.1\r\nTransfer-Encoding : chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
       O::kClosed, "", "bad field"},
      {"CodingBeforeChunked",
       "POST http://{O}/ HTTP/1.1\r\nTransfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n", O::kClosed,
       "", "unsupported transfer encoding"},
      {"ChunkedTwice",
       "POST http://{O}/ HTTP/1.1\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: chunked"
       "\r\n\r\n0\r\n\r\n",
       O::kClosed, "", "bad Transfer-Encoding"},
      {"ChunkedInHttp10",
       "POST http://{O}/ HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
       O::kClosed, "", "unsupported transfer encoding in an HTTP/1.0 request"},
      {"VerticalTabBeforeChunked",
       "POST http://{O}/ HTTP/1.1\r\nTransfer-Encoding: \vchunked\r\n\r\n0\r\n\r\n", O::kClosed, "",
       "bad value"},
      {"ChunkedAfterTab",
       "POST http://{O}/ HTTP/1.1\r\nTransfer-Encoding:\tchunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
       O::kForwarded, kChunkedHead + "5\r\nhello\r\n0\r\n\r\n"},
      {"ChunkedUpperCase",
       "POST http://{O}/ HTTP/1.1\r\nTransfer-Encoding: CHUNKED\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
       O::kForwarded, kChunkedHead + "5\r\nhello\r\n0\r\n\r\n"},
      // An underscore makes another field, not a framing one; the declared length frames.
      {"UnderscoreIsNotTransferEncoding",
       "POST http://{O}/ HTTP/1.1\r\nTransfer_Encoding: chunked\r\nContent-Length: 5\r\n\r\n"
       "hello",
       O::kForwarded, kHead + "Content-Length: 5\r\nTransfer_encoding: chunked\r\n\r\nhello"},

      // --- Chunk sizes. The head is sound, so the tunnel opens and the head goes out; the body
      // fails at the bad chunk line, what came before it goes on, and the request ends there:
      // nothing the client sent after that line reaches the origin.
      {"ChunkSizeNotHex", kPostChunked + "zz\r\nabc\r\n0\r\n\r\n", O::kForwarded, kChunkedHead,
       "invalid byte in chunk length"},
      {"ChunkSizeNegative", kPostChunked + "-5\r\nhello\r\n0\r\n\r\n", O::kForwarded, kChunkedHead,
       "invalid byte in chunk length"},
      {"ChunkSizeOverflow", kPostChunked + "10000000000000000\r\nhello\r\n0\r\n\r\n", O::kForwarded,
       kChunkedHead, "http chunk length too large"},
      {"ChunkSizeEmpty", kPostChunked + "\r\nhello\r\n0\r\n\r\n", O::kForwarded, kChunkedHead,
       "empty hex number for chunk length"},
      {"ChunkSizeRunsIntoData", kPostChunked + "5hello\r\n0\r\n\r\n", O::kForwarded, kChunkedHead,
       "invalid byte in chunk length"},
      {"ChunkDataWithoutCrlf", kPostChunked + "5\r\nhelloXX0\r\n\r\n", O::kForwarded,
       kChunkedHead + "5\r\nhello\r\n", "malformed chunked encoding"},
      // Accepted chunk lines: a bare LF ending and an extension.
      {"ChunkSizeEndsInBareLf", kPostChunked + "5\nhello\r\n0\r\n\r\n", O::kForwarded,
       kChunkedHead + "5\r\nhello\r\n0\r\n\r\n"},
      {"ChunkExtensionDropped", kPostChunked + "5;name=value\r\nhello\r\n0\r\n\r\n", O::kForwarded,
       kChunkedHead + "5\r\nhello\r\n0\r\n\r\n"},

      // --- Line endings.
      {"BareLfLines", "GET http://{O}/ HTTP/1.1\nAccept: */*\n\n", O::kClosed, "", "bad version"},
      {"BareLfAfterField", "GET http://{O}/ HTTP/1.1\r\nAccept: */*\n\r\n", O::kClosed, "",
       "bad value"},
      {"BareCrEndsRequestLine", "GET http://{O}/ HTTP/1.1\rAccept: */*\r\n\r\n", O::kClosed, "",
       "bad version"},
      {"BareCrInValue", "GET http://{O}/ HTTP/1.1\r\nX-A: a\rb\r\n\r\n", O::kClosed, "",
       "bad line ending"},
      {"BareCrInTarget", "GET http://{O}/a\rb HTTP/1.1\r\n\r\n", O::kClosed, "", "bad target"},

      // --- NUL bytes.
      {"NulInMethod", "GE\0T http://{O}/ HTTP/1.1\r\n\r\n"s, O::kClosed, "", "bad method"},
      {"NulInTarget", "GET http://{O}/a\0b HTTP/1.1\r\n\r\n"s, O::kClosed, "", "bad target"},
      {"NulInFieldName", "GET http://{O}/ HTTP/1.1\r\nX-\0A: b\r\n\r\n"s, O::kClosed, "",
       "bad field"},
      {"NulInFieldValue", "GET http://{O}/ HTTP/1.1\r\nX-A: a\0b\r\n\r\n"s, O::kClosed, "",
       "bad value"},

      // --- Folded lines.
      {"ObsFoldJoined", "GET http://{O}/ HTTP/1.1\r\nX-A: one\r\n two\r\n\r\n", O::kForwarded,
       "GET / HTTP/1.1\r\nHost: {O}\r\n{UA}X-A: one two\r\n\r\n"},
      {"ObsFoldHidesTransferEncoding",
       "POST http://{O}/ HTTP/1.1\r\nX-A: one\r\n\tTransfer-Encoding: chunked\r\n"
       "Content-Length: 5\r\n\r\nhello",
       O::kForwarded,
       kHead + "Content-Length: 5\r\nX-A: one Transfer-Encoding: chunked\r\n\r\nhello"},
      {"FoldRightAfterRequestLine", "GET http://{O}/ HTTP/1.1\r\n X-A: b\r\n\r\n", O::kClosed, "",
       "bad field"},

      // --- User information in the target.
      {"UserinfoNotForwarded", "GET http://user:pw@{O}/p HTTP/1.1\r\n\r\n", O::kForwarded,
       "GET /p HTTP/1.1\r\nHost: {O}\r\n{UA}\r\n"},
      {"UserinfoLooksLikeAHost", "GET http://127.0.0.1:25@{O}/p HTTP/1.1\r\n\r\n", O::kForwarded,
       "GET /p HTTP/1.1\r\nHost: {O}\r\n{UA}\r\n"},
      {"UserinfoCannotHideRefusedPort", "GET http://{O}@127.0.0.1:25/ HTTP/1.1\r\n\r\n",
       O::kRefused, "", "Disallowed port"},
      {"ConnectUserinfoCannotHideRefusedPort", "CONNECT {O}@127.0.0.1:25 HTTP/1.1\r\n\r\n",
       O::kRefused, "", "Disallowed port"},
      {"ConnectUserinfo", "CONNECT user:pw@{O} HTTP/1.1\r\n\r\n", O::kTunnel, ""},

      // --- Hosts and ports.
      {"EmptyHost", "GET http:///p HTTP/1.1\r\n\r\n", O::kRefused, "",
       "Failed to create TCP stream"},
      {"EmptyHostWithPort", "GET http://:{P}/p HTTP/1.1\r\n\r\n", O::kRefused, "",
       "Failed to create TCP stream"},
      {"ConnectEmptyHost", "CONNECT :{P} HTTP/1.1\r\n\r\n", O::kRefused, "",
       "Failed to create TCP stream"},
      {"ConnectEmptyTarget", "CONNECT  HTTP/1.1\r\n\r\n", O::kClosed, "", "bad target"},
      {"SpaceInHost", "GET http://127.0.0.1 :{P}/ HTTP/1.1\r\n\r\n", O::kClosed, "", "bad version"},
      {"EncodedSpaceInHost", "GET http://127.0.0.1%20:{P}/ HTTP/1.1\r\n\r\n", O::kClosed, "",
       "invalid URL escape \\\"%20\\\""},
      {"EncodedColonInHost", "GET http://127.0.0.1%3a{P}/ HTTP/1.1\r\n\r\n", O::kClosed, "",
       "invalid URL escape \\\"%3a\\\""},
      {"LetterInPort", "GET http://127.0.0.1:8o/ HTTP/1.1\r\n\r\n", O::kRefused, "",
       "Failed to convert port to int"},
      {"PortZero", "GET http://127.0.0.1:0/ HTTP/1.1\r\n\r\n", O::kRefused, "", "Disallowed port"},
      {"Port65536", "GET http://127.0.0.1:65536/ HTTP/1.1\r\n\r\n", O::kRefused, "",
       "Disallowed port"},
      {"ConnectPortZero", "CONNECT 127.0.0.1:0 HTTP/1.1\r\n\r\n", O::kRefused, "",
       "Disallowed port"},
      {"ConnectPortBeyondInt64", "CONNECT 127.0.0.1:99999999999999999999 HTTP/1.1\r\n\r\n",
       O::kRefused, "", "Failed to convert port to int"},
      {"ConnectIPv6WithoutBrackets", "CONNECT ::1:{P} HTTP/1.1\r\n\r\n", O::kRefused, "",
       "Failed to split host and port"},
      {"IPv6WithoutBrackets", "GET http://::1:{P}/ HTTP/1.1\r\n\r\n", O::kRefused, "",
       "Failed to split host and port"},
      {"ConnectUnderscoreHost", "CONNECT my_host:{P} HTTP/1.1\r\n\r\n", O::kRefused, "",
       "Failed to create TCP stream"},
      {"HostFieldDiffersFromTarget",
       "GET http://{O}/ HTTP/1.1\r\nHost: 127.0.0.1:1\r\nHost: other\r\n\r\n", O::kForwarded,
       "GET / HTTP/1.1\r\nHost: {O}\r\n{UA}\r\n"},
      {"OriginFormHostFieldNotFollowed", "GET / HTTP/1.1\r\nHost: {O}\r\n\r\n", O::kRefused, "",
       "Failed to split host and port"},
      {"SchemeRelativeTarget", "GET //{O}/ HTTP/1.1\r\nHost: {O}\r\n\r\n", O::kRefused, "",
       "Failed to split host and port"},
      {"OtherScheme", "GET ftp://{O}/f HTTP/1.1\r\n\r\n", O::kForwarded,
       "GET /f HTTP/1.1\r\nHost: {O}\r\n{UA}\r\n"},
      {"ConnectHostFieldDiffers", "CONNECT {O} HTTP/1.1\r\nHost: 127.0.0.1:1\r\n\r\n", O::kTunnel,
       ""},
      {"ConnectWithPath", "CONNECT /{O} HTTP/1.1\r\nHost: {O}\r\n\r\n", O::kRefused, "",
       "Failed to split host and port"},
      {"ConnectWithAbsoluteUrl", "CONNECT http://{O}/ HTTP/1.1\r\n\r\n", O::kRefused, "",
       "Failed to convert port to int"},
      {"ConnectAuthorityWithPath", "CONNECT {O}/x HTTP/1.1\r\n\r\n", O::kTunnel, ""},
      {"LowerCaseConnectIsNoTunnel", "connect {O} HTTP/1.1\r\n\r\n", O::kClosed, "",
       "invalid URI for request"},

      // --- A second request on the connection is read only once the first one's response is
      // through (this origin never answers); after a CONNECT, what follows is the tunnel's.
      {"PipelinedAfterBodyWaitsForTheResponse",
       "POST http://{O}/ HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello"
       "CONNECT 127.0.0.1:1 HTTP/1.1\r\n\r\n",
       O::kForwarded, kHead + "Content-Length: 5\r\n\r\nhello"},
      {"PipelinedAfterConnectStaysInTunnel",
       "CONNECT {O} HTTP/1.1\r\n\r\nGET http://127.0.0.1:1/ HTTP/1.1\r\n\r\n", O::kTunnel,
       "GET http://127.0.0.1:1/ HTTP/1.1\r\n\r\n"},

      // --- The request line.
      {"DoubleSpaceAfterMethod", "GET  http://{O}/ HTTP/1.1\r\n\r\n", O::kClosed, "", "bad target"},
      {"DoubleSpaceBeforeVersion", "GET http://{O}/  HTTP/1.1\r\n\r\n", O::kClosed, "",
       "bad version"},
      {"SpaceAfterVersion", "GET http://{O}/ HTTP/1.1 \r\n\r\n", O::kClosed, "", "bad version"},
      {"TabSeparators", "GET\thttp://{O}/\tHTTP/1.1\r\n\r\n", O::kClosed, "", "bad method"},
      {"LeadingEmptyLine", "\r\nGET http://{O}/ HTTP/1.1\r\n\r\n", O::kClosed, "", "bad method"},
      {"NoVersion", "GET http://{O}/\r\n\r\n", O::kClosed, "", "bad target"},
      {"VersionLowerCase", "GET http://{O}/ http/1.1\r\n\r\n", O::kClosed, "", "bad version"},
      {"Version12", "GET http://{O}/ HTTP/1.2\r\n\r\n", O::kClosed, "", "bad version"},
      {"Version20", "GET http://{O}/ HTTP/2.0\r\n\r\n", O::kClosed, "", "bad version"},
      {"Version09", "GET http://{O}/ HTTP/0.9\r\n\r\n", O::kClosed, "", "bad version"},
      {"VersionTwoDigitMinor", "GET http://{O}/ HTTP/1.10\r\n\r\n", O::kClosed, "", "bad version"},
      {"Http2Preface", "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n", O::kClosed, "", "bad version"},
      {"SeparatorInMethod", "GE(T http://{O}/ HTTP/1.1\r\n\r\n", O::kClosed, "", "bad method"},
      {"FieldWithoutColon", "GET http://{O}/ HTTP/1.1\r\nX-A\r\n\r\n", O::kClosed, "", "bad field"},
  };
}

class BadRequest : public testsupport::FrontendFixture {
 protected:
  void SetUp() override { StartFrontend(); }

  void TearDown() override {
    // The origin going away ends the tunnels whose clients have gone.
    origin_.reset();
    StopFrontend();
  }

  // Sends |data| whole, or one byte per write with a pause between writes. A proxy that has
  // closed the connection early may make a write fail; the rest is then dropped.
  void Send(tcp::socket& s, const std::string& data, bool bytewise) {
    boost::system::error_code ec;
    if (!bytewise) {
      asio::write(s, asio::buffer(data), ec);
      return;
    }
    for (size_t i = 0; i < data.size() && !ec; i++) {
      asio::write(s, asio::buffer(data.data() + i, 1), ec);
      std::this_thread::sleep_for(500us);
    }
  }

  // Sends |request| and checks the outcome; |origin_| must be running.
  void Check(const Row& row, bool bytewise) {
    const std::string request = Fill(row.request, *origin_);
    const bool connect = request.rfind("CONNECT ", 0) == 0;
    tcp::socket c = Connect();
    Send(c, request, bytewise);
    boost::system::error_code ec;
    std::vector<std::string> record = {row.logged};
    switch (row.outcome) {
      case Outcome::kClosed: {
        // A head without CR LF CR LF that arrives in pieces is refused only once the client
        // has ended its side: the parser waits for the end of the head before it looks again.
        const bool endedByClient = bytewise && request.find("\r\n\r\n") == std::string::npos;
        if (endedByClient) c.shutdown(tcp::socket::shutdown_send, ec);
        EXPECT_EQ(testsupport::ReadAll(cio_, c, 10s, &ec), "");
        EXPECT_TRUE(ec == asio::error::eof || ec == asio::error::connection_reset) << ec.message();
        record = {"msg=\"Failed to read HTTP request\"",
                  endedByClient ? "unexpected EOF" : row.logged};
        break;
      }
      case Outcome::kRefused: {
        const std::string answer =
            connect ? proxy::okRes() + proxy::disallowedRes() : proxy::disallowedRes();
        EXPECT_EQ(testsupport::ReadAll(cio_, c, 10s, &ec), answer);
        EXPECT_TRUE(ec == asio::error::eof || ec == asio::error::connection_reset) << ec.message();
        break;
      }
      case Outcome::kForwarded: {
        const std::string want = OneChunk(Fill(row.atOrigin, *origin_));
        EXPECT_TRUE(origin_->WaitForBytes(0, want.size(), 10s)) << origin_->Received(0);
        std::this_thread::sleep_for(50ms);  // anything more would arrive now
        EXPECT_EQ(OneChunk(origin_->Received(0)), want);
        break;
      }
      case Outcome::kTunnel: {
        EXPECT_EQ(testsupport::ReadN(cio_, c, 38, 10s), proxy::okRes());
        Send(c, "ping", false);
        const std::string want = Fill(row.atOrigin, *origin_) + "ping";
        EXPECT_TRUE(origin_->WaitForBytes(0, want.size(), 10s)) << origin_->Received(0);
        std::this_thread::sleep_for(50ms);
        EXPECT_EQ(origin_->Received(0), want);
        break;
      }
    }
    if (row.logged.empty()) {
      EXPECT_TRUE(log_.Find("level=ERROR").empty()) << log_.Text();
    } else {
      if (row.outcome == Outcome::kForwarded) record.push_back("msg=\"Error calling req.Write\"");
      EXPECT_FALSE(WaitForRecord(record).empty()) << ::testing::PrintToString(record) << "\n"
                                                  << log_.Text();
    }
    // A tunnel only ever to the destination the head named, and only when one was due.
    const bool tunnel = row.outcome == Outcome::kForwarded || row.outcome == Outcome::kTunnel;
    EXPECT_EQ(Authorities(),
              tunnel ? std::vector<std::string>{origin_->address()} : std::vector<std::string>{});
    EXPECT_EQ(origin_->Connections(), tunnel ? 1u : 0u);
  }

  std::unique_ptr<OriginServer> origin_ =
      std::make_unique<OriginServer>(OriginServer::Mode::kRecord);
};

class BadRequestRows : public BadRequest,
                       public ::testing::WithParamInterface<std::tuple<Row, bool>> {};

TEST_P(BadRequestRows, RefusedOrReadAsStated) {
  Check(std::get<0>(GetParam()), std::get<1>(GetParam()));
}

INSTANTIATE_TEST_SUITE_P(Table, BadRequestRows,
                         ::testing::Combine(::testing::ValuesIn(Rows()), ::testing::Bool()),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param).name) +
                                  (std::get<1>(info.param) ? "_Bytewise" : "_Whole");
                         });

// A head of more than 1 MiB is refused whether it is one long field or many fields; a head just
// below the bound goes out whole.
TEST_F(BadRequest, HeadOverOneMebibyteClosed) {
  const std::string target = "GET http://" + origin_->address() + "/ HTTP/1.1\r\n";
  std::string manyFields;
  for (int i = 0; manyFields.size() <= (1u << 20); i++) {
    manyFields += base::Sprintf("X-Fill-%05d: ", i) + std::string(1000, 'a') + "\r\n";
  }
  const std::string oneField = "X-Long: " + std::string((1 << 20) + 1, 'a') + "\r\n";
  for (const std::string& fields : {manyFields, oneField}) {
    tcp::socket c = Connect();
    Send(c, target + fields + "\r\n", false);
    boost::system::error_code ec;
    EXPECT_EQ(testsupport::ReadAll(cio_, c, 10s, &ec), "");
    EXPECT_TRUE(ec == asio::error::eof || ec == asio::error::connection_reset) << ec.message();
  }
  // The parser's own bound or the reader's, whichever the bytes in hand reach first.
  const auto records = log_.Find("msg=\"Failed to read HTTP request\"");
  EXPECT_EQ(records.size(), 2u);
  for (const std::string& r : records) {
    EXPECT_THAT(r, ::testing::AnyOf(::testing::HasSubstr("header too long"),
                                    ::testing::HasSubstr("header limit exceeded")));
  }
  EXPECT_TRUE(Authorities().empty());
  EXPECT_EQ(origin_->Connections(), 0u);
}

TEST_F(BadRequest, HeadBelowOneMebibyteForwarded) {
  std::string fields;
  for (int i = 0; fields.size() < 1000 * 1000; i++) {
    fields += base::Sprintf("X-Fill-%05d: ", i) + std::string(1000, 'a') + "\r\n";
  }
  tcp::socket c = Connect();
  Send(c, "GET http://" + origin_->address() + "/ HTTP/1.1\r\n" + fields + "\r\n", false);
  const std::string want = Fill("GET / HTTP/1.1\r\nHost: {O}\r\n{UA}", *origin_) + fields + "\r\n";
  ASSERT_TRUE(origin_->WaitForBytes(0, want.size(), 10s)) << origin_->Received(0).size();
  EXPECT_TRUE(origin_->Received(0) == want) << "the head differs";
  EXPECT_EQ(Authorities(), std::vector<std::string>{origin_->address()});
}

// The proxy binary, fed every row of the table at once, keeps running and serves a sound
// CONNECT afterwards.
TEST(BadRequestProcess, ProxySurvivesEveryRow) {
  testsupport::RelayProcess relay(kToken);
  ASSERT_NE(relay.port, 0) << relay.proc->Stderr();
  testsupport::ProxyProcess proxy({relay.port, relay.certFile.path(), kToken, {}, 0});
  ASSERT_TRUE(proxy.ready) << proxy.proc->Stdout() << proxy.proc->Stderr();
  OriginServer origin(OriginServer::Mode::kEcho);
  asio::io_context io;
  const tcp::endpoint at(asio::ip::make_address("127.0.0.1"),
                         static_cast<uint16_t>(proxy.listenPort));
  std::vector<tcp::socket> clients;
  for (const Row& row : Rows()) {
    tcp::socket& c = clients.emplace_back(io);
    c.connect(at);
    boost::system::error_code ec;
    asio::write(c, asio::buffer(Fill(row.request, origin)), ec);
  }
  std::this_thread::sleep_for(300ms);
  ASSERT_TRUE(proxy.proc->Running()) << proxy.proc->Stdout() << proxy.proc->Stderr();

  tcp::socket c(io);
  c.connect(at);
  asio::write(c, asio::buffer("CONNECT " + origin.address() + " HTTP/1.1\r\n\r\nping"));
  EXPECT_EQ(testsupport::ReadN(io, c, 38 + 4, 10s), proxy::okRes() + "ping");
  EXPECT_TRUE(proxy.proc->Running());
}

}  // namespace
