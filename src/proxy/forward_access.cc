/*
 * Turns a tunnel's running byte totals into figures for one request: Start notes the totals, Done
 * subtracts them and writes the line.
 */
#include "proxy/forward_access.h"

#include "proxy/metrics.h"
#include "proxy/tracked_stream.h"

namespace proxy {

namespace {

// Gives 0 when tracked() finds no TrackedStream.
int64_t writtenInto(http2::TunnelStream& stream) {
  const TrackedStream* t = tracked(&stream);
  return t != nullptr ? t->written() : 0;
}

}  // namespace

ForwardAccess::ForwardAccess(const base::TcpStream& client, const base::Request& req) {
  if (AccessLogOn()) entry_ = accessEntryFor(client, req);
}

void ForwardAccess::Start(http2::TunnelStream& stream, int64_t toClient) {
  if (!entry_) return;
  upBefore_ = writtenInto(stream);
  downBefore_ = toClient;
}

void ForwardAccess::Done(http2::TunnelStream& stream, int64_t toClient, int originStatus,
                         TunnelEnd end) {
  if (!entry_) return;
  entry_->relayStatus = stream.status();
  entry_->answer = originStatus > 0 ? originStatus : kNoAnswer;
  // With 700 bytes written at Start and 1000 now, this request sent 300.
  entry_->up = writtenInto(stream) - upBefore_;
  entry_->down = toClient - downBefore_;
  entry_->end = end;
  WriteAccess(*entry_);
}

// Adds whole totals, not differences, so a second call for one stream would count its bytes twice.
void countForwardedBytes(http2::TunnelStream& stream, int64_t toClient) {
  metrics().bytesToDestinations += static_cast<uint64_t>(writtenInto(stream));
  metrics().bytesToClients += static_cast<uint64_t>(toClient);
}

}  // namespace proxy
