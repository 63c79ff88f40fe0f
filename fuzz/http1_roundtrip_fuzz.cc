// The request reader together with the request writer: whatever the reader accepts, the writer
// writes out, and reading that back gives the same request (method, target, host, fields,
// framing, body and trailers).
//
// The input is one request as a client sends it, handed to the reader in small pieces so that
// the head and the body cross read boundaries.
#include "base/ascii.h"
#include "base/buffered_reader.h"
#include "base/http1_body.h"
#include "base/http1_request.h"
#include "base/http1_writer.h"
#include "base/idna.h"
#include "base/request_url.h"
#include "support/memory_stream.h"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

namespace asio = boost::asio;

[[noreturn]] void Fail(const char* what, const std::string& a, const std::string& b) {
  std::fprintf(stderr, "round trip mismatch: %s\n  first:  %s\n  second: %s\n", what, a.c_str(),
               b.c_str());
  std::abort();
}

struct ReadOutcome {
  base::Request req;
  base::Error err;      // from the head
  std::string body;     // decoded body
  base::Error bodyErr;  // from the body
  base::HeaderMap trailers;
};

// Reads one request and its whole body from |bytes|, |piece| bytes per source read.
asio::awaitable<ReadOutcome> ReadAll(std::string bytes, size_t piece) {
  testsupport::ScriptedStream src(testsupport::Pieces(bytes, piece));
  base::BufferedReader r(src);
  ReadOutcome out;
  std::tie(out.req, out.err) = co_await base::ReadRequest(r);
  if (out.err) co_return out;
  base::BodyReader body(r, out.req);
  std::array<char, 1024> buf;
  for (int i = 0; i < 100000; i++) {
    auto [n, err] = co_await body.Read(asio::buffer(buf));
    out.body.append(buf.data(), n);
    if (err) {
      if (!err.Is(base::ErrEOF())) out.bodyErr = err;
      break;
    }
  }
  out.trailers = body.Trailers();
  co_return out;
}

// Reads one request head from |bytes| and writes it out with its body.
asio::awaitable<std::pair<std::string, base::Error>> ReadAndWrite(std::string bytes, size_t piece) {
  testsupport::ScriptedStream src(testsupport::Pieces(bytes, piece));
  base::BufferedReader r(src);
  auto [req, err] = co_await base::ReadRequest(r);
  if (err) co_return std::pair{std::string(), err};
  testsupport::ScriptedStream dst;
  base::Error werr = co_await base::WriteRequest(req, r, dst);
  co_return std::pair{dst.written, werr};
}

std::string Dump(const base::HeaderMap& h) {
  std::string s;
  for (const auto& [k, vs] : h) {
    for (const auto& v : vs) s += k + ": " + v + " | ";
  }
  return s;
}

// The fields the writer sets itself from the record rather than copying.
base::HeaderMap Comparable(base::HeaderMap h) {
  for (const char* k : {"User-Agent", "Connection", "Content-Length", "Trailer"}) h.erase(k);
  return h;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  const size_t piece = size % 61 + 1;

  ReadOutcome first = testsupport::RunSync(ReadAll(input, piece));
  if (first.err || first.bodyErr) return 0;  // refused: nothing to write out
  // Later records render the request as read from its head's bytes alone: the same text.
  if (const std::string later = base::DumpAsRead(first.req)();
      later != base::DumpRequest(first.req)) {
    Fail("request rendered from its head differs", base::DumpRequest(first.req), later);
  }
  // A target such as "h:443" under another method than CONNECT reads as a scheme with opaque
  // data: origin form cannot carry it (and the proxy refuses it, having no host to go to).
  if (!first.req.url.opaque.empty()) return 0;
  // A CONNECT request is written with its host as the target; one whose host may not stand in
  // a Host field, or does not read as a CONNECT target (a Host field such as "[a" taken in
  // place of a target without a host), has no target to write (the proxy never writes CONNECT
  // requests out).
  const std::string& host = first.req.host.empty() ? first.req.url.host : first.req.host;
  auto [asciiHost, asciiErr] = base::PunycodeHostPort(host);
  const bool hostWritable = !asciiErr && base::ValidHostHeader(asciiHost);
  if (first.req.method == "CONNECT" && (!hostWritable || asciiHost.empty() ||
                                        base::ParseRequestTarget("CONNECT", asciiHost).second)) {
    return 0;
  }

  auto [wire, werr] = testsupport::RunSync(ReadAndWrite(input, piece));
  if (werr) return 0;  // e.g. a host that has no ASCII form, a control byte in the target

  ReadOutcome second = testsupport::RunSync(ReadAll(wire, 4096));
  if (second.err)
    Fail("written request does not read back", input, wire + " => " + second.err.Text());
  if (second.bodyErr) Fail("written body does not read back", input, second.bodyErr.Text());

  const base::Request& a = first.req;
  const base::Request& b = second.req;
  if (a.method != b.method) Fail("method", a.method, b.method);
  if (a.method != "CONNECT" && a.url.RequestURI() != b.url.RequestURI()) {
    Fail("target", a.url.RequestURI(), b.url.RequestURI());
  }
  if (host.find('%') == std::string::npos) {  // a zone is dropped
    const std::string want = hostWritable ? asciiHost : std::string();
    if (b.host != want) Fail("host", want, b.host);
  }
  if (Comparable(a.header) != Comparable(b.header)) {
    Fail("fields", Dump(a.header), Dump(b.header));
  }
  if (a.chunked != b.chunked) Fail("chunked", input, wire);
  if (!a.chunked && a.contentLength != b.contentLength) Fail("content length", input, wire);
  if (a.close != b.close) Fail("close", input, wire);
  if (first.body != second.body) Fail("body", first.body, second.body);
  if (a.chunked && !a.trailer.empty() && first.trailers != second.trailers) {
    Fail("trailers", Dump(first.trailers), Dump(second.trailers));
  }
  return 0;
}
