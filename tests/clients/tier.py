"""The frame of the client tier: the world a case runs in (relay, proxies, origins, a clean
environment for client programs), the case record, and the runner that bounds each case,
checks what every case shares, and reports."""

import dataclasses
import os
import re
import shutil
import tempfile
import threading
import time
import traceback
from typing import Callable

import origins
import repos
import rig


class CaseFailure(Exception):
    """A case's finding: what the client saw, in words."""


def check(cond, what):
    if not cond:
        raise CaseFailure(what)


@dataclasses.dataclass
class Case:
    name: str
    run: Callable  # run(world, case) -> None; raises CaseFailure
    timeout: float = 10  # seconds; the case's clients are stopped by then
    auth: bool = False  # uses the proxy that has -auth set
    via_proxy: bool = True  # its clients must have gone through the proxy (checked)
    args: tuple = ()  # what the run function needs from its row


AUTH_USER, AUTH_PASSWORD = "tier-user", "tier-pw:with-colon"


class World:
    """Everything the cases of one relay share. Built once per run; close() ends it all."""

    def __init__(self, build, relay_kind):
        self.relay_kind = relay_kind  # "dev" or "interop"
        self.build = os.path.abspath(build)
        self.work = tempfile.mkdtemp(prefix="relay-clients-")
        self._closers = []
        try:
            self._setup(relay_kind)
        except BaseException:
            self.close()
            raise

    def _setup(self, relay_kind):
        self.home = os.path.join(self.work, "home")
        os.makedirs(self.home)
        self.ca, key = rig.make_cert(self.work, "origin", ["localhost", "127.0.0.1", "::1"])
        tls = origins.tls_context(self.ca, key)

        self.files_root = os.path.join(self.work, "files")
        self.git_root = os.path.join(self.work, "git")
        self.apt = repos.build_apt_repository(self, os.path.join(self.files_root, "apt"))
        self.git = repos.build_git_repository(self, self.git_root)
        site = origins.Site(files_root=self.files_root, git_root=self.git_root, home=self.home)

        def http(host, with_tls):
            o = origins.HttpOrigin(host, tls if with_tls else None, site)
            self._closers.append(o.close)
            return o

        # Two origins, each plain and TLS, and one on IPv6.
        self.a, self.a_tls = http("127.0.0.1", False), http("127.0.0.1", True)
        self.b, self.b_tls = http("127.0.0.1", False), http("127.0.0.1", True)
        self.http_origins = [self.a, self.a_tls, self.b, self.b_tls]
        self.v6_error = ""
        try:
            self.v6, self.v6_tls = http("::1", False), http("::1", True)
            self.http_origins += [self.v6, self.v6_tls]
        except OSError as e:  # the IPv6 cases say so
            self.v6 = self.v6_tls = None
            self.v6_error = f"no IPv6 loopback here: {e}"

        self.close_size, self.close_seed = (1 << 20) + 1, 10
        self.close_origin = origins.CloseDelimitedOrigin(
            "127.0.0.1", self.close_size, self.close_seed
        )
        self.close_origin_tls = origins.CloseDelimitedOrigin(
            "127.0.0.1", self.close_size, self.close_seed, tls
        )
        self.line_echo = origins.LineEcho("127.0.0.1")
        for o in (self.close_origin, self.close_origin_tls, self.line_echo):
            self._closers.append(o.close)
        self.ws, self.wss = None, None
        if origins.websockets is not None:
            self.ws = origins.WebSocketEcho("127.0.0.1")
            self._closers.append(self.ws.close)
            self.wss = origins.WebSocketEcho("127.0.0.1", tls)
            self._closers.append(self.wss.close)

        relay_class = {"dev": rig.DevRelay, "interop": rig.InteropRelay}[relay_kind]
        self.relay = relay_class(self.build, self.work)
        self._closers.append(self.relay.close)
        self.proxy = rig.Proxy(self.build, self.work, self.relay)
        self._closers.append(self.proxy.close)
        self.auth_proxy = rig.Proxy(
            self.build, self.work, self.relay, auth=f"{AUTH_USER}:{AUTH_PASSWORD}", tag="auth-proxy"
        )
        self._closers.append(self.auth_proxy.close)

    def new_proxy(self, tag):
        """A proxy of the case's own (it stops it)."""
        return rig.Proxy(self.build, self.work, self.relay, tag=tag)

    def client_env(self, **extra):
        """The environment of a client program: no proxy settings inherited, a home of its own,
        the C locale."""
        env = {
            "PATH": "/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin",
            "HOME": self.home,
            "LANG": "C.UTF-8",
            "LC_ALL": "C.UTF-8",
            "TMPDIR": self.work,
        }
        env.update(extra)
        return env

    def proxy_for(self, case):
        return self.auth_proxy if case.auth else self.proxy

    def temp_dir(self, name):
        return tempfile.mkdtemp(prefix=name.replace("/", "-") + "-", dir=self.work)

    def close(self):
        for closer in reversed(self._closers):
            try:
                closer()
            except Exception:  # noqa: BLE001 -- the rest must still be stopped
                traceback.print_exc()
        self._closers = []
        shutil.rmtree(self.work, ignore_errors=True)


