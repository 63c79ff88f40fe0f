"""Cases that fail on today's proxy, each with what goes wrong. A key is a case name (both
relays) or "relay:case" (that relay only). A listed case that passes fails the run, so that the
list is emptied as fixes land."""

_KEEP_ALIVE = (
    "keep-alive: a request after the first on a forwarded connection is passed on "
    "untouched, in absolute form, to the first request's origin"
)

KNOWN_FAILURES = {
    "curl/many/fwd/one-origin": _KEEP_ALIVE,
    "curl/many/fwd/two-origins": _KEEP_ALIVE,
    "curl/head-then-get/fwd": _KEEP_ALIVE,
    "curl/204-then-get/fwd": _KEEP_ALIVE,
    "curl/304-then-get/fwd": _KEEP_ALIVE,
    "chromium/http-keepalive": _KEEP_ALIVE,
    "chromium/auth/http-page": _KEEP_ALIVE,
    "git/clone/fwd": _KEEP_ALIVE + " (git's second request)",
    "git/clone/fwd/auth": _KEEP_ALIVE + " (git's second request)",
    "git/push/fwd": _KEEP_ALIVE + " (git's second request)",
    "apt/update-download": _KEEP_ALIVE + " (apt pipelines its requests)",
    "interop:shell/session": (
        "the independent relay (nghttpx 1.52 in front of tinyproxy) takes the client's "
        "END_STREAM but does not pass the end on to the destination, which waits for it; the "
        "half-closed tunnel ends after the proxy's idle bound"
    ),
    "curl/upload/fwd/expect": (
        "Expect: 100-continue: the proxy waits for the body before it relays "
        "the origin's 100, and curl waits for the 100"
    ),
}
