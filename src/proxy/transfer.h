// The byte relay of one direction of a tunnel.
#pragma once

#include "base/log.h"
#include "base/stream.h"
#include "base/wait_group.h"

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <memory>
#include <string_view>

namespace proxy {

// The copy buffer size: at most this much is read, and written, at a time.
inline constexpr size_t kCopyBufferSize = 32 * 1024;

// Copies |src| to |dst| until |src| ends or a read or write fails, then writes one record
// through |logger|, under the group |group| unless it is empty, and counts |wg| down by one
// (after the record, on every way out):
//   DEBUG "Successfully transfered" with "n"                    -- the source ended;
//   DEBUG "Connection closed during io.Copy" with "err" and "n" -- reset by peer, broken pipe
//                                                                 or a closed pipe, wrapped or not;
//   ERROR "Error calling io.Copy" with "err" and "n"            -- any other failure, a short
//                                                                 write included.
// "n" counts the bytes |dst| accepted. Nothing is closed. Between reads no copy buffer is held:
// the task waits until |src| is readable, then borrows a buffer for one read and its write.
// The group's logger is derived only when the record is written, so an open tunnel does not
// hold one. |group| must outlive the task (a literal, say).
boost::asio::awaitable<void> transfer(std::shared_ptr<base::ByteStream> dst,
                                      std::shared_ptr<base::ByteStream> src,
                                      std::shared_ptr<base::WaitGroup> wg, base::Logger logger,
                                      std::string_view group = {});

// Whether an error ends a copy because the other side went away: connection reset by peer,
// broken pipe or the closed-pipe error, at any depth of wrapping.
bool isClosedConnError(const base::Error& err);

}  // namespace proxy