@dataclasses.dataclass
class Result:
    case: Case
    seconds: float
    finding: str  # what the case and the runner's checks found; empty: passed
    error: str  # the finding with what the proxy did; empty: passed
    known: str = ""  # the listed reason, when the case fails just as listed
    listed: object = None  # the case's entry in the list of today's failures, if any


def _run_one(world, case):
    proxy = world.proxy_for(case)
    world.mark = mark = proxy.log_size()
    world.case_proxy = None
    for o in world.http_origins:
        o.take_complaints()
    outcome = {}

    def body():
        try:
            case.run(world, case)
        except (CaseFailure, rig.ProxyEnded) as e:
            outcome["error"] = str(e)
        except Exception:  # noqa: BLE001 -- a broken case is a failure, not the end of the run
            outcome["error"] = "the case raised:\n" + traceback.format_exc()

    start = time.monotonic()
    worker = threading.Thread(target=body, daemon=True)
    worker.start()
    worker.join(case.timeout + 20)
    seconds = time.monotonic() - start
    if worker.is_alive():
        error = f"the case itself did not end within {case.timeout + 20:.0f}s"
    else:
        error = outcome.get("error", "")
    complaints = [c for o in world.http_origins for c in o.take_complaints()]
    if complaints:
        error = (
            (error + "\n" if error else "")
            + "origins refused requests:\n"
            + "\n".join("    " + c for c in complaints[:20])
        )
    if not error and case.via_proxy and "handling request" not in proxy.log_text(mark):
        error = "the client never went through the proxy (no request in its log)"
    own = world.case_proxy  # a proxy the case started for itself, if any
    for p in (proxy, own):
        if p is not None and not p.running():
            error = (error + "\n" if error else "") + (
                f"the proxy (pid {p.proc.pid}) ended during the case, "
                f"with status {p.proc.returncode}"
            )
    finding = error
    if error:
        error += "\n" + (own.diagnose(0) if own is not None else proxy.diagnose(mark))
    if own is not None:
        own.close()
        world.case_proxy = None
    return Result(case, seconds, finding, error)


def _listed(known_failures, relay_name, case):
    """The entry of |case| in the list of today's failures, or None."""
    return known_failures.get(f"{relay_name}:{case.name}") or known_failures.get(case.name)


def run_cases(world, cases, known_failures, relay_name, out, details=False):
    """Runs |cases| one after another and prints a line per case as it ends, with the whole
    finding of a failure (of a listed one too when |details|). Returns the results."""
    results = []
    for case in cases:
        r = _run_one(world, case)
        r.listed = _listed(known_failures, relay_name, case)
        if r.listed is not None and r.error and re.fullmatch(r.listed.pattern, r.finding):
            r.known = r.listed.reason
        results.append(r)
        if r.listed is not None and not r.error:
            state = "XPASS"
        elif r.known:
            state = "known"
        else:
            state = "FAIL" if r.error else "pass"
        out(f"{state:<5} {r.seconds:6.1f}s  {relay_name}:{case.name}")
        if r.error and (details or not r.known):
            if r.listed is not None and not r.known:
                out(f"      listed as failing, but not as its entry says ({r.listed.pattern})")
            out("\n".join("      " + line for line in r.error.splitlines()))
        elif r.error:
            first = r.error.splitlines()[0] if r.error else ""
            out(f"      (fails today: {r.known}) {first[:300]}")
        elif r.listed is not None:
            out(f"      passes now: take it off the list of failures ({r.listed.reason})")
    return results


def report(results, relay_name, total_seconds, out):
    out("")
    out(f"== client tier against the {relay_name} relay: {total_seconds:.0f}s")
    out(f"{'case':<44} {'seconds':>8}  result")
    for r in results:
        if r.known:
            res = f"fails today: {r.known}"
        elif r.listed is not None and not r.error:
            res = "PASSES (remove from the list)"
        elif r.listed is not None:
            res = "FAIL (listed, but it fails otherwise than listed)"
        else:
            res = "FAIL" if r.error else "pass"
        out(f"{r.case.name:<44} {r.seconds:8.1f}  {res}")
    bad = [r for r in results if not r.known and (r.error or r.listed is not None)]
    passed = sum(1 for r in results if not r.error)
    known = sum(1 for r in results if r.error and r.known)
    out("")
    out(f"{relay_name}: {passed} passed, {len(bad)} failed, {known} failing today as listed")
    return not bad
