// The access-log line of one forwarded request, gathered as the request goes: the bytes its
// tunnel carried for it both ways, the origin's status, and how it ended. Does nothing when
// the process writes no access log.
#pragma once

#include "base/http1_request.h"
#include "base/tcp_stream.h"
#include "http2/tunnel_stream.h"
#include "proxy/access_log.h"

#include <cstdint>
#include <optional>

namespace proxy {

class ForwardAccess {
 public:
  ForwardAccess(const base::TcpStream& client, const base::Request& req);

  // The request is about to go out on |stream|, which has carried |toClient| response bytes.
  void Start(http2::TunnelStream& stream, int64_t toClient);
  // The request is over: the origin answered |originStatus| (0: no response), the stream has
  // now carried |toClient| response bytes, and it ended as |end|.
  void Done(http2::TunnelStream& stream, int64_t toClient, int originStatus, TunnelEnd end);

 private:
  std::optional<AccessEntry> entry_;
  int64_t upBefore_ = 0;
  int64_t downBefore_ = 0;
};

// Counts the bytes a forwarding tunnel carried, when it ends: |stream|'s writes towards the
// origin and |toClient| response bytes.
void countForwardedBytes(http2::TunnelStream& stream, int64_t toClient);

}  // namespace proxy
