// The HTTP/1.1 request reader, the request record and the request writer.
#include "base/http1_request.h"
#include "base/buffered_reader.h"
#include "base/http1_writer.h"
#include "base/idna.h"
#include "support/memory_stream.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <deque>
#include <functional>
#include <string>
#include <vector>

namespace {

using testsupport::Pieces;
using testsupport::RunSync;
using testsupport::ScriptedStream;

// Each call builds a fresh BufferedReader and runs ReadRequest to its end through RunSync, so no
// bytes carry over from one call to the next. The caller keeps the stream and can look afterwards
// at what was not taken from it.
std::pair<base::Request, base::Error> ReadFrom(ScriptedStream& src, std::string* leftover = nullptr,
                                               size_t maxHead = base::kMaxRequestHead) {
  base::BufferedReader reader(src);
  auto result = RunSync(base::ReadRequest(reader, maxHead));
  // This has to come after ReadRequest and before the return: bytes read past the head sit in the
  // local reader and would be lost with it.
  if (leftover) *leftover = reader.TakeBuffered();
  return result;
}

// Hands over the whole text as a single piece. Stream and reader are both gone when the record
// comes back, so a caller may rely only on what the record itself holds.
std::pair<base::Request, base::Error> ReadRaw(const std::string& raw) {
  ScriptedStream src({raw});
  return ReadFrom(src);
}

// ---------------------------------------------------------------------------------------------
// Reader: requests it accepts, and the record it makes of them.

struct AcceptCase {
  // Becomes the last part of the gtest test name, so it must be unique in the table and use only
  // letters, digits and underscores.
  const char* name;
  // Must contain the blank line that ends the head, because ByteByByteAndFailureAtEveryStep
  // searches for it to know how many steps to try. Body bytes may follow, as in DeclaredLength.
  std::string raw;
  std::string dump;
};

// Field names come out in canonical case and sorted, while values of one name keep their arrival
// order: A: 1, B: x, a: 2 gives A:[1 2] B:[x]. Host, Transfer-Encoding and, for chunked requests,
// Trailer are lifted out of the header map into places of their own. A chunked body has
// ContentLength -1, and its declared trailer names appear with empty value lists until the body is
// read.
std::vector<AcceptCase> AcceptCases() {
  // The host in an absolute URL wins over the Host field, which serves only as the source for an
  // origin-form target. User info never enters Host: u:p@h:8080 gives Host h:8080, with the
  // password masked in both URL and RequestURI. Masked fields keep one mark per value, so two
  // Cookie lines print REDACTED twice. The method is case-sensitive: connect h:443 is not treated
  // as an authority but parsed as a URL with scheme h, which leaves Host empty.
  return {
      {"AbsoluteUrlTakesHostFromUrl",
       "GET http://Example.com/a?b=1 HTTP/1.1\r\nHost: other\r\nAccept: */*\r\n\r\n",
       "&{Method:GET URL:http://Example.com/a?b=1 Proto:HTTP/1.1 ProtoMajor:1 ProtoMinor:1 "
       "Header:map[Accept:[*/*]] ContentLength:0 TransferEncoding:[] Close:false "
       "Host:Example.com Trailer:map[] RequestURI:http://Example.com/a?b=1}"},
      {"SchemeFoldedToLowerCase", "GET HTTP://h/ HTTP/1.1\r\n\r\n",
       "&{Method:GET URL:http://h/ Proto:HTTP/1.1 ProtoMajor:1 ProtoMinor:1 Header:map[] "
       "ContentLength:0 TransferEncoding:[] Close:false Host:h Trailer:map[] "
       "RequestURI:HTTP://h/}"},
      {"EmptyQueryKept", "GET http://h/a? HTTP/1.1\r\n\r\n",
       "&{Method:GET URL:http://h/a? Proto:HTTP/1.1 ProtoMajor:1 ProtoMinor:1 Header:map[] "
       "ContentLength:0 TransferEncoding:[] Close:false Host:h Trailer:map[] "
       "RequestURI:http://h/a?}"},
      {"OriginFormTakesHostField", "GET /p HTTP/1.1\r\nHost: h:81\r\n\r\n",
       "&{Method:GET URL:/p Proto:HTTP/1.1 ProtoMajor:1 ProtoMinor:1 Header:map[] "
       "ContentLength:0 TransferEncoding:[] Close:false Host:h:81 Trailer:map[] "
       "RequestURI:/p}"},
      {"ConnectAuthority", "CONNECT example.com:443 HTTP/1.1\r\nHost: example.com:443\r\n\r\n",
       "&{Method:CONNECT URL://example.com:443 Proto:HTTP/1.1 ProtoMajor:1 ProtoMinor:1 "
       "Header:map[] ContentLength:0 TransferEncoding:[] Close:false Host:example.com:443 "
       "Trailer:map[] RequestURI:example.com:443}"},
      {"ConnectSignedPortLeftForAdmission", "CONNECT h:-1 HTTP/1.1\r\n\r\n",
       "&{Method:CONNECT URL://h:-1 Proto:HTTP/1.1 ProtoMajor:1 ProtoMinor:1 Header:map[] "
       "ContentLength:0 TransferEncoding:[] Close:false Host:h:-1 Trailer:map[] "
       "RequestURI:h:-1}"},
      {"ConnectBracketedIPv6", "CONNECT [::1]:443 HTTP/1.1\r\n\r\n",
       "&{Method:CONNECT URL://[::1]:443 Proto:HTTP/1.1 ProtoMajor:1 ProtoMinor:1 Header:map[] "
       "ContentLength:0 TransferEncoding:[] Close:false Host:[::1]:443 Trailer:map[] "
       "RequestURI:[::1]:443}"},
      {"ConnectWithPathHasNoHost", "CONNECT /rpc HTTP/1.1\r\n\r\n",
       "&{Method:CONNECT URL:/rpc Proto:HTTP/1.1 ProtoMajor:1 ProtoMinor:1 Header:map[] "
       "ContentLength:0 TransferEncoding:[] Close:false Host: Trailer:map[] RequestURI:/rpc}"},
      {"CanonicalNamesAndValueOrder",
       "GET / HTTP/1.1\r\nx-my-HEADER: v\r\ncontent-type:  text/plain \r\nA: 1\r\nB: x\r\n"
       "a: 2\r\nwww-authenticate: w\r\n\r\n",
       "&{Method:GET URL:/ Proto:HTTP/1.1 ProtoMajor:1 ProtoMinor:1 Header:map[A:[1 2] B:[x] "
       "Content-Type:[text/plain] Www-Authenticate:[w] X-My-Header:[v]] ContentLength:0 "
       "TransferEncoding:[] Close:false Host: Trailer:map[] RequestURI:/}"},
      {"PragmaNoCacheAddsCacheControl", "GET / HTTP/1.1\r\nPragma: no-cache\r\n\r\n",
       "&{Method:GET URL:/ Proto:HTTP/1.1 ProtoMajor:1 ProtoMinor:1 "
       "Header:map[Cache-Control:[no-cache] Pragma:[no-cache]] ContentLength:0 "
       "TransferEncoding:[] Close:false Host: Trailer:map[] RequestURI:/}"},
      {"PragmaKeepsExistingCacheControl",
       "GET / HTTP/1.1\r\nPragma: no-cache\r\nCache-Control: max-age=0\r\n\r\n",
       "&{Method:GET URL:/ Proto:HTTP/1.1 ProtoMajor:1 ProtoMinor:1 "
       "Header:map[Cache-Control:[max-age=0] Pragma:[no-cache]] ContentLength:0 "
       "TransferEncoding:[] Close:false Host: Trailer:map[] RequestURI:/}"},
      {"PragmaOtherValueAddsNothing", "GET / HTTP/1.1\r\nPragma: No-Cache\r\n\r\n",
       "&{Method:GET URL:/ Proto:HTTP/1.1 ProtoMajor:1 ProtoMinor:1 Header:map[Pragma:[No-Cache]] "
       "ContentLength:0 TransferEncoding:[] Close:false Host: Trailer:map[] RequestURI:/}"},
      {"Http10ClosesByDefault", "GET http://h/ HTTP/1.0\r\n\r\n",
       "&{Method:GET URL:http://h/ Proto:HTTP/1.0 ProtoMajor:1 ProtoMinor:0 Header:map[] "
       "ContentLength:0 TransferEncoding:[] Close:true Host:h Trailer:map[] "
       "RequestURI:http://h/}"},
      {"Http10KeepAlive", "GET http://h/ HTTP/1.0\r\nConnection: Keep-Alive\r\n\r\n",
       "&{Method:GET URL:http://h/ Proto:HTTP/1.0 ProtoMajor:1 ProtoMinor:0 "
       "Header:map[Connection:[Keep-Alive]] ContentLength:0 TransferEncoding:[] Close:false "
       "Host:h Trailer:map[] RequestURI:http://h/}"},
      {"Http11CloseToken", "GET http://h/ HTTP/1.1\r\nConnection: foo, Close\r\n\r\n",
       "&{Method:GET URL:http://h/ Proto:HTTP/1.1 ProtoMajor:1 ProtoMinor:1 "
       "Header:map[Connection:[foo, Close]] ContentLength:0 TransferEncoding:[] Close:true "
       "Host:h Trailer:map[] RequestURI:http://h/}"},
      {"DeclaredLength", "POST http://h/ HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello",
       "&{Method:POST URL:http://h/ Proto:HTTP/1.1 ProtoMajor:1 ProtoMinor:1 "
       "Header:map[Content-Length:[5]] ContentLength:5 TransferEncoding:[] Close:false Host:h "
       "Trailer:map[] RequestURI:http://h/}"},
      {"ChunkedWithDeclaredTrailers",
       "POST http://h/ HTTP/1.1\r\nTransfer-Encoding: chunked\r\nTrailer: x-b, X-A\r\n\r\n",
       "&{Method:POST URL:http://h/ Proto:HTTP/1.1 ProtoMajor:1 ProtoMinor:1 Header:map[] "
       "ContentLength:-1 TransferEncoding:[chunked] Close:false Host:h "
       "Trailer:map[X-A:[] X-B:[]] RequestURI:http://h/}"},
      {"TrailerWithoutChunkedStaysAField", "GET http://h/ HTTP/1.1\r\nTrailer: X-A\r\n\r\n",
       "&{Method:GET URL:http://h/ Proto:HTTP/1.1 ProtoMajor:1 ProtoMinor:1 "
       "Header:map[Trailer:[X-A]] ContentLength:0 TransferEncoding:[] Close:false Host:h "
       "Trailer:map[] RequestURI:http://h/}"},
      {"ClientEscapingKept", "GET http://h/a%2fb/%7e HTTP/1.1\r\n\r\n",
       "&{Method:GET URL:http://h/a%2fb/%7e Proto:HTTP/1.1 ProtoMajor:1 ProtoMinor:1 "
       "Header:map[] ContentLength:0 TransferEncoding:[] Close:false Host:h Trailer:map[] "
       "RequestURI:http://h/a%2fb/%7e}"},
      {"RawNonAsciiPathEscaped", "GET http://h/\xc3\xa9 HTTP/1.1\r\n\r\n",
       "&{Method:GET URL:http://h/%C3%A9 Proto:HTTP/1.1 ProtoMajor:1 ProtoMinor:1 Header:map[] "
       "ContentLength:0 TransferEncoding:[] Close:false Host:h Trailer:map[] "
       "RequestURI:http://h/\xc3\xa9}"},
      {"UserinfoNotPartOfHostPasswordRedacted", "GET http://u:p@h:8080/ HTTP/1.1\r\n\r\n",
       "&{Method:GET URL:http://u:xxxxx@h:8080/ Proto:HTTP/1.1 ProtoMajor:1 ProtoMinor:1 "
       "Header:map[] ContentLength:0 TransferEncoding:[] Close:false Host:h:8080 "
       "Trailer:map[] RequestURI:http://u:xxxxx@h:8080/}"},
      {"UserinfoWithoutPasswordKept", "GET http://u@h/ HTTP/1.1\r\n\r\n",
       "&{Method:GET URL:http://u@h/ Proto:HTTP/1.1 ProtoMajor:1 ProtoMinor:1 "
       "Header:map[] ContentLength:0 TransferEncoding:[] Close:false Host:h "
       "Trailer:map[] RequestURI:http://u@h/}"},
      {"PercentEncodedNonAsciiHostDecoded", "GET http://h%C3%A9/ HTTP/1.1\r\n\r\n",
       "&{Method:GET URL:http://h\xc3\xa9/ Proto:HTTP/1.1 ProtoMajor:1 ProtoMinor:1 "
       "Header:map[] ContentLength:0 TransferEncoding:[] Close:false Host:h\xc3\xa9 "
       "Trailer:map[] RequestURI:http://h%C3%A9/}"},
      {"SecretsRedacted",
       "GET http://h/ HTTP/1.1\r\nProxy-Authorization: Basic eDp5\r\nAuthorization: Bearer t\r\n"
       "Cookie: a=1\r\nCookie: b=2\r\n\r\n",
       "&{Method:GET URL:http://h/ Proto:HTTP/1.1 ProtoMajor:1 ProtoMinor:1 "
       "Header:map[Authorization:[REDACTED] Cookie:[REDACTED REDACTED] "
       "Proxy-Authorization:[REDACTED]] ContentLength:0 TransferEncoding:[] Close:false Host:h "
       "Trailer:map[] RequestURI:http://h/}"},
      {"ObsFoldJoined", "GET / HTTP/1.1\r\nA: x\r\n  y\r\n\r\n",
       "&{Method:GET URL:/ Proto:HTTP/1.1 ProtoMajor:1 ProtoMinor:1 Header:map[A:[x y]] "
       "ContentLength:0 TransferEncoding:[] Close:false Host: Trailer:map[] RequestURI:/}"},
      {"LowerCaseMethodIsJustAMethod", "connect h:443 HTTP/1.1\r\n\r\n",
       "&{Method:connect URL:h:443 Proto:HTTP/1.1 ProtoMajor:1 ProtoMinor:1 Header:map[] "
       "ContentLength:0 TransferEncoding:[] Close:false Host: Trailer:map[] RequestURI:h:443}"},
  };
}

// Carries no state of its own. Both tests below run once for each row of the table.
class ReaderAccepts : public ::testing::TestWithParam<AcceptCase> {};

TEST_P(ReaderAccepts, RecordAsExpected) {
  auto [req, err] = ReadRaw(GetParam().raw);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(base::DumpRequest(req), GetParam().dump);
  // Rendered later from the head's bytes alone, after the record has changed and gone.
  auto asRead = base::DumpAsRead(req);
  // Overwriting the record makes the next check fail if the callable still looks into req instead
  // of holding what it needs itself.
  req = base::Request{};
  EXPECT_EQ(asRead(), GetParam().dump);
}

// The same request fed one byte per read gives the same record, and a read failure injected at
// any step before the head is complete fails the read with that error.
TEST_P(ReaderAccepts, ByteByByteAndFailureAtEveryStep) {
  // A reference is enough here, since gtest keeps the parameter alive for the whole test.
  const std::string& raw = GetParam().raw;
  {
    // One byte per read puts a read boundary inside each CR LF and each token, so a parser that
    // expects a line to arrive whole would fail here.
    ScriptedStream src(Pieces(raw, 1));
    auto [req, err] = ReadFrom(src);
    ASSERT_FALSE(err) << err.Text();
    EXPECT_EQ(base::DumpRequest(req), GetParam().dump);
    EXPECT_EQ(base::DumpAsRead(req)(), GetParam().dump);
  }
  const size_t headEnd = raw.find("\r\n\r\n") + 4;
  // k is the number of bytes delivered before the failure. It starts at 0, where nothing arrived
  // at all, and stops at headEnd - 1, where only the last LF is missing. At headEnd the head would
  // be complete and the read would succeed.
  for (size_t k = 0; k < headEnd; k++) {
    ScriptedStream src(Pieces(raw.substr(0, k), 1));
    // Once the pieces are used up the stream reports this error in place of a plain end of input.
    // The reader has to pass it through unchanged and not turn it into an "unexpected EOF".
    src.readEnd = base::Error::FromErrno(ECONNRESET);
    auto [req, err] = ReadFrom(src);
    ASSERT_TRUE(err) << "step " << k;
    EXPECT_TRUE(err.IsErrno(ECONNRESET)) << "step " << k << ": " << err.Text();
  }
}

// The lambda names each test after its row, so a failure reads
// Table/ReaderAccepts.RecordAsExpected/ObsFoldJoined and not just a row number.
INSTANTIATE_TEST_SUITE_P(Table, ReaderAccepts, ::testing::ValuesIn(AcceptCases()),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------------------
// Reader: requests it refuses.

struct RefuseCase {
  // Same naming rule as in AcceptCase: unique, with letters, digits and underscores only.
  const char* name;
  std::string raw;
  // Only a part of the error text is compared, so wording around it may change without touching
  // the table.
  std::string errContains;
};

// Most rows break exactly one rule in an otherwise well-formed request, so the expected text
// points at that rule. EndInsideHead differs: its lines are fine, but the input stops before the
// blank line.
std::vector<RefuseCase> RefuseCases() {
  // A length together with chunked is refused in either field order, because the two disagree on
  // where the body ends. Chunked given twice is refused both ways but with different errors: two
  // separate fields are malformed, while "chunked, chunked" in one field counts as an unsupported
  // coding. In a host, %41 is refused although it is a valid escape, since only non-ASCII bytes
  // may be escaped there; compare h%C3%A9 among the accepted rows.
  return {
      {"EndInsideHead", "GET / HTTP/1.1\r\nA: b\r\n", "unexpected EOF"},
      {"UnknownVersion", "GET / HTTP/2.0\r\n\r\n", "malformed HTTP request"},
      {"DoubleSpaceInRequestLine", "GET  / HTTP/1.1\r\n\r\n", "malformed HTTP request"},
      {"NoVersion", "GET /\r\n\r\n", "malformed HTTP request"},
      {"SpaceInFieldName", "GET / HTTP/1.1\r\nA b: c\r\n\r\n", "malformed HTTP request"},
      {"EmptyFieldName", "GET / HTTP/1.1\r\n: c\r\n\r\n", "malformed HTTP request"},
      {"ControlByteInValue", "GET / HTTP/1.1\r\nA: \x01\r\n\r\n", "malformed HTTP request"},
      {"LengthAndChunked",
       "POST / HTTP/1.1\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n",
       "malformed HTTP request"},
      {"ChunkedAndLength",
       "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\nContent-Length: 5\r\n\r\n",
       "malformed HTTP request"},
      {"BadLength", "POST / HTTP/1.1\r\nContent-Length: abc\r\n\r\n", "malformed HTTP request"},
      {"SignedLength", "POST / HTTP/1.1\r\nContent-Length: +5\r\n\r\n", "malformed HTTP request"},
      {"ConflictingLengths", "POST / HTTP/1.1\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\n",
       "malformed HTTP request"},
      {"UnsupportedCoding", "POST / HTTP/1.1\r\nTransfer-Encoding: gzip\r\n\r\n",
       "unsupported transfer encoding"},
      {"CodingBeforeChunked", "POST / HTTP/1.1\r\nTransfer-Encoding: gzip, chunked\r\n\r\n",
       "unsupported transfer encoding"},
      {"ChunkedTwice",
       "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n",
       "malformed HTTP request"},
      {"ChunkedTwiceInOneField", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked, chunked\r\n\r\n",
       "unsupported transfer encoding"},
      {"ChunkedInHttp10", "POST / HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n",
       "unsupported transfer encoding"},
      {"ForbiddenTrailerName",
       "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\nTrailer: content-length\r\n\r\n",
       "bad trailer key \"Content-Length\""},
      {"RelativeTarget", "GET a/b HTTP/1.1\r\n\r\n", "invalid URI for request"},
      {"BadEscapeInPath", "GET /%zz HTTP/1.1\r\n\r\n", "invalid URL escape \"%zz\""},
      {"EscapedAsciiInHost", "GET http://h%41/ HTTP/1.1\r\n\r\n", "invalid URL escape \"%41\""},
      {"UnclosedIPv6", "GET http://[::1/ HTTP/1.1\r\n\r\n", "missing ']' in host"},
      {"JunkAfterIPv6", "GET http://[::1]x/ HTTP/1.1\r\n\r\n", "invalid port \"x\" after host"},
      {"BraceInHost", "GET http://h{/ HTTP/1.1\r\n\r\n", "invalid character \"{\" in host name"},
      {"MissingScheme", "GET :80/ HTTP/1.1\r\n\r\n", "missing protocol scheme"},
  };
}

class ReaderRefuses : public ::testing::TestWithParam<RefuseCase> {};

TEST_P(ReaderRefuses, WithError) {
  auto [req, err] = ReadRaw(GetParam().raw);
  // If the request is accepted by mistake, the message shows the record that was made of it.
  ASSERT_TRUE(err) << base::DumpRequest(req);
  EXPECT_NE(err.Text().find(GetParam().errContains), std::string::npos) << err.Text();
}

INSTANTIATE_TEST_SUITE_P(Table, ReaderRefuses, ::testing::ValuesIn(RefuseCases()),
                         [](const auto& info) { return std::string(info.param.name); });

// An end before the first byte is reported as ErrEOF, unlike the "unexpected EOF" of the
// EndInsideHead row. That lets a caller tell a connection closed between requests from a request
// that was cut off.
TEST(Reader, NothingSentIsEOF) {
  auto [req, err] = ReadRaw("");
  EXPECT_TRUE(err.Is(base::ErrEOF())) << err.Text();
}

TEST(Reader, HeadBoundedAtOneMebibyte) {
  // Each line is 1010 bytes: 8 for the name and colon with its blank, 1000 for the value, 2 for CR
  // LF.
  const std::string line = "X-Fill: " + std::string(1000, 'a') + "\r\n";
  // Both heads start from the same request line and are filled from opposite sides of the limit.
  // The first loop stops while a further line plus the closing CR LF would still have to fit below
  // it, the second only once the limit has been passed.
  std::string small = "GET / HTTP/1.1\r\n", large = small;
  while (small.size() + line.size() + 2 < base::kMaxRequestHead) small += line;
  // These are the two bytes the loop condition above set aside, so the finished head stays under
  // the limit.
  small += "\r\n";
  while (large.size() <= base::kMaxRequestHead) large += line;
  // With the blank line in place the large head is complete and well formed, which leaves its size
  // as the only reason to refuse it.
  large += "\r\n";

  ScriptedStream okSrc(Pieces(small, 4096));
  auto [req, err] = ReadFrom(okSrc);
  EXPECT_FALSE(err) << err.Text();
  ScriptedStream bigSrc(Pieces(large, 4096));
  auto [req2, err2] = ReadFrom(bigSrc);
  EXPECT_TRUE(err2);
}

// The reader takes at most 4096 bytes per read, and what it took beyond the head stays in it.
TEST(Reader, BytesBeyondHeadStayBuffered) {
  // The head is 26 bytes, so the first read of 4096 also takes 4070 of the 10000 extra bytes, and
  // 5930 stay in the stream.
  const std::string head = "CONNECT h:443 HTTP/1.1\r\n\r\n";
  const std::string extra(10000, 'x');
  ScriptedStream src({head + extra});
  std::string leftover;
  auto [req, err] = ReadFrom(src, &leftover);
  ASSERT_FALSE(err) << err.Text();
  // Checks that nothing is lost or repeated at the seam: the buffered part begins with the first
  // byte after the head.
  EXPECT_EQ(leftover, extra.substr(0, 4096 - head.size()));
  // The stream keeps the untaken rest of a piece at the front of its queue. Buffered and untaken
  // bytes must add up to everything that was sent, here 4070 + 5930.
  EXPECT_EQ(src.pieces.front().size(), extra.size() - leftover.size());
}

// ---------------------------------------------------------------------------------------------
// Writer: the bytes of the forwarded request.

struct WriteCase {
  const char* name;
  // What the client sends, with the body where there is one. It goes through the reader first, so
  // a row tests reader and writer together.
  std::string raw;
  std::string want;  // the whole output, head and body
};

// The output version is HTTP/1.1 whatever the client used. Host comes first, then User-Agent, an
// added Connection: close if needed, and the framing fields with Trailer; the remaining fields
// follow in sorted order with one line per value. A 1.0 request without keep-alive gets the close
// line, unless its own Connection field already says close, which is then passed on as written.
std::vector<WriteCase> WriteCases() {
  // Without a body, Content-Length: 0 is written for POST, PUT and PATCH but not for GET or
  // DELETE, even when a GET declared a zero length. Chunked bodies are decoded and framed again:
  // "6;ext=1" goes out as "6". Trailers leave sorted by name, and only if the head declared them.
  // An absent User-Agent is replaced by the default, whereas one sent empty suppresses the line.
  return {
      {"Get10AbsoluteForm",
       "GET http://h/a?b=1 HTTP/1.0\r\nX-B: 2\r\nAccept: */*\r\nx-a: 1\r\n\r\n",
       "GET /a?b=1 HTTP/1.1\r\nHost: h\r\nUser-Agent: relay-proxy/1.0\r\nConnection: close\r\n"
       "Accept: */*\r\nX-A: 1\r\nX-B: 2\r\n\r\n"},
      {"Get11KeepsClientAgent",
       "GET http://h/ HTTP/1.1\r\nUser-Agent: curl/8.0\r\nConnection: keep-alive\r\n"
       "Proxy-Connection: keep-alive\r\n\r\n",
       "GET / HTTP/1.1\r\nHost: h\r\nUser-Agent: curl/8.0\r\nConnection: keep-alive\r\n"
       "Proxy-Connection: keep-alive\r\n\r\n"},
      {"EmptyPathIsSlash", "GET http://h HTTP/1.1\r\n\r\n",
       "GET / HTTP/1.1\r\nHost: h\r\nUser-Agent: relay-proxy/1.0\r\n\r\n"},
      {"EmptyQueryMarkKept", "GET http://h? HTTP/1.1\r\n\r\n",
       "GET /? HTTP/1.1\r\nHost: h\r\nUser-Agent: relay-proxy/1.0\r\n\r\n"},
      {"HostFromUrlNotField", "GET http://h:8080/x HTTP/1.1\r\nHost: elsewhere\r\n\r\n",
       "GET /x HTTP/1.1\r\nHost: h:8080\r\nUser-Agent: relay-proxy/1.0\r\n\r\n"},
      {"HostFieldForOriginForm", "GET /x HTTP/1.1\r\nHost: h:81\r\n\r\n",
       "GET /x HTTP/1.1\r\nHost: h:81\r\nUser-Agent: relay-proxy/1.0\r\n\r\n"},
      {"NonAsciiHostToPunycode",
       "GET http://B\xc3\xbc"
       "cher.example:8080/ HTTP/1.1\r\n\r\n",
       "GET / HTTP/1.1\r\nHost: xn--bcher-kva.example:8080\r\nUser-Agent: relay-proxy/1.0\r\n\r\n"},
      {"ZoneRemoved", "GET http://[fe80::1%25eth0]:8080/ HTTP/1.1\r\n\r\n",
       "GET / HTTP/1.1\r\nHost: [fe80::1]:8080\r\nUser-Agent: relay-proxy/1.0\r\n\r\n"},
      {"InvalidHostValueEmptied", "GET http://a<b/ HTTP/1.1\r\n\r\n",
       "GET / HTTP/1.1\r\nHost: \r\nUser-Agent: relay-proxy/1.0\r\n\r\n"},
      {"EmptyUserAgentNoLine", "GET http://h/ HTTP/1.1\r\nUser-Agent:\r\n\r\n",
       "GET / HTTP/1.1\r\nHost: h\r\n\r\n"},
      {"FirstUserAgentOnly", "GET http://h/ HTTP/1.1\r\nUser-Agent: a\r\nUser-Agent: b\r\n\r\n",
       "GET / HTTP/1.1\r\nHost: h\r\nUser-Agent: a\r\n\r\n"},
      {"CloseAlreadyInConnection", "GET http://h/ HTTP/1.1\r\nConnection: Close\r\n\r\n",
       "GET / HTTP/1.1\r\nHost: h\r\nUser-Agent: relay-proxy/1.0\r\nConnection: Close\r\n\r\n"},
      {"Close10WithOtherConnectionToken", "GET http://h/ HTTP/1.0\r\nConnection: x-y\r\n\r\n",
       "GET / HTTP/1.1\r\nHost: h\r\nUser-Agent: relay-proxy/1.0\r\nConnection: close\r\n"
       "Connection: x-y\r\n\r\n"},
      {"PostWithBody", "POST http://h/p HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello",
       "POST /p HTTP/1.1\r\nHost: h\r\nUser-Agent: relay-proxy/1.0\r\nContent-Length: 5\r\n\r\n"
       "hello"},
      {"PostWithoutBody", "POST http://h/p HTTP/1.1\r\n\r\n",
       "POST /p HTTP/1.1\r\nHost: h\r\nUser-Agent: relay-proxy/1.0\r\nContent-Length: 0\r\n\r\n"},
      {"PutZeroLength", "PUT http://h/p HTTP/1.1\r\nContent-Length: 0\r\n\r\n",
       "PUT /p HTTP/1.1\r\nHost: h\r\nUser-Agent: relay-proxy/1.0\r\nContent-Length: 0\r\n\r\n"},
      {"PatchWithoutBody", "PATCH http://h/p HTTP/1.1\r\n\r\n",
       "PATCH /p HTTP/1.1\r\nHost: h\r\nUser-Agent: relay-proxy/1.0\r\nContent-Length: 0\r\n\r\n"},
      {"DeleteWithoutBodyNoFraming", "DELETE http://h/p HTTP/1.1\r\n\r\n",
       "DELETE /p HTTP/1.1\r\nHost: h\r\nUser-Agent: relay-proxy/1.0\r\n\r\n"},
      {"GetZeroLengthNoFraming", "GET http://h/p HTTP/1.1\r\nContent-Length: 0\r\n\r\n",
       "GET /p HTTP/1.1\r\nHost: h\r\nUser-Agent: relay-proxy/1.0\r\n\r\n"},
      {"ChunkedWithTrailers",
       "POST http://h/ HTTP/1.1\r\nTransfer-Encoding: chunked\r\nTrailer: X-T, x-a\r\n\r\n"
       "5\r\nhello\r\n6;ext=1\r\n world\r\n0\r\nX-T: 1\r\nx-a: 2\r\nx-a: 3\r\n\r\n",
       "POST / HTTP/1.1\r\nHost: h\r\nUser-Agent: relay-proxy/1.0\r\n"
       "Transfer-Encoding: chunked\r\nTrailer: X-A,X-T\r\n\r\n"
       "5\r\nhello\r\n6\r\n world\r\n0\r\nX-A: 2\r\nX-A: 3\r\nX-T: 1\r\n\r\n"},
      {"ChunkedWithoutDeclaredTrailersDropsThem",
       "POST http://h/ HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n"
       "3\r\nabc\r\n0\r\nX-T: 1\r\n\r\n",
       "POST / HTTP/1.1\r\nHost: h\r\nUser-Agent: relay-proxy/1.0\r\n"
       "Transfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n"},
      {"ValuesOneLinePerValueSorted",
       "GET http://h/ HTTP/1.1\r\nb: 1\r\nA: 2\r\nb: 3\r\nPragma: no-cache\r\n"
       "Trailer: X\r\n\r\n",
       "GET / HTTP/1.1\r\nHost: h\r\nUser-Agent: relay-proxy/1.0\r\nA: 2\r\nB: 1\r\nB: 3\r\n"
       "Cache-Control: no-cache\r\nPragma: no-cache\r\n\r\n"},
      {"ClientEscapingInTarget", "GET http://h/a%2fb?q=%20x HTTP/1.1\r\n\r\n",
       "GET /a%2fb?q=%20x HTTP/1.1\r\nHost: h\r\nUser-Agent: relay-proxy/1.0\r\n\r\n"},
  };
}

class WriterBytes : public ::testing::TestWithParam<WriteCase> {};

TEST_P(WriterBytes, ExactOutput) {
  ScriptedStream src({GetParam().raw});
  // The same reader must serve ReadRequest and WriteRequest. Here the body arrives in one piece
  // with the head, so its bytes are already in this buffer and a new reader would not find them.
  base::BufferedReader reader(src);
  auto [req, err] = RunSync(base::ReadRequest(reader));
  ASSERT_FALSE(err) << err.Text();
  ScriptedStream out;
  base::Error werr = RunSync(base::WriteRequest(req, reader, out));
  ASSERT_FALSE(werr) << werr.Text();
  EXPECT_EQ(out.written, GetParam().want);
}

// A sink that fails at its k-th write fails the whole write with that error, after passing on
// exactly a prefix of the full output.
TEST_P(WriterBytes, SinkFailingAtEveryWrite) {
  // Filled by a first run without failures, so the loop below covers exactly as many writes as the
  // row really causes.
  size_t writes = 0;
  {
    ScriptedStream src({GetParam().raw});
    base::BufferedReader reader(src);
    auto [req, err] = RunSync(base::ReadRequest(reader));
    ScriptedStream out;
    ASSERT_FALSE(RunSync(base::WriteRequest(req, reader, out)));
    // One entry per write call, which depends on how the writer groups its output and not on the
    // number of bytes.
    writes = out.writeSizes.size();
  }
  for (size_t k = 0; k < writes; k++) {
    // Everything is rebuilt for each k because writing the request uses up the body in the reader.
    ScriptedStream src({GetParam().raw});
    base::BufferedReader reader(src);
    auto [req, err] = RunSync(base::ReadRequest(reader));
    ScriptedStream out;
    // The index counts from zero, so 0 fails the very first write.
    out.failWriteAt = static_cast<int>(k);
    base::Error werr = RunSync(base::WriteRequest(req, reader, out));
    ASSERT_TRUE(werr.Is(out.writeErr)) << "write " << k;
    // Cutting the wanted text to the written length checks for a prefix. Output longer than the
    // wanted text would fail too, since substr cannot return more than there is.
    EXPECT_EQ(out.written, GetParam().want.substr(0, out.written.size()));
    // The failed call is counted as well, so k + 1 means the writer stopped at once and did not
    // try to write again.
    EXPECT_EQ(out.writeSizes.size(), k + 1);
  }
}

INSTANTIATE_TEST_SUITE_P(Table, WriterBytes, ::testing::ValuesIn(WriteCases()),
                         [](const auto& info) { return std::string(info.param.name); });

// Leaves stream and reader with the caller, because WriteRequest still needs both for the body.
// The reader goes on reading from src, so src must outlive it; the tests declare src first, which
// makes it the last to be destroyed.
base::Request RequestFrom(const std::string& raw, ScriptedStream& src,
                          std::unique_ptr<base::BufferedReader>& reader) {
  // Replaces any earlier script. Tests can assign src.pieces again after this returns, to control
  // which bytes arrive only once the head has been read.
  src.pieces = {raw};
  reader = std::make_unique<base::BufferedReader>(src);
  auto [req, err] = RunSync(base::ReadRequest(*reader));
  // EXPECT and not ASSERT: the ASSERT macros return without a value, which does not compile in a
  // function that returns a Request.
  EXPECT_FALSE(err) << err.Text();
  return req;
}

TEST(Writer, ValuesCleanedOfLineBreaksAndBlanks) {
  ScriptedStream src, out;
  std::unique_ptr<base::BufferedReader> reader;
  base::Request req = RequestFrom("GET http://h/ HTTP/1.1\r\n\r\n", src, reader);
  // Set on the record directly, since line breaks could not get into a value through the reader.
  // Each CR or LF becomes one blank and the ends are trimmed, so " a\r\nb " turns into "a  b" with
  // two blanks and "\tc\n" into "c".
  req.header["X-Multi"] = {" a\r\nb ", "\tc\n"};
  // User-Agent is written ahead of the sorted fields, so its cleaning is checked separately.
  req.header["User-Agent"] = {" agent\rx "};
  ASSERT_FALSE(RunSync(base::WriteRequest(req, *reader, out)));
  EXPECT_EQ(out.written,
            "GET / HTTP/1.1\r\nHost: h\r\nUser-Agent: agent x\r\nX-Multi: a  b\r\nX-Multi: c\r\n"
            "\r\n");
}

// The reader accepts h%FF and decodes it to the byte 0xFF, which is not valid UTF-8, so the
// failure only shows when the writer converts the host. The conversion has to come before the
// first write, or the peer would receive a broken head.
TEST(Writer, HostThatCannotBeConvertedFailsBeforeWriting) {
  ScriptedStream src, out;
  std::unique_ptr<base::BufferedReader> reader;
  base::Request req = RequestFrom("GET http://h%FF/ HTTP/1.1\r\n\r\n", src, reader);
  base::Error err = RunSync(base::WriteRequest(req, *reader, out));
  EXPECT_TRUE(err);
  EXPECT_TRUE(out.written.empty());
}

TEST(Writer, HeadThenEachPieceOfTheBodyAsItComes) {
  const std::string body(10000, 'b');
  ScriptedStream src, out;
  std::unique_ptr<base::BufferedReader> reader;
  const std::string head =
      "POST /u HTTP/1.1\r\nHost: h\r\nUser-Agent: relay-proxy/1.0\r\nContent-Length: 10000\r\n\r\n";
  base::Request req =
      RequestFrom("POST http://h/u HTTP/1.1\r\nContent-Length: 10000\r\n\r\n", src, reader);
  // Assigned only after the head was read, so no body byte is buffered yet and the head has to go
  // out by itself.
  src.pieces = Pieces(body, 1000);
  ASSERT_FALSE(RunSync(base::WriteRequest(req, *reader, out)));
  EXPECT_EQ(out.written, head + body);
  // Eleven writes: one for the head and ten for the body, since 10000 bytes arrive in pieces of
  // 1000. Body pieces must be neither merged nor split.
  std::vector<size_t> want(11, 1000);
  want[0] = head.size();
  EXPECT_EQ(out.writeSizes, want);
}

// What the writer holds goes on whenever the client has sent no more for now: the head with
// the body bytes that came with it, then each piece as it comes, a chunk's data before its
// CR LF is in.
struct StreamingWrite {
  const char* name;
  std::deque<std::string> client;   // as the client sends it, the whole head in the first piece
  std::vector<std::string> writes;  // as they reach the stream
};

class WriterStreams : public ::testing::TestWithParam<StreamingWrite> {};

TEST_P(WriterStreams, EachWriteAsTheClientSentIt) {
  ScriptedStream src, out;
  std::unique_ptr<base::BufferedReader> reader;
  // A copy, because the parameter is const and the first piece is taken off below.
  std::deque<std::string> client = GetParam().client;
  // Only the first piece is available while the head is read. The others are put into the stream
  // afterwards, so the reader cannot have taken them early.
  base::Request req = RequestFrom(client.front(), src, reader);
  client.pop_front();
  src.pieces = client;
  ASSERT_FALSE(RunSync(base::WriteRequest(req, *reader, out)));
  std::vector<std::string> writes;
  // The sink keeps one joined string, so the single writes are cut out again by their sizes. In
  // HeadAlone the sizes are the head's length, 5 and 5, giving the head, "12345" and "67890".
  size_t at = 0;
  for (size_t n : out.writeSizes) {
    writes.push_back(out.written.substr(at, n));
    at += n;
  }
  EXPECT_EQ(writes, GetParam().writes);
}

// Expected heads for the two kinds of framing. Rows append to them the body bytes that must leave
// in the same write as the head.
const std::string kLengthHead =
    "POST /u HTTP/1.1\r\nHost: h\r\nUser-Agent: relay-proxy/1.0\r\nContent-Length: 10\r\n\r\n";
const std::string kChunkedHead =
    "POST /u HTTP/1.1\r\nHost: h\r\nUser-Agent: relay-proxy/1.0\r\nTransfer-Encoding: "
    "chunked\r\n\r\n";

// In ChunkCutInItsLineEnd the client's first piece ends between CR and LF. The chunk still goes
// out complete with its own CR LF, and the LF that arrives later is consumed without being
// written, so the next write starts at the final "0". The last chunk and its closing blank line
// form one write.
INSTANTIATE_TEST_SUITE_P(
    Table, WriterStreams,
    ::testing::Values(
        StreamingWrite{"HeadAlone",
                       {"POST http://h/u HTTP/1.1\r\nContent-Length: 10\r\n\r\n", "12345", "67890"},
                       {kLengthHead, "12345", "67890"}},
        StreamingWrite{"HeadWithFirstBytes",
                       {"POST http://h/u HTTP/1.1\r\nContent-Length: 10\r\n\r\n12345", "67890"},
                       {kLengthHead + "12345", "67890"}},
        StreamingWrite{
            "Chunks",
            {"POST http://h/u HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n",
             "5\r\nworld\r\n", "0\r\n\r\n"},
            {kChunkedHead + "5\r\nhello\r\n", "5\r\nworld\r\n", "0\r\n\r\n"}},
        StreamingWrite{
            "ChunkCutInItsLineEnd",
            {"POST http://h/u HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r",
             "\n0\r\n\r\n"},
            {kChunkedHead + "5\r\nhello\r\n", "0\r\n\r\n"}}),
    [](const auto& info) { return std::string(info.param.name); });

// Three of ten promised bytes arrive before the stream ends. The writer must report that as an
// error and not let the shortened body pass for a complete one.
TEST(Writer, ShortBodyFails) {
  ScriptedStream src, out;
  std::unique_ptr<base::BufferedReader> reader;
  base::Request req =
      RequestFrom("POST http://h/ HTTP/1.1\r\nContent-Length: 10\r\n\r\nabc", src, reader);
  base::Error err = RunSync(base::WriteRequest(req, *reader, out));
  EXPECT_EQ(err.Text(), "unexpected EOF");
}

// Bytes sent after the request (a pipelined second request) are left in the reader.
TEST(Writer, PipelinedBytesLeftInReader) {
  const std::string next = "GET http://h/second HTTP/1.1\r\n\r\n";
  // One case for each way a body ends: none at all, after a counted length, and after the zero
  // chunk with its blank line. Taking one byte too many or too few would damage the start of the
  // next request.
  for (const std::string& first :
       {std::string("GET http://h/ HTTP/1.1\r\n\r\n"),
        std::string("POST http://h/ HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc"),
        std::string("POST http://h/ HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n"
                    "3\r\nabc\r\n0\r\n\r\n")}) {
    ScriptedStream src, out;
    std::unique_ptr<base::BufferedReader> reader;
    // Both requests arrive as one short piece, so the second is already buffered while the first
    // is being handled.
    base::Request req = RequestFrom(first + next, src, reader);
    ASSERT_FALSE(RunSync(base::WriteRequest(req, *reader, out)));
    EXPECT_EQ(reader->TakeBuffered(), next) << first;
  }
}

struct ChunkedFault {
  const char* name;
  // Placed after a fixed, valid chunked head, so that the fault lies in the body alone.
  std::string body;
  std::string errContains;
};

class ChunkedBodyRefused : public ::testing::TestWithParam<ChunkedFault> {};

TEST_P(ChunkedBodyRefused, WriteFails) {
  ScriptedStream src, out;
  std::unique_ptr<base::BufferedReader> reader;
  // This read must succeed, because ReadRequest stops at the end of the head. The bad chunk comes
  // to light only when WriteRequest decodes the body.
  base::Request req =
      RequestFrom("POST http://h/ HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n" + GetParam().body,
                  src, reader);
  base::Error err = RunSync(base::WriteRequest(req, *reader, out));
  ASSERT_TRUE(err);
  EXPECT_NE(err.Text().find(GetParam().errContains), std::string::npos) << err.Text();
}

// TooLarge has 17 hex digits, one more than fit in 64 bits. In NoCrlfAfterData an X stands where
// the CR LF after three data bytes belongs. The trailer section is parsed even though the head
// declared no trailers: a line without a colon is refused, and so is an end of input before the
// closing blank line.
INSTANTIATE_TEST_SUITE_P(
    Table, ChunkedBodyRefused,
    ::testing::Values(ChunkedFault{"NotHex", "zz\r\nabc\r\n0\r\n\r\n", "invalid byte"},
                      ChunkedFault{"EmptySize", "\r\nabc\r\n0\r\n\r\n", "empty hex number"},
                      ChunkedFault{"TooLarge", "11111111111111111\r\n", "too large"},
                      ChunkedFault{"NoCrlfAfterData", "3\r\nabcX\r\n0\r\n\r\n", "malformed"},
                      ChunkedFault{"EndsInData", "5\r\nab", "unexpected EOF"},
                      ChunkedFault{"EndsInTrailers", "0\r\nX: 1\r\n", "unexpected EOF"},
                      ChunkedFault{"BadTrailerLine", "0\r\nno colon\r\n\r\n", "malformed"}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------------------
// IDNA

TEST(Idna, PunycodeSamples) {
  struct Case {
    // Code points rather than UTF-8, as the Punycode algorithm works on them. The expected output
    // carries no "xn--" prefix, which PunycodeHostPort adds.
    std::u32string in;
    std::string out;
  };
  // ASCII characters come first in their original order, then a hyphen and the encoded rest: b, ü,
  // c, h, e, r gives "bcher" plus "-kva". Input without ASCII has no hyphen at all, and capitals
  // survive, as the B in the last row shows.
  const Case cases[] = {
      {U"b\u00fccher", "bcher-kva"},
      {U"m\u00fcnchen", "mnchen-3ya"},
      {U"\u4ed6\u4eec\u4e3a\u4ec0\u4e48\u4e0d\u8bf4\u4e2d\u6587", "ihqwcrb4cv8a8dqg056pqjye"},
      {U"\u0644\u064a\u0647\u0645\u0627\u0628\u062a\u0643\u0644\u0645\u0648\u0634\u0639\u0631"
       U"\u0628\u064a\u061f",
       "egbpdaj6bu4bxfgehfvwxn"},
      {U"3\u5e74B\u7d44\u91d1\u516b\u5148\u751f", "3B-ww4c5e180e575a65lsy2b"},
  };
  for (const auto& c : cases) {
    auto [out, err] = base::PunycodeEncode(c.in);
    ASSERT_FALSE(err);
    EXPECT_EQ(out, c.out);
  }
}

TEST(Idna, HostPort) {
  struct Case {
    std::string in;
    std::string out;
    // When false, only the failure is checked and out is not compared.
    bool ok;
  };
  // Lower-casing happens only when a conversion is needed: Example.COM stays as it is, but
  // Bücher.Example becomes xn--bcher-kva.example. The port is split off and put back unchanged.
  // The failing rows are invalid UTF-8, a control byte, and a label beyond the 63 bytes DNS
  // allows. The literals are broken after \xbc because a hex escape takes in as many hex digits as
  // follow, and the c of "cher" is one.
  const Case cases[] = {
      {"Example.COM:80", "Example.COM:80", true},  // ASCII is left alone
      {"B\xc3\xbc"
       "cher.Example",
       "xn--bcher-kva.example", true},
      {"b\xc3\xbc"
       "cher.example:8080",
       "xn--bcher-kva.example:8080", true},
      {"h\xff", "", false},
      {"h\xc3\xa9\x01.x", "", false},
      {std::string(70, 'a') + "\xc3\xa9", "", false},
  };
  for (const auto& c : cases) {
    auto [out, err] = base::PunycodeHostPort(c.in);
    // The input is printed on a mismatch because these rows have no names of their own.
    EXPECT_EQ(!err, c.ok) << c.in;
    if (c.ok) {
      EXPECT_EQ(out, c.out);
    }
  }
}

}  // namespace
