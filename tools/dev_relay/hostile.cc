#include "dev_relay/hostile.h"

namespace devrelay {
namespace {

constexpr size_t kDefaultMaxFrame = 16384;
constexpr int kSettingsFloodFrames = 20000;
constexpr size_t kBombValueSize = 4000;

void PutFrameHeader(std::string& out, size_t length, uint8_t type, uint8_t flags,
                    int32_t streamId) {
  out.push_back(static_cast<char>((length >> 16) & 0xff));
  out.push_back(static_cast<char>((length >> 8) & 0xff));
  out.push_back(static_cast<char>(length & 0xff));
  out.push_back(static_cast<char>(type));
  out.push_back(static_cast<char>(flags));
  auto id = static_cast<uint32_t>(streamId);
  out.push_back(static_cast<char>((id >> 24) & 0x7f));
  out.push_back(static_cast<char>((id >> 16) & 0xff));
  out.push_back(static_cast<char>((id >> 8) & 0xff));
  out.push_back(static_cast<char>(id & 0xff));
}

// HPACK integer with an |prefixBits|-bit prefix whose high bits are |first|.
void PutHpackInt(std::string& out, uint8_t first, int prefixBits, size_t value) {
  const size_t max = (1u << prefixBits) - 1;
  if (value < max) {
    out.push_back(static_cast<char>(first | value));
    return;
  }
  out.push_back(static_cast<char>(first | max));
  value -= max;
  while (value >= 128) {
    out.push_back(static_cast<char>((value & 0x7f) | 0x80));
    value >>= 7;
  }
  out.push_back(static_cast<char>(value));
}

// A response header block of one frame that adds a large field to the dynamic table and then
// refers to it over and over: a few KiB on the wire, megabytes once decoded.
std::string HpackBomb(int32_t streamId) {
  std::string block;
  block.push_back(static_cast<char>(0x88));  // :status 200 (static index 8)
  block.push_back(0x40);                     // literal, incremental indexing, new name
  PutHpackInt(block, 0x00, 7, 6);
  block += "x-bomb";
  PutHpackInt(block, 0x00, 7, kBombValueSize);
  block.append(kBombValueSize, 'a');
  while (block.size() < kDefaultMaxFrame) block.push_back(static_cast<char>(0xbe));  // index 62
  std::string out;
  PutFrameHeader(out, block.size(), 0x1, 0x4, streamId);  // HEADERS, END_HEADERS
  return out + block;
}

}  // namespace

std::string HostileBytes(HostileMode mode, int32_t streamId) {
  std::string out;
  switch (mode) {
    case HostileMode::kNone:
      break;
    case HostileMode::kGarbageOnConnect:
    case HostileMode::kGarbageOnStream:
      out = "HTTP/1.1 400 Bad Request\r\n\r\n";
      for (int i = 0; i < 1024; ++i) out.push_back(static_cast<char>((i * 131 + 7) & 0xff));
      break;
    case HostileMode::kOversizedFrame:
      PutFrameHeader(out, kDefaultMaxFrame + 1, 0x0, 0x0, streamId);  // DATA
      out.append(kDefaultMaxFrame + 1, 'x');
      break;
    case HostileMode::kSettingsFlood:
      for (int i = 0; i < kSettingsFloodFrames; ++i) PutFrameHeader(out, 0, 0x4, 0x0, 0);
      break;
    case HostileMode::kHpackBomb:
      out = HpackBomb(streamId);
      break;
    case HostileMode::kDataOnUnknownStream:
      PutFrameHeader(out, 5, 0x0, 0x0, streamId + 100);
      out += "hello";
      break;
    case HostileMode::kCloseMidFrame:
      PutFrameHeader(out, 100, 0x0, 0x0, streamId);
      out.resize(4);
      break;
    case HostileMode::kEndlessHeaderBlock:
      PutFrameHeader(out, 1, 0x1, 0x0, streamId);  // HEADERS without END_HEADERS
      out.push_back(static_cast<char>(0x88));      // :status 200
      PutFrameHeader(out, 0, 0x9, 0x0, streamId);  // CONTINUATION without END_HEADERS
      break;
    case HostileMode::kSilentResponse:
      break;
  }
  return out;
}

bool HostileClosesAfter(HostileMode mode) { return mode == HostileMode::kCloseMidFrame; }

}  // namespace devrelay
