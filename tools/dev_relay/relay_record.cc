/*
 * Splits the bytes received on each connection into HTTP/2 frames and keeps them beside notes on
 * connections and streams, under one mutex. AddReceived passes every chunk to Scan, which
 * remembers its place between calls, so a frame may be cut at any byte; FinishFrame then decodes
 * and stores it. The indexes from AddConnection and AddStream are the handles for later calls and
 * stay valid because entries are never removed.
 */
#include "dev_relay/relay_record.h"

#include <algorithm>
#include <cstring>

namespace devrelay {
namespace {

constexpr std::string_view kPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
constexpr size_t kFrameHeader = 9;

// Bytes are widened before the shift, since a first byte of 0x80 or more would not fit a signed
// int when moved up 24 bits.
uint32_t Be32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}
uint32_t Be24(const uint8_t* p) { return (uint32_t{p[0]} << 16) | (uint32_t{p[1]} << 8) | p[2]; }

}  // namespace

size_t Recorder::AddConnection() {
  std::lock_guard lock(mu_);
  conns_.emplace_back();
  // Grows in step with conns_, so one index serves both.
  scanners_.emplace_back();
  return conns_.size() - 1;
}

void Recorder::SetHello(size_t conn, std::vector<std::string> alpnOffered, std::string alpnSelected,
                        std::string sni) {
  std::lock_guard lock(mu_);
  ConnInfo& c = conns_.at(conn);
  c.alpnOffered = std::move(alpnOffered);
  c.alpnSelected = std::move(alpnSelected);
  c.sni = std::move(sni);
  c.handshakeDone = true;
}

void Recorder::SetClosed(size_t conn, std::string reason) {
  std::lock_guard lock(mu_);
  conns_.at(conn).closed = true;
  conns_.at(conn).closeReason = std::move(reason);
}

void Recorder::AddReceived(size_t conn, const uint8_t* data, size_t n) {
  std::lock_guard lock(mu_);
  ConnInfo& c = conns_.at(conn);
  c.bytesReceived += n;
  if (c.firstBytes.size() < kFirstBytes) {
    size_t take = std::min(n, kFirstBytes - c.firstBytes.size());
    c.firstBytes.append(reinterpret_cast<const char*>(data), take);
  }
  // Runs with mu_ held; neither Scan nor FinishFrame may lock it again.
  Scan(conn, data, n);
}

void Recorder::Scan(size_t conn, const uint8_t* data, size_t n) {
  Scanner& s = scanners_.at(conn);
  size_t i = 0;
  if (!s.prefaceDone && !s.broken) {
    size_t take = std::min(n, kPreface.size() - s.partial.size());
    s.partial.append(reinterpret_cast<const char*>(data), take);
    i += take;
    if (s.partial.size() < kPreface.size()) return;
    // A wrong preface stops frame splitting on this connection for good; its bytes are still
    // counted.
    s.broken = s.partial != kPreface;
    s.prefaceDone = true;
    s.partial.clear();
  }
  while (i < n && !s.broken) {
    // DATA payload is passed over uncopied, across calls if need be: with 1000 bytes to skip and
    // 400 at hand, 600 remain for the next chunk.
    if (s.skip > 0) {
      size_t take = std::min<size_t>(s.skip, n - i);
      s.skip -= static_cast<uint32_t>(take);
      i += take;
      continue;
    }
    if (s.partial.size() < kFrameHeader) {
      size_t take = std::min(kFrameHeader - s.partial.size(), n - i);
      s.partial.append(reinterpret_cast<const char*>(data + i), take);
      i += take;
      if (s.partial.size() < kFrameHeader) break;
      const auto* hdr = reinterpret_cast<const uint8_t*>(s.partial.data());
      if (hdr[3] == kData) {
        FinishFrame(conn, hdr, nullptr);
        // The length must be read before the clear, as hdr points into partial.
        s.skip = Be24(hdr);
        s.partial.clear();
        continue;
      }
    }
    const auto* hdr = reinterpret_cast<const uint8_t*>(s.partial.data());
    // Counts header and payload together: a SETTINGS frame of length 12 is whole at 21 bytes, and
    // one of length 0 is finished at once, without waiting for more input.
    size_t whole = kFrameHeader + Be24(hdr);
    size_t take = std::min(whole - s.partial.size(), n - i);
    s.partial.append(reinterpret_cast<const char*>(data + i), take);
    i += take;
    if (s.partial.size() == whole) {
      const auto* p = reinterpret_cast<const uint8_t*>(s.partial.data());
      FinishFrame(conn, p, p + kFrameHeader);
      s.partial.clear();
    }
  }
}

