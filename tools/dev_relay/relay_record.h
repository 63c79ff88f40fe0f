// What the development relay saw from its clients, kept for tests: per connection the TLS
// hello details and the raw first bytes, every frame header (with the payload of non-DATA
// frames), and per stream the request header fields and the answer given.
//
// The relay's thread writes the record; any thread may read copies of it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace devrelay {

struct RecordedFrame {
  size_t conn = 0;  // index into the connection record
  uint8_t type = 0;
  uint8_t flags = 0;
  int32_t streamId = 0;
  uint32_t length = 0;  // payload length from the frame header
  // The payload for frames other than DATA (DATA payloads are counted, not kept).
  std::string payload;

  // Decoded for convenience from the payload.
  std::vector<std::pair<uint16_t, uint32_t>> settings;  // SETTINGS entries in order
  uint32_t windowIncrement = 0;                         // WINDOW_UPDATE
  uint32_t errorCode = 0;                               // RST_STREAM, GOAWAY
  int32_t lastStreamId = 0;                             // GOAWAY
};

struct RecordedStream {
  size_t conn = 0;
  int32_t streamId = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // in the order received
  int status = 0;                                            // the status answered; 0 while none
  bool clientReset = false;                                  // the client reset the stream
  uint32_t clientResetCode = 0;
  uint64_t bytesToDestination = 0;
  uint64_t bytesFromDestination = 0;
};

struct ConnInfo {
  std::vector<std::string> alpnOffered;  // protocols the ClientHello offered; empty when none
  std::string alpnSelected;              // "h2" or empty
  std::string sni;                       // server name sent; empty when none
  bool handshakeDone = false;
  std::string firstBytes;  // the first bytes received after the handshake (up to kFirstBytes)
  uint64_t bytesReceived = 0;
  bool closed = false;
  std::string closeReason;  // why the relay ended the connection ("read: End of file", ...)
};

// Frame types, as numbered on the wire.
enum FrameType : uint8_t {
  kData = 0x0,
  kHeaders = 0x1,
  kPriority = 0x2,
  kRstStream = 0x3,
  kSettings = 0x4,
  kPushPromise = 0x5,
  kPing = 0x6,
  kGoaway = 0x7,
  kWindowUpdate = 0x8,
  kContinuation = 0x9,
};

class Recorder {
 public:
  static constexpr size_t kFirstBytes = 16 * 1024;
  static constexpr size_t kMaxFrames = 200000;

  // Returns the index of a new connection entry.
  size_t AddConnection();
  void SetHello(size_t conn, std::vector<std::string> alpnOffered, std::string alpnSelected,
                std::string sni);
  void SetClosed(size_t conn, std::string reason);
  // Feeds bytes received on |conn| after the handshake: keeps the first bytes and records
  // each complete frame header found in the byte stream.
  void AddReceived(size_t conn, const uint8_t* data, size_t n);

  // Returns the index of a new stream entry.
  size_t AddStream(size_t conn, int32_t streamId);
  void AddHeader(size_t stream, std::string name, std::string value);
  void SetStatus(size_t stream, int status);
  void SetClientReset(size_t stream, uint32_t code);
  void AddBytes(size_t stream, uint64_t toDestination, uint64_t fromDestination);

  std::vector<ConnInfo> Connections() const;
  std::vector<RecordedFrame> Frames() const;
  std::vector<RecordedStream> Streams() const;

 private:
  // Per connection: where the frame splitter stands in the byte stream.
  struct Scanner {
    bool prefaceDone = false;
    std::string partial;  // bytes of an incomplete frame header or kept payload
    uint32_t skip = 0;    // DATA payload bytes still to pass over
    bool broken = false;  // the bytes stopped making sense as frames
  };
  void Scan(size_t conn, const uint8_t* data, size_t n);
  void FinishFrame(size_t conn, const uint8_t* hdr, const uint8_t* payload);

  mutable std::mutex mu_;
  std::vector<ConnInfo> conns_;
  std::vector<Scanner> scanners_;
  std::vector<RecordedFrame> frames_;
  std::vector<RecordedStream> streams_;
};

}  // namespace devrelay
