#include "http2/tls_policy.h"

#include <openssl/x509.h>

#include <cstdint>

namespace http2 {

namespace {

constexpr std::string_view kBegin = "-----BEGIN ";
constexpr std::string_view kEnd = "\n-----END ";
constexpr std::string_view kDashes = "-----";

bool StartsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }
bool EndsWith(std::string_view s, std::string_view p) {
  return s.size() >= p.size() && s.substr(s.size() - p.size()) == p;
}

std::string_view TrimRight(std::string_view s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Splits off the first line of |data| (without its "\n" or "\r\n", trailing blanks trimmed)
// and advances |data| past it.
std::string_view NextLine(std::string_view& data) {
  size_t nl = data.find('\n');
  std::string_view line;
  if (nl == std::string_view::npos) {
    line = data;
    data = {};
  } else {
    line = data.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    data.remove_prefix(nl + 1);
  }
  return TrimRight(line);
}

int Base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Standard base64 with padding; line breaks, spaces and tabs are ignored.
std::optional<std::string> DecodeBase64(std::string_view in) {
  std::string clean;
  clean.reserve(in.size());
  for (char c : in) {
    if (c != '\r' && c != '\n' && c != ' ' && c != '\t') clean.push_back(c);
  }
  if (clean.size() % 4 != 0) return std::nullopt;
  std::string out;
  out.reserve(clean.size() / 4 * 3);
  for (size_t i = 0; i < clean.size(); i += 4) {
    const bool last = i + 4 == clean.size();
    int v[4];
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      char c = clean[i + k];
      if (c == '=') {
        // Padding only at the end of the last quantum, at most two characters.
        if (!last || k < 2) return std::nullopt;
        ++pad;
        v[k] = 0;
        continue;
      }
      if (pad > 0) return std::nullopt;
      v[k] = Base64Value(c);
      if (v[k] < 0) return std::nullopt;
    }
    uint32_t q =
        (uint32_t(v[0]) << 18) | (uint32_t(v[1]) << 12) | (uint32_t(v[2]) << 6) | uint32_t(v[3]);
    out.push_back(static_cast<char>((q >> 16) & 0xff));
    if (pad < 2) out.push_back(static_cast<char>((q >> 8) & 0xff));
    if (pad < 1) out.push_back(static_cast<char>(q & 0xff));
  }
  return out;
}

// Advances |rest| to just after the next "-----BEGIN " that starts a line. False when none.
bool SkipToBegin(std::string_view& rest) {
  if (StartsWith(rest, kBegin)) {
    rest.remove_prefix(kBegin.size());
    return true;
  }
  size_t at = rest.find(std::string("\n").append(kBegin));
  if (at == std::string_view::npos) return false;
  rest.remove_prefix(at + 1 + kBegin.size());
  return true;
}

}  // namespace

std::optional<PemBlock> DecodeFirstPemBlock(std::string_view data) {
  std::string_view rest = data;
  while (SkipToBegin(rest)) {
    std::string_view typeLine = NextLine(rest);
    if (!EndsWith(typeLine, kDashes)) continue;
    typeLine.remove_suffix(kDashes.size());

    // Skip "Key: value" header lines.
    bool hasHeaders = false;
    bool truncated = false;
    while (true) {
      if (rest.empty()) {
        truncated = true;
        break;
      }
      std::string_view next = rest;
      std::string_view line = NextLine(next);
      if (line.find(':') == std::string_view::npos) break;
      hasHeaders = true;
      rest = next;
    }
    // A BEGIN line with nothing but headers after it ends the search.
    if (truncated) return std::nullopt;

    // Without headers the END line may follow at once (an empty body).
    size_t endIndex;
    size_t trailerIndex;
    if (!hasHeaders && StartsWith(rest, kEnd.substr(1))) {
      endIndex = 0;
      trailerIndex = kEnd.size() - 1;
    } else {
      endIndex = rest.find(kEnd);
      if (endIndex == std::string_view::npos) continue;
      trailerIndex = endIndex + kEnd.size();
    }

    // "-----END " must be followed by the same label and five dashes, then only blanks.
    std::string_view trailer = rest.substr(trailerIndex);
    const size_t trailerLen = typeLine.size() + kDashes.size();
    if (trailer.size() < trailerLen) continue;
    std::string_view restOfEndLine = trailer.substr(trailerLen);
    trailer = trailer.substr(0, trailerLen);
    if (!StartsWith(trailer, typeLine) || !EndsWith(trailer, kDashes)) continue;
    if (!NextLine(restOfEndLine).empty()) continue;

    std::optional<std::string> bytes = DecodeBase64(rest.substr(0, endIndex));
    if (!bytes) continue;
    return PemBlock{std::string(typeLine), std::move(*bytes)};
  }
  return std::nullopt;
}

base::Error CheckX509Der(std::string_view der) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  const unsigned char* const end = p + der.size();
  X509* cert = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  if (cert == nullptr) return base::Error::New("x509: malformed certificate");
  X509_free(cert);
  if (p != end) return base::Error::New("x509: trailing data");
  return {};
}

PinnedCert ParsePinnedCert(std::string_view certData) {
  PinnedCert out;
  std::optional<PemBlock> block = DecodeFirstPemBlock(certData);
  if (!block) {
    out.status = PinnedCert::Status::kNoPem;
    return out;
  }
  if (base::Error err = CheckX509Der(block->bytes)) {
    out.status = PinnedCert::Status::kBadCert;
    out.err = std::move(err);
    return out;
  }
  out.status = PinnedCert::Status::kOk;
  out.der = std::move(block->bytes);
  return out;
}

}  // namespace http2
