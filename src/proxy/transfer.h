// The byte relay of one direction of a tunnel.
#pragma once

#include "base/log.h"
#include "base/stream.h"
#include "base/wait_group.h"

#include <boost/asio/any_io_executor.hpp>

#include <cstddef>
#include <memory>
#include <string_view>

namespace proxy {

// The copy buffer size: at most this much is read, and written, at a time.
inline constexpr size_t kCopyBufferSize = 32 * 1024;

// Starts copying |src| to |dst| on |ex| until |src| ends or a read or write fails, then writes
// one record through |logger|, under the group |group| unless it is empty, and counts |wg| down
// by one (after the record, on every way out):
//   DEBUG "Successfully transfered" with "n"                    -- the source ended;
//   DEBUG "Connection closed during io.Copy" with "err" and "n" -- reset by peer, broken pipe
//                                                                 or a closed pipe, wrapped or not;
//   ERROR "Error calling io.Copy" with "err" and "n"            -- any other failure, a short
//                                                                 write included.
// "n" counts the bytes |dst| accepted. Nothing is closed.
//
// The copy runs as a task only while |src| has bytes: each read is written before the next one,
// with a copy buffer borrowed for the two. When |src| has nothing more at once, the task ends
// and the transfer waits for |src| to be readable with no task, frame or buffer of its own, then
// starts a new task. The group's logger is derived only when the record is written, so an open
// tunnel does not hold one. |group| must outlive the transfer (a literal, say).
void startTransfer(const boost::asio::any_io_executor& ex, std::shared_ptr<base::ByteStream> dst,
                   std::shared_ptr<base::ByteStream> src, std::shared_ptr<base::WaitGroup> wg,
                   base::Logger logger, std::string_view group = {});

// Whether an error ends a copy because the other side went away: connection reset by peer,
// broken pipe or the closed-pipe error, at any depth of wrapping.
bool isClosedConnError(const base::Error& err);

}  // namespace proxy
