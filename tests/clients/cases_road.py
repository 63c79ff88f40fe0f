"""The forwarding road's ends and pacing, as command-line clients meet them: nc ending its side
right after its request, and curl streaming an upload from a pipe that is slow to fill."""

import hashlib
import json
import subprocess
import threading
import time

import origins
import rig
from tier import Case, check


# --- a client that ends its side after its request ------------------------------------------
def nc_half_close(world, case):
    """`printf 'GET ... HTTP/1.0' | nc -N`: nc ends its sending side once its input is done (as
    `nc -q 2` does too), must still get the whole response, and then ends when the proxy closes
    the connection (-N waits for that; -q would wait its seconds whatever the proxy does)."""
    o = world.a
    request = f"GET http://{o.authorities[0]}/hello HTTP/1.0\\r\\n\\r\\n"
    port = world.proxy_for(case).port
    script = f"printf '{request}' | nc -N 127.0.0.1 {port}"
    r = rig.run(["sh", "-c", script], case.timeout, env=world.client_env())
    check(r.status is not None, "the proxy never ended the connection:\n" + r.describe())
    check(
        r.stdout.startswith("HTTP/1.1 200 ") and r.stdout.endswith("\r\n\r\nhello\n"),
        "no whole response:\n" + r.describe(),
    )


# --- an upload that comes slowly ------------------------------------------------------------
class StreamingSink(origins._ThreadedListener):
    """Takes one chunked upload per connection and notes its decoded bytes as they come; once
    the body is whole, answers 200 with its length and sha256 (as HttpOrigin's /upload does) and
    closes."""

    def __init__(self, host):
        self.cond = threading.Condition()
        self.body = b""
        super().__init__(host)

    def got(self, least, deadline):
        """The body so far, once it holds at least |least| bytes or |deadline| passed."""
        with self.cond:
            while len(self.body) < least and time.monotonic() < deadline:
                self.cond.wait(max(deadline - time.monotonic(), 0.01))
            return self.body

    def serve(self, conn):
        data = b""
        while b"\r\n\r\n" not in data:
            got = conn.recv(65536)
            if not got:
                return
            data += got
        head, data = data.split(b"\r\n\r\n", 1)
        if b"transfer-encoding: chunked" not in head.lower():
            conn.sendall(b"HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n")
            return

        def need(n):
            nonlocal data
            while len(data) < n:
                got = conn.recv(65536)
                if not got:
                    raise EOFError
                data += got

        try:
            while True:
                while b"\r\n" not in data:
                    need(len(data) + 1)
                line, data = data.split(b"\r\n", 1)
                size = int(line.split(b";")[0], 16)
                if size == 0:
                    while not data.startswith(b"\r\n") and b"\r\n\r\n" not in data:
                        need(len(data) + 1)  # trailer fields
                    break
                while size:
                    need(1)
                    take = data[:size]
                    data, size = data[len(take) :], size - len(take)
                    with self.cond:
                        self.body += take
                        self.cond.notify_all()
                need(2)
                data = data[2:]
        except EOFError:
            return
        answer = json.dumps(
            {"length": len(self.body), "sha256": hashlib.sha256(self.body).hexdigest()}
        ).encode()
        conn.sendall(
            b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nConnection: close\r\n"
            + f"Content-Length: {len(answer)}\r\n\r\n".encode()
            + answer
        )


def slow_upload(world, case):
    """`curl -T -` reading a pipe: the origin gets the first bytes while the writer still holds
    the rest, then the whole body."""
    (road,) = case.args
    sink = StreamingSink("127.0.0.1")
    first, rest = b"first bytes of a slow upload\n" * 4, b"and the rest, later\n" * 200
    argv = ["curl", "-sS", "--noproxy", "", "-x", world.proxy_for(case).url, "-T", "-"]
    argv += ["-H", "Expect:", "--max-time", str(int(case.timeout) - 3)]
    argv += (["-p"] if road == "tun" else []) + [f"http://{sink.authority}/slow"]
    p = rig.start_client(argv, world.client_env())
    end = time.monotonic() + case.timeout - 2
    try:
        p.stdin.write(first)
        p.stdin.flush()
        seen = sink.got(len(first), min(end, time.monotonic() + 5))
        check(
            seen == first,
            f"while the rest was held back the origin got {len(seen)} of the first "
            f"{len(first)} bytes: {seen[:80]!r}",
        )
        try:
            out, err = p.communicate(rest, timeout=max(end - time.monotonic(), 1))
        except subprocess.TimeoutExpired:
            out, err = b"", b"(curl did not end)"
        body = first + rest
        want = {"length": len(body), "sha256": hashlib.sha256(body).hexdigest()}
        check(
            out and json.loads(out) == want,
            f"the origin did not get the body whole: curl printed {out[:300]!r}, "
            f"stderr {err[:2000]!r}",
        )
    finally:
        rig.end_client(p)
        sink.close()


def cases():
    out = [Case("nc/half-close/fwd", nc_half_close, timeout=10)]
    for road in ("fwd", "tun"):
        out.append(Case(f"curl/slow-upload/{road}", slow_upload, timeout=15, args=(road,)))
    return out
