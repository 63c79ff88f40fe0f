// The hook that lets an embedding application act on each relay socket before it connects.
#pragma once

#include "base/error.h"

#include <functional>

namespace http2 {

// Takes the descriptor of a socket the client has just created; returns an error or none.
using SocketProtector = std::function<base::Error(int fd)>;

}  // namespace http2
