"""Headless Chromium pointed at the proxy, driven through its DevTools protocol: start it with a
fresh profile, load pages, watch every network request to its end, read bodies back, answer
proxy authentication challenges, and stop it (with every process it started) by pid."""

import asyncio
import base64
import json
import os
import shutil
import tempfile
import time
import urllib.request

import rig

try:
    import websockets
except ImportError:
    websockets = None


def chromium_binary():
    for name in ("/usr/bin/chromium", "/usr/bin/chromium-browser"):
        if os.access(name, os.X_OK):
            return name
    return None


class Browser:
    """One headless Chromium with its own profile, using |proxy_url| for every request (loopback
    included: Chromium would otherwise go to 127.0.0.1 directly)."""

    def __init__(self, work, proxy_url, start_timeout=30):
        binary = chromium_binary()
        if binary is None:
            raise RuntimeError("chromium is not installed (scripts/install-deps.sh test installs it)")
        if websockets is None:
            raise RuntimeError("python3-websockets is not installed")
        self.profile = tempfile.mkdtemp(prefix="chromium-", dir=work)
        self.closed_log = None
        self.log_path = os.path.join(self.profile, "chromium.log")
        argv = [
            binary,
            "--headless",
            "--user-data-dir=" + self.profile,
            "--remote-debugging-port=0",
            "--proxy-server=" + proxy_url,
            # Loopback through the proxy too; the browser's own services (time, updates,
            # accounts) bypass it and find no name, so the proxy sees only the test's traffic.
            "--proxy-bypass-list=<-loopback>;*.google.com;*.googleapis.com;*.gstatic.com",
            "--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE 127.0.0.1",
            "--disable-background-networking",
            "--disable-component-update",
            "--disable-sync",
            "--no-first-run",
            "--no-default-browser-check",
            "--disable-gpu",
            "--disable-quic",
            "--disable-extensions",
            "--disable-dev-shm-usage",
            "--ignore-certificate-errors",
            "--disable-features=HttpsUpgrades,HttpsFirstBalancedModeAutoEnable,MediaRouter,"
            "NetworkTimeServiceQuerying,OptimizationHints,Translate",
            "--disable-domain-reliability",
            "--no-pings",
            "--disable-breakpad",
            "--disable-client-side-phishing-detection",
            "--disable-default-apps",
            "about:blank",
        ]
        if os.geteuid() == 0:
            argv.insert(1, "--no-sandbox")  # Chromium refuses to run as root with its sandbox
        self.proc = rig.spawn(argv, self.log_path)
        active = os.path.join(self.profile, "DevToolsActivePort")
        end = time.monotonic() + start_timeout
        self.port = None
        while time.monotonic() < end and self.proc.poll() is None:
            try:
                with open(active) as f:
                    lines = f.read().split()
                if len(lines) >= 2:
                    self.port = int(lines[0])
                    break
            except (OSError, ValueError):
                pass
            time.sleep(0.05)
        if self.port is None:
            self.close()
            raise RuntimeError("chromium did not open its DevTools port:\n" + self.log_tail())

    def log_tail(self, limit=3000):
        """The end of Chromium's own output (kept when the browser is closed)."""
        if self.closed_log is not None:
            return self.closed_log[-limit:]
        try:
            return rig.read(self.log_path)[-limit:]
        except OSError:
            return ""

    def page_ws_url(self):
        opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))
        with opener.open(f"http://127.0.0.1:{self.port}/json/list", timeout=10) as r:
            targets = json.load(r)
        for t in targets:
            if t.get("type") == "page":
                return t["webSocketDebuggerUrl"]
        raise RuntimeError("chromium has no page target: " + json.dumps(targets))

    def close(self):
        rig.stop(self.proc, grace=5)
        self.closed_log = self.log_tail(1 << 20)
        shutil.rmtree(self.profile, ignore_errors=True)


