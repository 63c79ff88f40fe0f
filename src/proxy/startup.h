// Start-up helpers of the process entry: the secret files, the certificate file and the relay
// connection.
#pragma once

#include "base/error.h"
#include "base/log.h"
#include "http2/client.h"
#include "proxy/options.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <memory>
#include <string>
#include <utility>

namespace proxy {

// Reads the whole file at |path|. Errors name the operation and the path:
// "open /x: no such file or directory", "read /dir: is a directory".
std::pair<std::string, base::Error> readWholeFile(const std::string& path);

// The longest first line readFirstLine() accepts, in bytes.
inline constexpr size_t kMaxFirstLine = 65536;

// Reads the first line of the file at |path|: the bytes before the first newline (or all of
// them when there is none), less one trailing CR; the rest of the file is ignored. Errors
// name the path but never the content: "open /x: permission denied", "read /dir: is a
// directory", "/x: first line is empty", "/x: first line is longer than 65536 bytes".
std::pair<std::string, base::Error> readFirstLine(const std::string& path);

// Sets `token` from `tokenFile` and `auth` from `authFile`, each where the file option is not
// empty. On failure nothing more is read and the error is the whole fatal message, naming the
// option: "Error reading tokenFile: open /x: no such file or directory".
base::Error readSecretFiles(Options& o);

// Writes the ERROR record "Couldn't connect to the relay" with "err" set to the last start-up
// attempt's error (refused, the certificate check's reason, a pin mismatch, a name not found, a
// time-out), when |err| (ConnectToProxy's) carries one; it goes right before the fatal record.
void logRelayFailureCause(const base::Error& err, const base::Logger& logger);

// Builds the relay ClientConfig from the process options, |certData| and |logger|, makes the
// client and connects it. On error no client is returned and the error is ConnectToProxy's.
boost::asio::awaitable<std::pair<std::shared_ptr<http2::Client>, base::Error>> connectToRelay(
    boost::asio::any_io_executor ex, std::string certData, base::Logger logger);

}  // namespace proxy
