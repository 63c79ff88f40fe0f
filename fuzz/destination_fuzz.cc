// The destination rules of a tunnel stream: any text resolves or fails without a crash; the
// canonical text of an IP address and port is its own canonical text; a parsed URL reference
// puts back together to the text it came from; a resolved URL reference resolves to itself.
#include "http2/destination.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

[[noreturn]] void Fail(const char* what, std::string_view in, const std::string& got) {
  std::fprintf(stderr, "%s\n  input: %.*s\n  got:   %s\n", what, static_cast<int>(in.size()),
               in.data(), got.c_str());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);

  if (auto canon = http2::CanonicalIPPort(in)) {
    auto again = http2::CanonicalIPPort(*canon);
    if (!again || *again != *canon) Fail("canonical IP port is not stable", in, *canon);
  }

  auto [ref, refErr] = http2::ParseUrlRef(in);
  if (!refErr) {
    std::string text = ref.scheme;
    if (!ref.scheme.empty()) text += ':';
    if (ref.hasAuthority) text += "//" + ref.authority;
    text += ref.rest;
    if (text != in) Fail("URL reference does not put back together", in, text);
  } else if (refErr.Text().rfind("parse \"", 0) != 0) {
    Fail("URL reference error text", in, refErr.Text());
  }

  auto [dest, err] = http2::ResolveDestination(in);
  if (err) {
    if (in.empty() && err.Text() != "an invalid destination addr: not a IPPort or URL") {
      Fail("empty destination error", in, err.Text());
    }
    return 0;
  }
  if (dest.urlText.empty()) Fail("empty URL text", in, dest.urlText);
  if (http2::CanonicalIPPort(in) || (in[0] >= '0' && in[0] <= '9')) {
    if (dest.authority != in) Fail("authority changed", in, dest.authority);
    if (dest.urlText.rfind("http://", 0) != 0) Fail("URL text without http://", in, dest.urlText);
  } else {
    if (dest.urlText != dest.authority) Fail("URL text and authority differ", in, dest.urlText);
    auto [again, againErr] = http2::ResolveDestination(dest.urlText);
    if (againErr || again.urlText != dest.urlText) {
      Fail("resolved URL reference does not resolve to itself", in, dest.urlText);
    }
  }
  return 0;
}
