// The development relay: a TLS + HTTP/2 server that opens CONNECT tunnels to TCP destinations
// for clients presenting "proxy-authorization: PrivacyToken token=<token>" (and, when asked,
// forwards their plain-http requests to origins). It runs on its own
// thread with its own io_context, so a test can run it beside the code under test; it keeps
// a record of what clients sent, and has switches that make it misbehave on purpose.
#pragma once

#include "base/error.h"
#include "dev_relay/relay_options.h"
#include "dev_relay/relay_record.h"

#include <cstdint>
#include <memory>
#include <vector>

namespace devrelay {

class DevRelay {
 public:
  // Loads the certificate, listens and starts serving. On failure error() tells why and
  // port() is 0.
  explicit DevRelay(RelayOptions opts);
  // Stops serving, drops every connection and joins the relay's thread.
  ~DevRelay();
  DevRelay(const DevRelay&) = delete;
  DevRelay& operator=(const DevRelay&) = delete;

  const base::Error& error() const { return err_; }
  uint16_t port() const { return port_; }

  // The record (copies; callable from any thread while the relay runs).
  std::vector<RecordedFrame> frames() const;
  std::vector<RecordedStream> streams() const;
  std::vector<ConnInfo> connections() const;

  // Runtime switches (any thread).
  void setStopReading(bool on);
  void setRefuseNewConnections(bool on);
  // The hostile act and the stream resets for requests from now on (see RelayOptions).
  void setHostile(HostileMode mode);
  void setResetStreams(ResetMode mode, uint32_t code);
  // While on, a connection that receives a request answers it as usual and then never reads
  // from its client again; connections without such a request keep serving.
  void setStallNewStreams(bool on);
  // Closes every client connection now, as if the relay went away.
  void dropConnections();
  // Announces SETTINGS_MAX_CONCURRENT_STREAMS |n| (0 included: a relay at capacity) on every
  // open connection, and to every later one.
  void setMaxConcurrentStreams(uint32_t n);
  // The connections open now stop reading and writing for good, with their TCP connections
  // left open, as a relay wedged on them; later connections are served as usual.
  void freezeOpenConnections();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  base::Error err_;
  uint16_t port_ = 0;
};

}  // namespace devrelay
