"""Cases that fail on today's proxy, each with what goes wrong. A key is a case name (both
relays) or "relay:case" (that relay only). A listed case that passes fails the run, so that the
list is emptied as fixes land."""

KNOWN_FAILURES = {
    "interop:shell/session": (
        "the independent relay (nghttpx 1.52 in front of tinyproxy) takes the client's "
        "END_STREAM but does not pass the end on to the destination, which waits for it; the "
        "half-closed tunnel ends after the proxy's idle bound"
    ),
}
