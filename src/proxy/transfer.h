// The byte relay of one direction of a tunnel.
#pragma once

#include "base/log.h"
#include "base/stream.h"

#include <boost/asio/any_io_executor.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

namespace proxy {

// The copy buffer size: at most this much is read, and written, at a time.
inline constexpr size_t kCopyBufferSize = 32 * 1024;

// Where a transfer reports: the bytes each direction moved so far, and, once, how it ended.
class TransferEnds {
 public:
  // Which end of a direction failed.
  enum class Side {
    kNone,         // the source ended cleanly
    kSource,       // a read failed
    kDestination,  // a write failed (a short write included)
  };

  virtual ~TransferEnds() = default;
  // Called once per direction, after its record: |err| none for a clean end of the source.
  virtual void TransferEnded(int direction, const base::Error& err, Side where) = 0;

  // Bytes each direction's destination accepted so far ("n" of its record).
  std::array<int64_t, 2> moved{};
};

// Starts copying |src| to |dst| on |ex| until |src| ends or a read or write fails. When |src|
// ends cleanly, the sending side of |dst| is closed (a FIN, or END_STREAM on a tunnel stream),
// so the other end learns of the end at once. Then one record goes through |logger|, under the
// group |group| unless it is empty, and |ends| is told, on every way out:
//   DEBUG "Successfully transfered" with "n"                    -- the source ended;
//   DEBUG "Connection closed during io.Copy" with "err" and "n" -- reset by peer, broken pipe
//                                                                 or a closed pipe, wrapped or not;
//   ERROR "Error calling io.Copy" with "err" and "n"            -- any other failure, a short
//                                                                 write included.
// "n" counts the bytes |dst| accepted (ends->moved[direction]). Nothing is closed otherwise.
//
// The copy runs as a task only while |src| has bytes: each read is written before the next one.
// Bytes the source lends (a tunnel stream's own buffer) are written from where they lie; others
// go through a copy buffer borrowed for the run. When |src| has nothing more at once, the task
// ends and the transfer waits for |src| to be readable with no task, frame or buffer of its own,
// then starts a new task; while it waits, a source that receives bytes by push (a tunnel stream)
// may write them to |dst| itself, without waiting, counted in "n". The group's logger is derived
// only when the record is written, so an open tunnel does not hold one. |group| must outlive the
// transfer (a literal, say).
void startTransfer(const boost::asio::any_io_executor& ex, std::shared_ptr<base::ByteStream> dst,
                   std::shared_ptr<base::ByteStream> src, std::shared_ptr<TransferEnds> ends,
                   int direction, base::Logger logger, std::string_view group = {});

// The one record of a direction that ended after moving |n| bytes, as startTransfer writes it:
// |err| none for a clean end, else the failure, classified as above.
void logTransferEnd(const base::Logger& logger, std::string_view group, int64_t n,
                    const base::Error& err);

// Whether an error ends a copy because the other side went away: connection reset by peer,
// broken pipe or the closed-pipe error, at any depth of wrapping.
bool isClosedConnError(const base::Error& err);

}  // namespace proxy
