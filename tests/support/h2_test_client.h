// A minimal blocking HTTP/2 client for tests of the development relay: a TLS connection on
// loopback (optional ALPN list and SNI), an nghttp2 client session, and a Pump loop that runs
// on the calling thread until a condition holds or a deadline passes.
//
//   auto c = h2test::H2TestClient::Dial(relay.port(), {});
//   int32_t id = c->OpenConnect("127.0.0.1:" + std::to_string(origin), "PrivacyToken token=t");
//   ASSERT_TRUE(c->RunUntil([&] { return c->stream(id).status != 0; }));
//   c->SendData(id, "ping");
//
// Every wait is bounded; no call blocks past its deadline.
#pragma once

#include <nghttp2/nghttp2.h>
#include <openssl/ssl.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace h2test {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct ClientOptions {
  std::vector<std::string> alpn;  // protocols offered; empty offers no ALPN
  std::string sni;                // server name; empty sends none
  // The client's SETTINGS entries, in order.
  std::vector<nghttp2_settings_entry> settings;
  // Connection-level WINDOW_UPDATE sent right after SETTINGS; 0 sends none.
  int32_t connectionWindowIncrement = 0;
  int32_t firstStreamId = 1;
  // Do not credit received DATA back to the relay (its sending then stops at the window).
  bool holdWindow = false;
};

struct StreamState {
  int status = 0;
  Headers headers;
  std::string body;
  bool ended = false;      // END_STREAM received
  bool closed = false;     // the stream is closed
  bool reset = false;      // closed by RST_STREAM (either side) ...
  uint32_t resetCode = 0;  // ... with this code
};

class H2TestClient {
 public:
  // Connects to 127.0.0.1:|port| and completes the TLS handshake; nullptr (and |err|) when
  // that fails. The connection start is sent at the first Pump.
  static std::unique_ptr<H2TestClient> Dial(uint16_t port, const ClientOptions& opts,
                                            std::string* err = nullptr);
  ~H2TestClient();
  H2TestClient(const H2TestClient&) = delete;
  H2TestClient& operator=(const H2TestClient&) = delete;

  // The ALPN protocol the server selected; empty when none.
  std::string alpnSelected() const;
  // The TLS cipher suite in use.
  std::string cipherSelected() const;

  // Opens a request stream with |headers| in order; the stream stays open for DATA unless
  // |endStream|. Returns the stream id, or a negative nghttp2 error.
  int32_t Submit(const Headers& headers, bool endStream = false);
  // A CONNECT stream to |authority|, carrying |proxyAuthorization| unless it is empty.
  int32_t OpenConnect(const std::string& authority, const std::string& proxyAuthorization);
  // Queues |bytes| on stream |id| (then END_STREAM when |endStream|).
  void SendData(int32_t id, const std::string& bytes, bool endStream = false);
  void Reset(int32_t id, uint32_t code);
  // Bytes written to the connection as they are, outside the HTTP/2 session.
  void WriteRaw(const std::string& bytes);

  // Moves bytes both ways until |done| returns true, the connection ends, or |timeout|
  // passes. Returns done().
  bool RunUntil(const std::function<bool()>& done,
                std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Moves bytes for |d|.
  void RunFor(std::chrono::milliseconds d);

  StreamState& stream(int32_t id) { return streams_[id]; }
  // The connection ended: the peer closed it, it failed, or nghttp2 wants no more I/O.
  bool connectionEnded() const { return ended_; }
  // Why the connection ended, for failure messages.
  const std::string& endReason() const { return endReason_; }
  bool goawayReceived() const { return goaway_; }
  int32_t goawayLastStreamId() const { return goawayLastStreamId_; }
  // Entries of the first SETTINGS frame from the relay, in order; settingsReceived() once
  // it arrived.
  bool settingsReceived() const { return settingsReceived_; }
  const std::vector<std::pair<uint16_t, uint32_t>>& peerSettings() const { return peerSettings_; }
  // Bytes of DATA not yet credited back while holdWindow is set.
  size_t bytesHeld() const { return held_; }

  // nghttp2 callbacks (through trampolines).
  int OnHeader(const nghttp2_frame* frame, std::string name, std::string value);
  int OnFrameRecv(const nghttp2_frame* frame);
  int OnDataChunk(int32_t id, const uint8_t* data, size_t len);
  int OnStreamClose(int32_t id, uint32_t code);
  ssize_t ReadBody(int32_t id, uint8_t* buf, size_t len, uint32_t* flags);

 private:
  H2TestClient() = default;
  bool Step(std::chrono::milliseconds wait);
  void Fail(std::string why) {
    ended_ = true;
    if (endReason_.empty()) endReason_ = std::move(why);
  }

  int fd_ = -1;
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  nghttp2_session* h2_ = nullptr;
  std::string out_;  // bytes waiting for SSL_write, from outOff_ on
  size_t outOff_ = 0;
  std::string endReason_;
  std::map<int32_t, StreamState> streams_;
  struct Outgoing {
    std::string data;
    size_t off = 0;  // bytes of data already handed to nghttp2
    bool end = false;
  };
  std::map<int32_t, Outgoing> outgoing_;
  bool ended_ = false;
  bool goaway_ = false;
  int32_t goawayLastStreamId_ = 0;
  bool settingsReceived_ = false;
  std::vector<std::pair<uint16_t, uint32_t>> peerSettings_;
  bool holdWindow_ = false;
  size_t held_ = 0;
};

}  // namespace h2test
