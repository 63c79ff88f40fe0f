#!/usr/bin/env python3
"""Memory that an open tunnel costs relay-proxy when its CONNECT head is large.

A fresh relay-proxy in front of the development relay (fresh certificate, pinned) and an echo
origin of this script's own, all on loopback. Tunnels are opened one after another, each with a
CONNECT head of FIELDS distinct short header fields ("0a1b: v", 9 bytes a line: 110,000 of them
come to 990,000 bytes, within the proxy's 1 MiB bound), each proven by one byte echoed through
it, and then held open. The proxy's VmRSS is read once WARM tunnels are open (the first ones
bring up the relay connection and the allocator's pools) and again once TUNNELS more are;
per tunnel = the difference / TUNNELS.

    bench/head_memory.py [--build build] [--proxy PATH] [--tunnels 10] [--warm 2]
                         [--fields 110000]

Prints one "name value unit" line per figure. --proxy measures another relay-proxy binary (an
older build, say) against the same relay.
"""

import argparse
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

BASE36 = "0123456789abcdefghijklmnopqrstuvwxyz"


def field_name(i):
    """A 4-character name of its own for field |i|, starting with a digit (so never a name the
    proxy treats specially)."""
    out = BASE36[i % 36]
    i //= 36
    out = BASE36[i % 36] + out
    i //= 36
    out = BASE36[i % 36] + out
    i //= 36
    return BASE36[i % 10] + out


def connect_head(dest, fields):
    lines = [f"CONNECT {dest} HTTP/1.1\r\nHost: {dest}\r\n"]
    lines += [f"{field_name(i)}: v\r\n" for i in range(fields)]
    return ("".join(lines) + "\r\n").encode()


class EchoOrigin:
    """Echoes every byte of every connection until its peer closes."""

    def __init__(self):
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(256)
        self.port = self.sock.getsockname()[1]
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            threading.Thread(target=self._echo, args=(conn,), daemon=True).start()

    @staticmethod
    def _echo(conn):
        with conn:
            while True:
                try:
                    got = conn.recv(65536)
                except OSError:
                    return
                if not got:
                    return
                conn.sendall(got)


def read_exactly(s, n):
    out = b""
    while len(out) < n:
        got = s.recv(n - len(out))
        if not got:
            break
        out += got
    return out


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise RuntimeError("no VmRSS")


def settled_rss(pid, bound=10.0):
    """VmRSS once two reads half a second apart agree (at most |bound| seconds)."""
    end = time.monotonic() + bound
    last = rss_kib(pid)
    while time.monotonic() < end:
        time.sleep(0.5)
        now = rss_kib(pid)
        if now == last:
            return now
        last = now
    return last


def wait_line(path, needle, proc, bound=15.0):
    end = time.monotonic() + bound
    while time.monotonic() < end and proc.poll() is None:
        with open(path, errors="replace") as f:
            for line in f:
                if needle in line:
                    return line
        time.sleep(0.05)
    raise RuntimeError(f"no {needle!r} in {path}")


def wait_listening(port, proc, bound=15.0):
    end = time.monotonic() + bound
    while time.monotonic() < end and proc.poll() is None:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return
        except OSError:
            time.sleep(0.05)
    raise RuntimeError(f"nothing listens on {port}")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawTextHelpFormatter)
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    ap.add_argument("--build", default=os.path.join(root, "build"))
    ap.add_argument("--proxy", help="relay-proxy binary (default: BUILD/relay-proxy)")
    ap.add_argument("--tunnels", type=int, default=10)
    ap.add_argument("--warm", type=int, default=2)
    ap.add_argument("--fields", type=int, default=110000)
    args = ap.parse_args()
    proxy_bin = args.proxy or os.path.join(args.build, "relay-proxy")

    work = tempfile.mkdtemp(prefix="head-memory-")
    procs = []
    held = []
    try:
        cert, key = os.path.join(work, "relay.pem"), os.path.join(work, "relay.key")
        subprocess.run(
            "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 30"
            " -subj /CN=localhost -addext subjectAltName=DNS:localhost,IP:127.0.0.1".split()
            + ["-keyout", key, "-out", cert],
            check=True,
            capture_output=True,
        )
        token = os.urandom(16).hex()
        relay_log = os.path.join(work, "relay.log")
        with open(relay_log, "wb") as log:
            relay = subprocess.Popen(
                [os.path.join(args.build, "dev-relay"), "--cert", cert, "--key", key,
                 "--host", "127.0.0.1", "--port", "0", "--token", token],
                stdout=log, stderr=subprocess.STDOUT, start_new_session=True,
            )
        procs.append(relay)
        relay_port = int(wait_line(relay_log, "listening on", relay).rsplit(":", 1)[1])

        origin = EchoOrigin()
        port = free_port()
        with open(os.path.join(work, "proxy.log"), "wb") as log:
            proxy = subprocess.Popen(
                [proxy_bin, "-listenPort", str(port), "-listenStatusPort", str(free_port()),
                 "-ombrixRelay", "127.0.0.1", "-ombrixRelayPort", str(relay_port),
                 "-certDataFile", cert, "-token", token],
                stdout=log, stderr=subprocess.STDOUT, start_new_session=True,
            )
        procs.append(proxy)
        wait_listening(port, proxy)

        head = connect_head(f"127.0.0.1:{origin.port}", args.fields)

        def open_tunnel():
            s = socket.create_connection(("127.0.0.1", port), timeout=30)
            s.sendall(head)
            answer = read_exactly(s, 38)
            if not answer.startswith(b"HTTP/1.1 200 "):
                raise RuntimeError(f"the proxy answered {answer!r}")
            s.sendall(b"x")
            if read_exactly(s, 1) != b"x":
                raise RuntimeError("no echo through the tunnel")
            held.append(s)

        for _ in range(args.warm):
            open_tunnel()
        before = settled_rss(proxy.pid)
        for _ in range(args.tunnels):
            open_tunnel()
        after = settled_rss(proxy.pid)
        per = (after - before) / args.tunnels
        print(f"head_bytes {len(head)} B")
        print(f"head_fields {args.fields} fields")
        print(f"rss_after_{args.warm}_KiB {before} KiB")
        print(f"rss_after_{args.warm + args.tunnels}_KiB {after} KiB")
        print(f"head_KiB_per_tunnel {per:.0f} KiB")
        print(f"per_tunnel_over_head {per * 1024 / len(head):.2f} x")
        return 0
    finally:
        for s in held:
            s.close()
        for p in reversed(procs):
            if p.poll() is None:
                p.send_signal(signal.SIGTERM)
                try:
                    p.wait(5)
                except subprocess.TimeoutExpired:
                    p.kill()
                    p.wait(5)
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
