"""The processes of a client run: child processes with bounded waits, a certificate, the two
relays (the development relay, or socat -> nghttpx -> tinyproxy), and the proxy itself with what
a failing case shows of it (its last log records and its sockets).

Every process here is started by this module and stopped by its own pid; nothing is looked up
by name.
"""

import fcntl
import os
import random
import re
import signal
import socket
import subprocess
import time

NGHTTPX = "/usr/sbin/nghttpx"
SOCAT = "/usr/bin/socat"
TINYPROXY = "/usr/bin/tinyproxy"


class RigError(Exception):
    """A piece of the rig did not come up; the run cannot go on."""


class ProxyEnded(Exception):
    """What a case asked of the proxy needs it running, and it has ended."""


_PORT_LOCKS = "/tmp/relay-proxy-test-ports"
_held_ports = []  # lock files of the ports this run took; the kernel drops the locks at exit


def free_port(host="127.0.0.1"):
    """A TCP port that nothing listens on at the moment of the call.

    Taken below the range of outgoing connections (32768 and up), and locked in the directory
    the project's other test processes share, so that no test running beside this one is handed
    the same port before its owner binds it.
    """
    family = socket.AF_INET6 if ":" in host else socket.AF_INET
    os.makedirs(_PORT_LOCKS, mode=0o1777, exist_ok=True)
    for _ in range(400):
        port = random.randint(20000, 32000)
        lock = open(os.path.join(_PORT_LOCKS, str(port)), "a")
        try:
            fcntl.flock(lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except OSError:
            lock.close()
            continue
        with socket.socket(family, socket.SOCK_STREAM) as s:
            try:
                s.bind((host, port))
            except OSError:
                lock.close()
                continue
        _held_ports.append(lock)
        return port
    raise RigError("no free port")


def wait_listening(port, proc, timeout, host="127.0.0.1"):
    """True once something accepts on host:port; False at once when |proc| has ended."""
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        if proc is not None and proc.poll() is not None:
            return False
        try:
            with socket.create_connection((host, port), timeout=1):
                return True
        except OSError:
            time.sleep(0.05)
    return False


def _stat(pid):
    """(parent pid, start time) of process |pid| from /proc, or None when it is gone."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            stat = f.read()
    except OSError:
        return None
    # "pid (comm) state ppid ..."; comm may hold spaces, so split after the last ")".
    fields = stat[stat.rfind(")") + 2 :].split()
    return int(fields[1]), fields[19]


def descendants(pid):
    """Every live descendant of |pid| as (pid, start time) pairs, children first."""
    table = {}
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            st = _stat(int(entry))
            if st is not None:
                table[int(entry)] = st
    out, todo = [], [pid]
    while todo:
        parent = todo.pop()
        kids = [p for p, (ppid, _) in table.items() if ppid == parent]
        out.extend((k, table[k][1]) for k in kids)
        todo.extend(kids)
    return out


def kill_all(procs):
    """SIGKILL to each (pid, start time) of |procs| that is still that same process."""
    for pid, started in procs:
        st = _stat(pid)
        if st is not None and st[1] == started:
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass


def stop(proc, grace=3.0):
    """Ends |proc| (SIGTERM, then SIGKILL after |grace| seconds) and every descendant it left,
    each by its own pid."""
    if proc is None:
        return
    kids = descendants(proc.pid) if proc.poll() is None else []
    if proc.poll() is None:
        proc.send_signal(signal.SIGTERM)
        try:
            proc.wait(grace)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait(10)
    kill_all(kids)


class Ran:
    """What one client program did: exit status (None when it was stopped at its bound),
    output as text, and how long it took."""

    def __init__(self, argv, status, stdout, stderr, seconds):
        self.argv, self.status, self.stdout, self.stderr = argv, status, stdout, stderr
        self.seconds = seconds

    def describe(self, limit=1500):
        """The client's side of a failure: command, exit status, the ends of its output."""
        status = "did not end within its bound (stopped)" if self.status is None else "exit"
        if self.status is not None:
            status += f" {self.status}"
        return (
            f"client: {' '.join(self.argv)}\n  {status} after {self.seconds:.1f}s\n"
            f"  stdout (last {limit}): {self.stdout[-limit:]!r}\n"
            f"  stderr (last {limit}): {self.stderr[-limit:]!r}"
        )


def start_client(argv, env=None, cwd=None, stdin=subprocess.PIPE):
    """Starts a client program with pipes for its output and errors, and for its input unless
    |stdin| says otherwise, in a session of its own so that stop() ends it with everything it
    started."""
    return subprocess.Popen(
        argv,
        stdin=stdin,
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        env=env,
        cwd=cwd,
        start_new_session=True,
    )


def end_client(proc):
    """Stops a client of start_client() (if it still runs) and closes its pipes."""
    stop(proc, grace=1)
    for pipe in (proc.stdin, proc.stdout, proc.stderr):
        if pipe is not None:
            pipe.close()


def run(argv, timeout, env=None, cwd=None):
    """Runs a client program to its end or to |timeout| seconds, whichever comes first; a client
    still running then is stopped with everything it started."""
    start = time.monotonic()
    proc = start_client(argv, env, cwd, stdin=subprocess.DEVNULL)
    try:
        out, err = proc.communicate(timeout=timeout)
        status = proc.returncode
    except subprocess.TimeoutExpired:
        kill_all(descendants(proc.pid))
        proc.kill()
        out, err = proc.communicate(timeout=10)
        status = None
    return Ran(
        argv,
        status,
        out.decode("utf-8", "replace"),
        err.decode("utf-8", "replace"),
        time.monotonic() - start,
    )


def make_cert(directory, name, hosts):
    """A self-signed certificate (also its own CA) for |hosts| (names and IP addresses), written
    to directory/name.pem and directory/name.key; returns the two paths."""
    pem, key = os.path.join(directory, name + ".pem"), os.path.join(directory, name + ".key")
    ip = re.compile(r"[0-9.]+|[0-9a-f:]*:[0-9a-f:]*")
    san = ",".join(("IP:" if ip.fullmatch(h) else "DNS:") + h for h in hosts)
    argv = (
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 30".split()
    )
    argv += ["-subj", "/CN=" + hosts[0], "-addext", "subjectAltName=" + san]
    argv += ["-addext", "basicConstraints=critical,CA:TRUE", "-keyout", key, "-out", pem]
    r = run(argv, 30)
    if r.status != 0:
        raise RigError("openssl could not make a certificate:\n" + r.describe())
    return pem, key


def spawn(argv, log_path):
    """Starts |argv| in a session of its own, its output going to |log_path|."""
    with open(log_path, "wb", buffering=0) as log:
        return subprocess.Popen(
            argv,
            stdin=subprocess.DEVNULL,
            stdout=log,
            stderr=subprocess.STDOUT,
            start_new_session=True,
        )


def read(path, since=0):
    """The text of file |path| from byte |since| on."""
    with open(path, "rb") as f:
        f.seek(since)
        return f.read().decode("utf-8", "replace")


class DevRelay:
    """build/dev-relay on a free port with its own certificate and token."""

    def __init__(self, build, work):
        self.cert, key = make_cert(work, "relay", ["localhost", "127.0.0.1"])
        self.token = os.urandom(16).hex()
        log = os.path.join(work, "relay.log")
        argv = [os.path.join(build, "dev-relay"), "--cert", self.cert, "--key", key]
        argv += ["--host", "127.0.0.1", "--port", "0", "--token", self.token]
        self.proc = spawn(argv, log)
        end = time.monotonic() + 15
        self.port = None
        while time.monotonic() < end and self.proc.poll() is None and self.port is None:
            m = re.search(r"listening on \S*:(\d+)", read(log))
            self.port = int(m.group(1)) if m else None
            time.sleep(0.05)
        if self.port is None:
            self.close()
            raise RigError("dev-relay did not listen:\n" + read(log))

    def close(self):
        stop(self.proc)


class InteropRelay:
    """A relay not written here: socat terminates TLS in front of nghttpx (HTTP/2 proxy mode,
    cleartext with prior knowledge), which opens each CONNECT stream through tinyproxy.

        relay-proxy ==TLS==> socat --h2c--> nghttpx --CONNECT--> tinyproxy --> destination
    """

    def __init__(self, build, work):
        del build
        for tool in (NGHTTPX, SOCAT, TINYPROXY):
            if not os.access(tool, os.X_OK):
                raise RigError(tool + " is not installed (scripts/install-deps.sh test installs it)")
        self.cert, key = make_cert(work, "relay", ["localhost", "127.0.0.1"])
        self.token = "interop-token"
        self.procs = []
        try:
            self._start(work, key)
        except BaseException:
            self.close()
            raise

    def _listening(self, argv, port, log):
        proc = spawn(argv, log)
        self.procs.append(proc)
        if not wait_listening(port, proc, 10):
            raise RigError(f"{argv[0]} did not listen:\n" + read(log))

    def _start(self, work, key):
        tiny_port = free_port()
        conf = os.path.join(work, "tinyproxy.conf")
        # No ConnectPort line: CONNECT to every port. Destinations here are on loopback only.
        with open(conf, "w") as f:
            f.write(
                f"Port {tiny_port}\nListen 127.0.0.1\nTimeout 120\nMaxClients 1000\n"
                "Allow 127.0.0.1\nLogLevel Info\n"
            )
        self._listening([TINYPROXY, "-d", "-c", conf], tiny_port, conf + ".log")

        ng_port = free_port()
        ng_conf = os.path.join(work, "nghttpx.conf")
        open(ng_conf, "w").close()
        ng = [NGHTTPX, "--conf=" + ng_conf, "--http2-proxy", "--workers=1", "--single-process"]
        ng += [f"--frontend=127.0.0.1,{ng_port};no-tls", f"--backend=127.0.0.1,{tiny_port}"]
        # Every destination is 127.0.0.1; by default nghttpx holds CONNECTs beyond 8 per host
        # until an earlier one ends.
        ng += ["--backend-connections-per-host=1024", "--accesslog-file=/dev/null"]
        self._listening(ng, ng_port, ng_conf + ".log")

        # No Nagle on either side of socat: with it, the relay's small WINDOW_UPDATE frames wait
        # for a delayed ACK and an upload crawls at a few hundred KiB/s.
        self.port = free_port()
        listen = f"OPENSSL-LISTEN:{self.port},bind=127.0.0.1,cert={self.cert},key={key},"
        listen += "verify=0,reuseaddr,fork,nodelay"
        socat = [SOCAT, listen, f"TCP:127.0.0.1:{ng_port},nodelay"]
        self._listening(socat, self.port, os.path.join(work, "socat.log"))

    def close(self):
        for p in reversed(self.procs):
            stop(p)
        self.procs = []


class Proxy:
    """build/relay-proxy against |relay| (its certificate pinned), with -verbose and its log in a
    file, on free ports. |auth| is the -auth value, or None."""

    def __init__(self, build, work, relay, auth=None, tag="proxy"):
        self.auth = auth
        self.log_path = os.path.join(work, tag + ".log")
        for _attempt in range(3):  # a free port can be taken between the pick and the bind
            self.port, self.status_port = free_port(), free_port()
            argv = [os.path.join(build, "relay-proxy"), "-listenPort", str(self.port)]
            argv += ["-listenStatusPort", str(self.status_port), "-ombrixRelay", "127.0.0.1"]
            argv += ["-ombrixRelayPort", str(relay.port), "-token", relay.token]
            argv += ["-certDataFile", relay.cert, "-verbose"] + (["-auth", auth] if auth else [])
            self.proc = spawn(argv, self.log_path)
            if wait_listening(self.port, self.proc, 15) and wait_listening(
                self.status_port, self.proc, 15
            ):
                return
            stop(self.proc)
        raise RigError("relay-proxy did not start:\n" + self.log_text()[-4000:])

    @property
    def url(self):
        return f"http://127.0.0.1:{self.port}"

    def log_size(self):
        return os.path.getsize(self.log_path)

    def log_text(self, since=0):
        return read(self.log_path, since)

    def running(self):
        return self.proc.poll() is None

    def fds(self):
        """Open descriptors of the proxy process, which must be running: a process that has
        ended holds none (or has no table left to count), and a count of it would pass any
        bound."""
        if not self.running():
            raise ProxyEnded(
                f"the proxy (pid {self.proc.pid}) has ended with status {self.proc.returncode}; "
                "its descriptors cannot be counted"
            )
        return len(os.listdir(f"/proc/{self.proc.pid}/fd"))

    def settled_fds(self, quiet=0.3, timeout=5):
        """Open descriptors once their count has not changed for |quiet| seconds (bounded)."""
        end = time.monotonic() + timeout
        n, since = self.fds(), time.monotonic()
        while time.monotonic() < end and time.monotonic() - since < quiet:
            time.sleep(0.05)
            m = self.fds()
            if m != n:
                n, since = m, time.monotonic()
        return n

    def wait_fds_at_most(self, limit, timeout):
        end = time.monotonic() + timeout
        n = self.fds()
        while n > limit and time.monotonic() < end:
            time.sleep(0.05)
            n = self.fds()
        return n

    def sockets(self):
        """The proxy's TCP sockets as `ss -tanp` shows them."""
        r = run(["ss", "-tanp"], 10)
        mine = f"pid={self.proc.pid},"
        lines = [line for line in r.stdout.splitlines() if mine in line]
        return "\n".join(lines) if lines else "(none)"

    def diagnose(self, since, records=40):
        """What the proxy did during a case: whether it still runs, its last log records since
        offset |since|, and its sockets now."""
        if self.running():
            alive = f"running, {self.fds()} descriptors"
        else:
            alive = f"ENDED with status {self.proc.returncode}"
        lines = self.log_text(since).splitlines()
        shown = lines[-records:]
        head = f"proxy (pid {self.proc.pid}, {alive}): "
        head += f"last {len(shown)} of {len(lines)} log records of this case:\n"
        return (
            head
            + "\n".join("    " + line[:600] for line in shown)
            + "\n  proxy sockets (ss -tanp):\n"
            + "\n".join("    " + line for line in self.sockets().splitlines())
        )

    def stop(self):
        """Stops the process; its log stays readable until the run's directory is removed."""
        stop(self.proc)

    close = stop