void Recorder::FinishFrame(size_t conn, const uint8_t* hdr, const uint8_t* payload) {
  // Frames past the cap are dropped, but Scan goes on and keeps its place in the stream.
  if (frames_.size() >= kMaxFrames) return;
  RecordedFrame f;
  f.conn = conn;
  f.length = Be24(hdr);
  f.type = hdr[3];
  f.flags = hdr[4];
  // The top bit is reserved in HTTP/2 and not part of the stream number.
  f.streamId = static_cast<int32_t>(Be32(hdr + 5) & 0x7fffffffu);
  if (payload != nullptr) {
    f.payload.assign(reinterpret_cast<const char*>(payload), f.length);
    switch (f.type) {
      case kSettings:
        // An entry is a 2-byte identifier and a 4-byte value: 00 03 00 00 00 64 gives (3, 100). A
        // remainder shorter than 6 bytes is left undecoded.
        for (size_t off = 0; off + 6 <= f.length; off += 6) {
          f.settings.emplace_back(static_cast<uint16_t>((payload[off] << 8) | payload[off + 1]),
                                  Be32(payload + off + 2));
        }
        break;
      case kWindowUpdate:
        // A payload too short to decode leaves the field at 0; the raw bytes are kept all the
        // same.
        if (f.length >= 4) f.windowIncrement = Be32(payload) & 0x7fffffffu;
        break;
      case kRstStream:
        if (f.length >= 4) f.errorCode = Be32(payload);
        break;
      case kGoaway:
        if (f.length >= 8) {
          f.lastStreamId = static_cast<int32_t>(Be32(payload) & 0x7fffffffu);
          f.errorCode = Be32(payload + 4);
        }
        break;
      default:
        break;
    }
  }
  frames_.push_back(std::move(f));
}

size_t Recorder::AddStream(size_t conn, int32_t streamId) {
  std::lock_guard lock(mu_);
  RecordedStream s;
  s.conn = conn;
  s.streamId = streamId;
  streams_.push_back(std::move(s));
  return streams_.size() - 1;
}

void Recorder::AddHeader(size_t stream, std::string name, std::string value) {
  std::lock_guard lock(mu_);
  streams_.at(stream).headers.emplace_back(std::move(name), std::move(value));
}

void Recorder::SetStatus(size_t stream, int status) {
  std::lock_guard lock(mu_);
  streams_.at(stream).status = status;
}

void Recorder::SetClientReset(size_t stream, uint32_t code) {
  std::lock_guard lock(mu_);
  // The flag is needed beside the code, because 0 is a valid reset code.
  streams_.at(stream).clientReset = true;
  streams_.at(stream).clientResetCode = code;
}

void Recorder::AddBytes(size_t stream, uint64_t toDestination, uint64_t fromDestination) {
  std::lock_guard lock(mu_);
  streams_.at(stream).bytesToDestination += toDestination;
  streams_.at(stream).bytesFromDestination += fromDestination;
}

std::vector<ConnInfo> Recorder::Connections() const {
  std::lock_guard lock(mu_);
  // The copy is complete before the guard releases the lock, so the caller can read it while
  // recording goes on.
  return conns_;
}

std::vector<RecordedFrame> Recorder::Frames() const {
  std::lock_guard lock(mu_);
  return frames_;
}

std::vector<RecordedStream> Recorder::Streams() const {
  std::lock_guard lock(mu_);
  return streams_;
}

}  // namespace devrelay