class Session:
    """A DevTools session on one page target: commands with bounded waits, and event handlers."""

    def __init__(self, ws):
        self.ws, self.next_id, self.pending, self.handlers = ws, 0, {}, {}
        self.reader = asyncio.get_running_loop().create_task(self._read())

    @classmethod
    async def open(cls, url):
        ws = await websockets.connect(url, max_size=None, ping_interval=None, open_timeout=10)
        return cls(ws)

    async def _read(self):
        try:
            async for raw in self.ws:
                msg = json.loads(raw)
                if "id" in msg:
                    fut = self.pending.pop(msg["id"], None)
                    if fut is not None and not fut.done():
                        if "error" in msg:
                            fut.set_exception(RuntimeError(f"DevTools error: {msg['error']}"))
                        else:
                            fut.set_result(msg.get("result", {}))
                else:
                    for handler in self.handlers.get(msg.get("method"), []):
                        handler(msg.get("params", {}))
        except websockets.ConnectionClosed:
            pass
        for fut in self.pending.values():
            if not fut.done():
                fut.set_exception(RuntimeError("DevTools connection closed"))

    def on(self, method, handler):
        self.handlers.setdefault(method, []).append(handler)

    async def send(self, method, params=None, timeout=20):
        self.next_id += 1
        fut = asyncio.get_running_loop().create_future()
        self.pending[self.next_id] = fut
        await self.ws.send(
            json.dumps({"id": self.next_id, "method": method, "params": params or {}})
        )
        return await asyncio.wait_for(fut, timeout)

    def command(self, method, params=None):
        """Sends a command from an event handler without waiting for its answer."""
        asyncio.get_running_loop().create_task(self._quiet(method, params))

    async def _quiet(self, method, params):
        try:
            await self.send(method, params)
        except (RuntimeError, asyncio.TimeoutError, websockets.ConnectionClosed):
            pass

    async def evaluate(self, expression, timeout=20):
        """Runs |expression| in the page (a promise is awaited); its value, or an exception with
        the page's error."""
        r = await self.send(
            "Runtime.evaluate",
            {"expression": expression, "awaitPromise": True, "returnByValue": True},
            timeout,
        )
        if "exceptionDetails" in r:
            raise RuntimeError("page script failed: " + json.dumps(r["exceptionDetails"])[:1500])
        return r["result"].get("value")

    async def close(self):
        self.reader.cancel()
        await self.ws.close()


class Requests:
    """Every network request of a page, from its start to its end (finished or failed)."""

    def __init__(self, session):
        self.s, self.by_id, self.order = session, {}, []
        session.on("Network.requestWillBeSent", self._sent)
        session.on("Network.responseReceived", self._response)
        session.on("Network.loadingFinished", lambda p: self._end(p, "finished"))
        session.on(
            "Network.loadingFailed", lambda p: self._end(p, "failed: " + p.get("errorText", ""))
        )

    async def enable(self):
        await self.s.send(
            "Network.enable", {"maxResourceBufferSize": 10 << 20, "maxTotalBufferSize": 200 << 20}
        )
        await self.s.send("Network.setCacheDisabled", {"cacheDisabled": True})

    def _sent(self, p):
        rid = p["requestId"]
        if rid not in self.by_id:
            self.order.append(rid)
        self.by_id[rid] = {
            "url": p["request"]["url"],
            "state": "pending",
            "status": None,
            "reused": None,
        }

    def _response(self, p):
        r = self.by_id.get(p["requestId"])
        if r is not None:
            r["status"] = p["response"].get("status")
            r["reused"] = p["response"].get("connectionReused")

    def _end(self, p, state):
        r = self.by_id.get(p["requestId"])
        if r is not None:
            r["state"] = state

    def pending(self):
        return [r["url"] for r in self.by_id.values() if r["state"] == "pending"]

    async def settle(self, timeout):
        """Waits until no request is pending; the URLs still pending at |timeout|."""
        end = time.monotonic() + timeout
        while self.pending() and time.monotonic() < end:
            await asyncio.sleep(0.05)
        return self.pending()

    def find(self, url):
        """The last request for |url|: (request id, record), or (None, None)."""
        for rid in reversed(self.order):
            if self.by_id[rid]["url"] == url:
                return rid, self.by_id[rid]
        return None, None

    async def body(self, rid):
        r = await self.s.send("Network.getResponseBody", {"requestId": rid})
        data = r.get("body", "")
        return base64.b64decode(data) if r.get("base64Encoded") else data.encode()

    def summary(self, limit=60):
        lines = [
            f"{r['state']:<10} {r['status']} reused={r['reused']} {r['url']}"
            for r in (self.by_id[rid] for rid in self.order)
        ]
        return "\n".join("    " + line for line in lines[-limit:])


async def navigate(session, url, timeout):
    """Loads |url| and waits for its load event."""
    loaded = asyncio.get_running_loop().create_future()
    session.on("Page.loadEventFired", lambda p: loaded.done() or loaded.set_result(True))
    await session.send("Page.enable")
    r = await session.send("Page.navigate", {"url": url}, timeout)
    if r.get("errorText"):
        raise RuntimeError(f"navigation to {url} failed: {r['errorText']}")
    await asyncio.wait_for(loaded, timeout)


def answer_proxy_auth(session, username, password, seen):
    """Lets every request go on and answers proxy authentication challenges with |username|
    and |password|; each challenge goes to the list |seen|. Call before Fetch.enable."""

    def paused(p):
        session.command("Fetch.continueRequest", {"requestId": p["requestId"]})

    def auth(p):
        seen.append(p.get("authChallenge", {}))
        answer = {"response": "ProvideCredentials", "username": username, "password": password}
        if p.get("authChallenge", {}).get("source") != "Proxy":
            answer = {"response": "CancelAuth"}
        session.command(
            "Fetch.continueWithAuth", {"requestId": p["requestId"], "authChallengeResponse": answer}
        )

    session.on("Fetch.requestPaused", paused)
    session.on("Fetch.authRequired", auth)
