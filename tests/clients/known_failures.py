"""Cases that fail on today's proxy, each with what goes wrong. A key is a case name (both
relays) or "relay:case" (that relay only). A listed case that passes fails the run, so that the
list is emptied as fixes land."""

_KEEP_ALIVE = (
    "keep-alive: a request after the first on a forwarded connection is passed on "
    "untouched, in absolute form, to the first request's origin"
)
_CLOSE_DELIMITED = "close-delimited body: the origin's end never reaches curl, which never exits"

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
    "curl/upload/fwd/expect": (
        "Expect: 100-continue: the proxy waits for the body before it relays "
        "the origin's 100, and curl waits for the 100"
    ),
    "curl/close-delimited/fwd": _CLOSE_DELIMITED,
    "curl/close-delimited/tun": _CLOSE_DELIMITED,
    "dev:curl/closed-port/fwd": (
        "forwarded request to a closed port: the relay's refusal never " "reaches curl, which hangs"
    ),
    "shell/session": (
        "client closes first: its end never reaches the destination, so the "
        "tunnel and its descriptors stay"
    ),
}
