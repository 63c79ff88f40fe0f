"""Cases that fail on today's proxy, each with what goes wrong. A key is a case name (both
relays) or "relay:case" (that relay only). A listed case counts as failing as known only when its
finding (what the case itself reports, before the proxy's log) matches the pattern whole; a
listed case that fails otherwise fails the run, and so does one that passes, so that the list is
emptied as fixes land."""

import dataclasses


@dataclasses.dataclass(frozen=True)
class Known:
    pattern: str  # a regular expression that the whole finding must match
    reason: str  # why the case fails today


KNOWN_FAILURES = {
    "interop:shell/session": Known(
        pattern=(
            r"session 0: the destination's end never reached the client; "
            r"it saw b'> ls -l\\n> echo hello\\n> exit\\n'"
        ),
        reason=(
            "the independent relay (nghttpx 1.52 in front of tinyproxy) takes the client's "
            "END_STREAM but does not pass the end on to the destination, which waits for it; the "
            "half-closed tunnel ends after the proxy's idle bound"
        ),
    ),
}
