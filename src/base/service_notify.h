// Tells the service manager (systemd or anything that speaks its notify protocol) how the
// service is doing: one datagram of "KEY=value" lines to the Unix socket named by the
// environment variable NOTIFY_SOCKET.
#pragma once

#include "base/error.h"

#include <string_view>

namespace base {

// Sends |state| ("READY=1", "STOPPING=1") as one datagram to |address|: a socket path starting
// with "/", or an abstract socket name written with a leading "@". An empty |address| means
// that no service manager listens, and nothing is sent. The send never waits: a receiver whose
// queue is full makes it fail. Errors: "notify socket /x: sendto: connection refused",
// "notify socket x: not an absolute path or an abstract name".
Error NotifyServiceManagerAt(std::string_view address, std::string_view state);

// NotifyServiceManagerAt() with the address in NOTIFY_SOCKET (unset counts as empty).
Error NotifyServiceManager(std::string_view state);

}  // namespace base
