// SIGHUP's reload: the secret and certificate files are read again, by the rules of start-up,
// and what they now hold is used for what is opened from then on.
#pragma once

#include "base/log.h"
#include "http2/client.h"
#include "proxy/handle_req.h"
#include "proxy/options.h"

#include <string>

namespace proxy {

// Reads again each of `tokenFile`, `authFile` and `certDataFile` that |o| names. A file that
// reads well replaces its value: the token of new tunnel streams (|relay|), the proxy
// credential of new requests (|frontend|), the certificate pinned by new relay dials
// (|certInForce| holds the certificate file's content in force, as start-up read it). A file
// that cannot be read, whose first line is empty, or (the certificate) that changed to empty
// or to something that holds no certificate leaves the old value in force and writes the ERROR
// record "Error reloading file" with "option" and "err", never the content. Then one INFO record
// "Reloaded" names the options whose files were taken ("files", separated by spaces). Values given
// directly
// (-token, -auth) never change. The service manager hears "RELOADING=1" (with
// MONOTONIC_USEC) before and "READY=1" after.
void reloadFiles(const Options& o, http2::Client* relay, Frontend& frontend,
                 std::string& certInForce, const base::Logger& logger);

}  // namespace proxy
