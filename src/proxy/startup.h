// Start-up helpers of the process entry: the certificate file and the relay connection.
#pragma once

#include "base/error.h"
#include "base/log.h"
#include "http2/client.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <memory>
#include <string>
#include <utility>

namespace proxy {

// Reads the whole file at |path|. Errors name the operation and the path:
// "open /x: no such file or directory", "read /dir: is a directory".
std::pair<std::string, base::Error> readWholeFile(const std::string& path);

// Builds the relay ClientConfig from the process options, |certData| and |logger|, makes the
// client and connects it. On error no client is returned and the error is ConnectToProxy's.
boost::asio::awaitable<std::pair<std::shared_ptr<http2::Client>, base::Error>> connectToRelay(
    boost::asio::any_io_executor ex, std::string certData, base::Logger logger);

}  // namespace proxy
