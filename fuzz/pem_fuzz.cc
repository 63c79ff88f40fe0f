// Reading the pinned certificate: any bytes are read without a crash or leak; a PEM block
// found encodes again to a block that decodes to the same label and bytes; the pinned policy
// is built exactly when the first block is one X.509 certificate, and pins its bytes.
#include "base/log.h"
#include "http2/dialer.h"
#include "http2/tls_policy.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

std::string Base64(std::string_view in) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  for (; i + 3 <= in.size(); i += 3) {
    uint32_t v = static_cast<uint8_t>(in[i]) << 16 | static_cast<uint8_t>(in[i + 1]) << 8 |
                 static_cast<uint8_t>(in[i + 2]);
    for (int s = 18; s >= 0; s -= 6) out += kAlphabet[(v >> s) & 63];
  }
  if (size_t rest = in.size() - i; rest > 0) {
    uint32_t v = static_cast<uint8_t>(in[i]) << 16;
    if (rest == 2) v |= static_cast<uint8_t>(in[i + 1]) << 8;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  std::string lines;
  for (size_t p = 0; p < out.size(); p += 64) lines += out.substr(p, 64) + "\n";
  return lines;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string in(reinterpret_cast<const char*>(data), size);

  auto block = http2::DecodeFirstPemBlock(in);
  if (block) {
    const std::string pem = "-----BEGIN " + block->type + "-----\n" + Base64(block->bytes) +
                            "-----END " + block->type + "-----\n";
    auto again = http2::DecodeFirstPemBlock(pem);
    if (!again || again->type != block->type || again->bytes != block->bytes) abort();
  }

  http2::PinnedCert pinned = http2::ParsePinnedCert(in);
  switch (pinned.status) {
    case http2::PinnedCert::Status::kNoPem:
      if (block) abort();
      break;
    case http2::PinnedCert::Status::kBadCert:
      if (!block || !pinned.err) abort();
      break;
    case http2::PinnedCert::Status::kOk:
      if (!block || pinned.der != block->bytes || http2::CheckX509Der(pinned.der)) abort();
      break;
  }

  // The raw bytes as DER, too.
  http2::CheckX509Der(in);

  if (!in.empty()) {
    auto dialer = http2::makeTLSDialer(false, in, nullptr, base::Logger());
    const bool ok = pinned.status == http2::PinnedCert::Status::kOk;
    if (dialer.has_value() != ok) abort();
    if (ok && (dialer->policy != http2::CertPolicy::kPinned || dialer->pinnedDer != pinned.der)) {
      abort();
    }
  }
  return 0;
}
