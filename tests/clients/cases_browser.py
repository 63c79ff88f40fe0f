"""Headless Chromium through the proxy: pages with many subresources from two origins, each
body checked; WebSocket echoes over ws:// and wss://; a plain http page whose requests reuse
their keep-alive connections; and proxy authentication answered through DevTools."""

import asyncio
import json
import urllib.parse

import content
import devtools
from tier import AUTH_PASSWORD, AUTH_USER, Case, CaseFailure, check


def browse(world, case, scenario, scheme="http"):
    """Runs |scenario(world, case, session, requests)| in a fresh Chromium, bounded by the case's
    time; a failure carries what the browser saw of every request. |scheme| is how Chromium
    speaks to the proxy: "http" or "socks5"."""
    state = {}

    async def main():
        proxy_url = world.proxy_for(case).url.replace("http://", scheme + "://", 1)
        browser = devtools.Browser(world.work, proxy_url)
        state["browser"] = browser
        try:
            session = await devtools.Session.open(browser.page_ws_url())
            reqs = state["requests"] = devtools.Requests(session)
            try:
                await scenario(world, case, session, reqs)
            finally:
                await session.close()
        finally:
            browser.close()

    def seen():
        reqs = state.get("requests")
        text = "\n  requests as Chromium saw them:\n" + (reqs.summary() if reqs else "    (none)")
        if "browser" in state:
            text += "\n  chromium log (end): " + state["browser"].log_tail(1500)
        return text

    try:
        asyncio.run(asyncio.wait_for(main(), case.timeout))
    except asyncio.TimeoutError:
        raise CaseFailure(f"Chromium did not finish within {case.timeout}s" + seen()) from None
    except CaseFailure as e:
        raise CaseFailure(str(e) + seen()) from None
    except RuntimeError as e:
        raise CaseFailure(str(e) + seen()) from None


def page_url(origin, page, n, others):
    return f"{origin.url}/page/{page}?n={n}&others=" + urllib.parse.quote(
        ",".join(o.url for o in others)
    )


async def check_bodies(reqs, wanted):
    """Every (url, path) in |wanted| was loaded whole, with status 200 and its own bytes."""
    for url, path in wanted:
        rid, rec = reqs.find(url)
        check(rec is not None, f"{url} was never requested")
        check(
            rec["state"] == "finished" and rec["status"] == 200,
            f"{url}: {rec['state']}, status {rec['status']}",
        )
        body = await reqs.body(rid)
        check(body == content.resource_body(path), f"{url}: {len(body)} bytes that are not its own")


async def load_page(world, case, session, reqs, road, page, n, two_origins):
    own = world.a_tls if road == "tls" else world.a
    others = [world.b_tls if road == "tls" else world.b] if two_origins else []
    url = page_url(own, page, n, others)
    await devtools.navigate(session, url, case.timeout)
    pending = await reqs.settle(15)
    check(not pending, f"requests that never ended: {pending}")
    _, main = reqs.find(url)
    check(main is not None and main["status"] == 200, f"the page itself: {main}")
    origins = [own] + others
    wanted = [(origins[i].url + path, path) for i, path in content.page_resources(page, n, others)]
    await check_bodies(reqs, wanted)
    scripts = sum(1 for _, path in wanted if path.endswith(".js"))
    ran = await session.evaluate("(window.__loaded || []).length")
    check(ran == scripts, f"{ran} of the page's {scripts} scripts ran")


async def enable(session, reqs, case, seen):
    await reqs.enable()
    if case.auth:
        devtools.answer_proxy_auth(session, AUTH_USER, AUTH_PASSWORD, seen)
        await session.send(
            "Fetch.enable", {"handleAuthRequests": True, "patterns": [{"urlPattern": "*"}]}
        )


def pages_case(world, case, scheme="http"):
    async def scenario(world, case, session, reqs):
        seen = []
        await enable(session, reqs, case, seen)
        for road, page, n, two in case.args:
            await load_page(world, case, session, reqs, road, page, n, two)
        if case.auth:
            check(
                any(c.get("source") == "Proxy" for c in seen),
                f"no proxy challenge reached Chromium: {seen}",
            )

    browse(world, case, scenario, scheme)


