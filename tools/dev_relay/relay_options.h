// Configuration of the development relay: certificate, listening address, token, SETTINGS it
// announces, and the switches that make it misbehave on purpose for tests.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace devrelay {

// How the relay treats each accepted CONNECT stream when resetStreams is set.
enum class ResetMode {
  kNone,             // serve the stream normally
  kInsteadOfAnswer,  // RST_STREAM with resetCode, no response headers
  kAfterAnswer,      // answer 200 without opening a destination, then RST_STREAM with resetCode
};

// Hostile behaviours, for tests of how a client survives a broken relay. Each replaces the
// normal reaction to the first CONNECT stream of a connection (except kGarbageOnConnect, which
// acts right after the TLS handshake, and kSilentResponse, which takes every stream while set).
enum class HostileMode {
  kNone,
  kGarbageOnConnect,     // send random-looking non-HTTP/2 bytes right after the handshake
  kGarbageOnStream,      // answer the first stream with garbage bytes instead of frames
  kOversizedFrame,       // send a frame longer than the client's SETTINGS_MAX_FRAME_SIZE
  kSettingsFlood,        // send thousands of SETTINGS frames
  kHpackBomb,            // send a header block that decodes to far more than its size
  kDataOnUnknownStream,  // send DATA on a stream the client never opened
  kCloseMidFrame,        // send half a frame header, then close the connection
  kEndlessHeaderBlock,   // start the answer's header block (HEADERS, then a CONTINUATION, with
                         // no END_HEADERS) and never end it
  kSilentResponse,       // take every CONNECT stream and never answer it; the connection and
                         // its other streams go on as usual
};

struct RelayOptions {
  // Certificate and key, as PEM files or as PEM text (the text wins when both are given).
  std::string certFile, keyFile;
  std::string certPem, keyPem;

  std::string listenHost = "127.0.0.1";
  uint16_t port = 0;  // 0: pick a free port

  // Streams must carry "proxy-authorization: PrivacyToken token=<token>"; others get 407.
  // Empty: every stream is accepted.
  std::string token;
  // When set, the tokens accepted instead of |token|: the lines of this file, read anew for
  // each stream, so that a test can change them while the relay runs. An unreadable file
  // accepts none.
  std::string tokenFile;

  // SETTINGS_MAX_CONCURRENT_STREAMS; 0 omits the setting.
  uint32_t maxConcurrentStreams = 100;
  // SETTINGS_INITIAL_WINDOW_SIZE announced to the client, and the connection receive window.
  uint32_t initialWindowSize = 4 * 1024 * 1024;
  uint32_t connectionWindowSize = 64 * 1024 * 1024;

  // A client that has not finished the TLS handshake by then is dropped.
  std::chrono::milliseconds handshakeTimeout{10000};

  // Keep a record of connections, frames and streams (tests read it; the daemon turns it off).
  bool record = true;

  // Serve an authorised request other than CONNECT whose ":scheme" is "http" as a forward
  // proxy does: sent on to ":authority" (port 80 when it names none) in origin form over a
  // keep-alive connection kept per authority, and answered with the origin's response. Off:
  // every request other than CONNECT is answered 405.
  bool forwardHttp = false;

  // --- switches for tests ---
  // Answer every authorised CONNECT with this status (and body, then END_STREAM) instead of
  // connecting. 0: off.
  int fixedStatus = 0;
  std::string fixedBody;
  // After this many CONNECT streams on a connection, send GOAWAY naming the last of them.
  // 0: off.
  uint32_t goawayAfterStreams = 0;
  ResetMode resetStreams = ResetMode::kNone;
  uint32_t resetCode = 0x8;  // CANCEL
  // Serve an authorised request only once this many bytes of DATA came on its stream ahead of
  // the answer (they are kept, and passed on once the destination is connected). 0: at once.
  uint32_t answerAfterBytes = 0;
  // The first this many authorised requests (across all connections) are reset with resetCode
  // instead of served (after answerAfterBytes, when set).
  uint32_t resetFirstRequests = 0;
  // Stop reading from client connections (runtime toggle too).
  bool stopReading = false;
  // Accept new TCP connections and drop them at once (runtime toggle too).
  bool refuseNewConnections = false;
  // Hold all output of a new connection (its SETTINGS first) for this long.
  std::chrono::milliseconds delaySettings{0};
  // Send no SETTINGS frame of our own (only ACKs of the client's).
  bool omitSettings = false;
  // End a connection that has held no stream for this long (counted from the handshake, or
  // from its last stream's end): with GOAWAY first, then closed once that is written, when
  // idleGoaway is set; otherwise by closing the TCP connection alone. 0: off.
  std::chrono::milliseconds idleTimeout{0};
  bool idleGoaway = true;
  HostileMode hostile = HostileMode::kNone;
};

}  // namespace devrelay
