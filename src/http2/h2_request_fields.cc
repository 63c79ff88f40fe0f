/*
 * Turns a CONNECT request into a flat list of strings, name and value alternating, and then into
 * nghttp2 entries that point into that list. Checks and edits happen while the strings are
 * gathered in locals; the entries are made in a second pass. The result goes to the caller's
 * struct only after both passes, so an early return leaves nothing half built.
 */
#include "http2/h2_request_fields.h"

#include "base/ascii.h"
#include "base/http1_writer.h"
#include "base/idna.h"

#include <array>
#include <string>
#include <utility>
#include <vector>

namespace http2 {

namespace {

bool ValidFieldName(std::string_view name) {
  if (name.empty()) return false;
  for (unsigned char c : name) {
    if (!base::IsTokenChar(c)) return false;
  }
  return true;
}

// Control characters other than tab, and DEL, may not appear in a value.
bool ValidFieldValue(std::string_view value) {
  // Unsigned matters here: byte 0xE9 compares as 233 and passes, where a signed char would be -23
  // and fail the < 0x20 test. An empty value passes.
  for (unsigned char c : value) {
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  }
  return true;
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Fields that belong to one HTTP/1 connection hop, or that the pseudo-fields replace.
bool IsDropped(std::string_view lowerName) {
  static constexpr std::array<std::string_view, 6> kDropped = {
      "connection", "proxy-connection", "keep-alive", "transfer-encoding", "upgrade", "host"};
  for (auto d : kDropped) {
    if (lowerName == d) return true;
  }
  return false;
}

}  // namespace

base::Error BuildRequestFields(const TunnelRequest& req, RequestFields& out) {
  // A non-ASCII host goes out in its IDNA ASCII form.
  auto [authority, idnaErr] = base::PunycodeHostPort(req.authority);
  if (idnaErr || !base::ValidHostHeader(authority)) {
    return base::Error::New(std::string(kInvalidHostText));
  }

  std::vector<std::string> text;
  // Two strings per request field, plus three pairs: authority, method and the default user-agent.
  text.reserve(2 * req.headers.size() + 6);
  // HTTP/2 requires pseudo-fields to come before all regular fields.
  text.emplace_back(":authority");
  text.push_back(std::move(authority));
  text.emplace_back(":method");
  text.emplace_back("CONNECT");
  bool hasUserAgent = false;
  for (const auto& [name, value] : req.headers) {
    if (!ValidFieldName(name)) {
      return base::Errorf("http2: invalid header field name \"%s\"", name.c_str());
    }
    std::string lower = Lower(name);
    if (!ValidFieldValue(value)) {
      return base::Errorf("http2: invalid header field value for \"%s\"", lower.c_str());
    }
    // Dropping comes after both checks, so a malformed "connection" value still fails the request.
    if (IsDropped(lower)) continue;
    hasUserAgent = hasUserAgent || lower == "user-agent";
    text.push_back(std::move(lower));
    text.push_back(value);
  }
  if (!hasUserAgent) {
    text.emplace_back("user-agent");
    text.emplace_back(base::kDefaultUserAgent);
  }

  size_t listSize = 0;
  std::vector<nghttp2_nv> fields;
  fields.reserve(text.size() / 2);
  // Pointers are taken only once the list is complete: growth could relocate short strings stored
  // inside their objects.
  for (size_t i = 0; i + 1 < text.size(); i += 2) {
    // For example, ":method" with "CONNECT" counts 7 + 7 + 32 = 46.
    listSize += text[i].size() + text[i + 1].size() + 32;
    fields.push_back(nghttp2_nv{reinterpret_cast<uint8_t*>(text[i].data()),
                                reinterpret_cast<uint8_t*>(text[i + 1].data()), text[i].size(),
                                text[i + 1].size(), NGHTTP2_NV_FLAG_NONE});
  }
  // The nv entries point into the strings' own buffers, which moving the vector keeps.
  out.text = std::move(text);
  out.fields = std::move(fields);
  out.listSize = listSize;
  return {};
}

}  // namespace http2