def socks5_pages_case(world, case):
    """The same page with Chromium speaking SOCKS5 to the proxy: names go to the proxy, which
    opens each tunnel through the relay."""
    proxy = world.proxy_for(case)
    since = proxy.log_size()
    pages_case(world, case, "socks5")
    check("SOCKS5" in proxy.log_text(since), "the proxy logged no SOCKS5 request")


def keepalive_case(world, case):
    """A plain http page, then fetches one after another from it: each request after the first
    finds an idle connection to the proxy and is sent on it."""

    async def scenario(world, case, session, reqs):
        await reqs.enable()
        await load_page(world, case, session, reqs, "fwd", "ka", 6, False)
        paths = [content.resource_name("ka-seq", i) for i in range(10)]
        lengths = await session.evaluate(
            "(async (paths) => { const out = []; for (const p of paths) {"
            " const r = await fetch(p); out.push((await r.text()).length); } return out; })("
            + json.dumps(paths)
            + ")",
            timeout=case.timeout,
        )
        check(
            lengths == [len(content.resource_body(p)) for p in paths], f"fetched lengths {lengths}"
        )
        await check_bodies(reqs, [(world.a.url + p, p) for p in paths])
        reused = [r for r in reqs.by_id.values() if r["reused"]]
        check(reused, "no request reused a keep-alive connection to the proxy")

    browse(world, case, scenario)


WS_SCRIPT = """(async (urls) => {
  const bytes = new Uint8Array(70001).map((_, i) => (i * 31 + 7) & 0xff);
  const sent = ['hello', 'x'.repeat(100000), bytes, 'last'];
  const same = (a, b) => {
    if (typeof b === 'string') return a === b;
    const u = new Uint8Array(a);
    return u.length === b.length && u.every((v, i) => v === b[i]);
  };
  const out = {};
  for (const url of urls) {
    out[url] = await new Promise((resolve) => {
      const ws = new WebSocket(url);
      ws.binaryType = 'arraybuffer';
      const got = [];
      const timer = setTimeout(() => resolve('no full echo within 15 s: ' + got.length), 15000);
      ws.onopen = () => sent.forEach((m) => ws.send(m));
      ws.onmessage = (e) => {
        got.push(e.data);
        if (got.length === sent.length) {
          clearTimeout(timer);
          ws.close();
          resolve(got.every((g, i) => same(g, sent[i])) ? 'ok' : 'echo differs');
        }
      };
      ws.onerror = () => { clearTimeout(timer); resolve('error'); };
    });
  }
  return out;
})(%s)"""


def websocket_case(world, case):
    async def scenario(world, case, session, reqs):
        check(world.ws is not None, "python3-websockets is not installed")
        await reqs.enable()
        await devtools.navigate(session, world.a.url + "/page/ws?n=0", case.timeout)
        urls = [world.wss.url, world.ws.url]
        got = await session.evaluate(WS_SCRIPT % json.dumps(urls), timeout=case.timeout)
        check(got == {u: "ok" for u in urls}, f"WebSocket echoes: {got}")

    browse(world, case, scenario)


def cases():
    return [
        Case("chromium/https-page", pages_case, timeout=60, args=(("tls", "p36", 36, True),)),
        Case(
            "chromium/socks5/https-page",
            socks5_pages_case,
            timeout=60,
            args=(("tls", "socks-tls", 12, True),),
        ),
        Case("chromium/websocket", websocket_case, timeout=60),
        Case("chromium/http-keepalive", keepalive_case, timeout=60),
        Case(
            "chromium/auth/https-page",
            pages_case,
            timeout=60,
            auth=True,
            args=(("tls", "auth-tls", 12, True),),
        ),
        Case(
            "chromium/auth/http-page",
            pages_case,
            timeout=60,
            auth=True,
            args=(("fwd", "auth-fwd", 6, False),),
        ),
    ]
