"""curl through the proxy, as a user runs it. Roads: "fwd" (-x with an http:// URL: the proxy
forwards the request), "tun" (-p: a CONNECT tunnel carrying plain HTTP) and "tls" (an https://
URL: a CONNECT tunnel carrying TLS to the origin)."""

import os
import re

import content
import rig
from tier import AUTH_PASSWORD, AUTH_USER, Case, check

ROADS = ("fwd", "tun", "tls")
SIZES = (0, 1, 16383, 16384, 16385, (1 << 20) + 1, 100 << 20)


def curl(world, case, args, proxy=True):
    """curl with |args| through the case's proxy (unless |proxy| is False), bounded by the case's
    time: curl's own --max-time a little inside it, so that a hang shows as curl's own report."""
    argv = ["curl", "-sS", "--noproxy", "", "--cacert", world.ca]
    argv += ["--max-time", str(max(case.timeout - 3, 3))]
    if proxy:
        argv += ["-x", world.proxy_for(case).url]
    return rig.run(argv + list(args), case.timeout, env=world.client_env())


def origin_for(world, road, v6=False, other=False):
    if v6:
        check(world.v6 is not None, world.v6_error)
        return world.v6_tls if road == "tls" else world.v6
    if other:
        return world.b_tls if road == "tls" else world.b
    return world.a_tls if road == "tls" else world.a


def road_flags(road):
    return ["-p"] if road == "tun" else []


def out_file(world, case, i=0):
    return os.path.join(world.work, case.name.replace("/", "_") + f".{i}")


def check_blob(path, size, seed, what):
    got = os.path.getsize(path) if os.path.exists(path) else None
    check(got == size, f"{what}: {got} bytes on disk, {size} expected")
    check(content.file_sha256(path) == content.blob_sha256(size, seed), f"{what}: sha256 differs")


def remove(*paths):
    for p in paths:
        if os.path.exists(p):
            os.remove(p)


# --- downloads -------------------------------------------------------------------------------
def get_blob(world, case):
    road, size, chunked, v6 = case.args
    seed = size % 97 + 1
    url = (
        origin_for(world, road, v6).url
        + f"/blob/{size}?seed={seed}"
        + ("&chunked" if chunked else "")
    )
    download(world, case, road, url, size, seed, "download incomplete or failed")


def download(world, case, road, url, size, seed, failure):
    """curl fetches |url| to a file: status 0, a 200 and exactly the seeded blob of |size|."""
    out = out_file(world, case)
    try:
        r = curl(
            world, case, road_flags(road) + ["-o", out, "-w", "%{http_code} %{size_download}", url]
        )
        check(r.status == 0 and r.stdout == f"200 {size}", failure + ":\n" + r.describe())
        check_blob(out, size, seed, url)
    finally:
        remove(out)


def get_many(world, case):
    """Several URLs in one invocation: curl keeps its connection to the proxy (or its tunnel to
    the origin) between them."""
    road, two_origins = case.args
    a, b = origin_for(world, road), origin_for(world, road, other=two_origins)
    wanted = [(a, 16385, 1), (b, (1 << 20) + 1, 2), (a, 1, 3), (b, 0, 4)]
    args, outs = road_flags(road) + ["-w", "%{http_code} %{size_download}\\n"], []
    for i, (o, size, seed) in enumerate(wanted):
        outs.append(out_file(world, case, i))
        args += [f"{o.url}/blob/{size}?seed={seed}", "-o", outs[-1]]
    try:
        r = curl(world, case, args)
        lines = r.stdout.splitlines()
        want = [f"200 {size}" for _, size, _ in wanted]
        check(
            r.status == 0 and lines == want, f"transfers {lines}, expected {want}:\n" + r.describe()
        )
        for (o, size, seed), path in zip(wanted, outs):
            check_blob(path, size, seed, f"{o.url}/blob/{size}")
    finally:
        remove(*outs)


def get_parallel(world, case):
    (road,) = case.args
    o = origin_for(world, road)
    args, want = (
        road_flags(road) + ["--parallel", "--parallel-immediate", "--parallel-max", "100"],
        [],
    )
    for i in range(100):
        size = 16384 + i * 97
        path = out_file(world, case, i)
        want.append((path, size, 100 + i))
        args += [f"{o.url}/blob/{size}?seed={100 + i}", "-o", path]
    try:
        r = curl(world, case, args)
        check(r.status == 0, "parallel transfers failed:\n" + r.describe())
        for path, size, seed in want:
            check_blob(path, size, seed, os.path.basename(path))
    finally:
        remove(*(p for p, _, _ in want))


# --- uploads ---------------------------------------------------------------------------------
UPLOAD_SIZE, UPLOAD_SEED = 3 * (1 << 20) + 1, 5
UPLOAD_FLAGS = {
    "length": ["-H", "Expect:"],
    "chunked": ["-H", "Transfer-Encoding: chunked", "-H", "Expect:"],
    # curl waits for the origin's 100 for far longer than the case may take: the 100 must come.
    "expect": ["-H", "Expect: 100-continue", "--expect100-timeout", "600", "-v"],
}


def upload(world, case):
    road, mode = case.args
    body = os.path.join(world.work, "upload.bin")
    if not os.path.exists(body):
        with open(body, "wb") as f:
            f.write(content.blob(UPLOAD_SIZE, UPLOAD_SEED))
    url = origin_for(world, road).url + "/upload"
    r = curl(
        world, case, road_flags(road) + ["--data-binary", "@" + body] + UPLOAD_FLAGS[mode] + [url]
    )
    want = '{"length": %d, "sha256": "%s"}' % (
        UPLOAD_SIZE,
        content.blob_sha256(UPLOAD_SIZE, UPLOAD_SEED),
    )
    check(
        r.status == 0 and r.stdout == want,
        f"the origin did not get the body whole:\n" + r.describe(),
    )
    if mode == "expect":
        check(
            "< HTTP/1.1 100 Continue" in r.stderr,
            "curl never saw the origin's 100 Continue:\n" + r.describe(),
        )


# --- responses without a body, then another request on the same connection --------------------
NO_BODY = {
    "head": (["-I"], "/blob/1000", "200"),
    "204": ([], "/status/204", "204"),
    "304": (["-H", 'If-None-Match: "v1"'], "/etag", "304"),
}


def no_body(world, case):
    road, kind, then_get = case.args
    flags, path, code = NO_BODY[kind]
    o = origin_for(world, road)
    report = ["-w", "%{http_code} %{size_download}\\n"]
    args = road_flags(road) + flags + ["-o", os.devnull] + report + [o.url + path]
    want = [f"{code} 0"]
    out = out_file(world, case)
    if then_get:
        # --next starts the options afresh; curl keeps its connections across it.
        args += ["--next", "--noproxy", "", "-x", world.proxy_for(case).url, "--cacert", world.ca]
        args += road_flags(road) + ["-o", out] + report
        args += [o.url + "/blob/16385?seed=6"]
        want.append("200 16385")
    try:
        r = curl(world, case, args)
        check(
            r.status == 0 and r.stdout.splitlines() == want,
            f"transfers {r.stdout.splitlines()}, expected {want}:\n" + r.describe(),
        )
        if then_get:
            check_blob(out, 16385, 6, "the request after it")
    finally:
        remove(out)


# --- a body that ends where the origin's connection ends -------------------------------------
def close_delimited(world, case):
    (road,) = case.args
    o = world.close_origin_tls if road == "tls" else world.close_origin
    url = ("https://" if road == "tls" else "http://") + o.authority + "/old"
    download(
        world,
        case,
        road,
        url,
        world.close_size,
        world.close_seed,
        "the body's end (the origin's close) did not reach curl",
    )


# --- proxy authentication --------------------------------------------------------------------
def auth(world, case):
    road, mode = case.args
    good = f"{AUTH_USER}:{AUTH_PASSWORD}"
    flags = {
        "user": ["--proxy-user", good],
        "anyauth": ["--proxy-anyauth", "--proxy-user", good],
        "wrong": ["--proxy-user", AUTH_USER + ":wrong"],
        "missing": [],
    }[mode]
    url = origin_for(world, road).url + "/hello"
    code = "%{http_code}" if road == "fwd" else "%{http_connect}"
    r = curl(world, case, road_flags(road) + flags + ["-v", "-w", "|" + code, url])
    if mode in ("user", "anyauth"):
        check(r.status == 0 and r.stdout == "hello\n|200", "not let through:\n" + r.describe())
        return
    want = "401" if mode == "wrong" else "407"
    check(
        r.status is not None and r.stdout.endswith("|" + want),
        f"expected the proxy's {want}:\n" + r.describe(),
    )
    if mode == "missing":
        check(
            '< Proxy-Authenticate: Basic realm="relay-proxy"' in r.stderr,
            "the 407 carried no Basic challenge:\n" + r.describe(),
        )


# --- destinations the proxy refuses or cannot reach -------------------------------------------
# What curl shows of each, per road: its exit status, what "-w '%{http_code} %{http_connect}'"
# printed, and a pattern its error output must hold (None: it prints none). A forwarded request
# gets the proxy's 401 (empty body). A CONNECT is answered 200 at once, so an https client
# meets in its TLS handshake what follows: the proxy's 401, which is no TLS record ("wrong
# version number"), or the relay's answer on the stream: its end (the development relay, so
# the handshake meets the end of the connection) or its error page (the independent relay).
# The ClientHello goes to the relay ahead of its answer; when it reaches the independent relay
# before that relay found the port closed, the relay resets the stream (INTERNAL_ERROR) and the
# client gets the reset instead of the error page.
UNREACHABLE = {
    ("fwd", "refused", None): (0, "401 000", None),
    ("fwd", "closed", None): (0, "401 000", None),
    ("tls", "refused", None): (35, "000 200", r"wrong version number"),
    ("tls", "closed", "dev"): (35, "000 200", r"SSL_ERROR_SYSCALL|unexpected eof"),
    ("tls", "closed", "interop"): (
        35,
        "000 200",
        r"wrong version number|Connection reset by peer",
    ),
}


def unreachable(world, case):
    road, kind = case.args
    port = 25 if kind == "refused" else rig.free_port()
    url = ("https" if road == "tls" else "http") + f"://127.0.0.1:{port}/"
    r = curl(world, case, road_flags(road) + ["-w", "%{http_code} %{http_connect}", url])
    status, printed, error = (
        UNREACHABLE.get((road, kind, None)) or UNREACHABLE[(road, kind, world.relay_kind)]
    )
    check(
        r.status == status
        and r.stdout == printed
        and (re.search(error, r.stderr) if error else r.stderr == ""),
        f"expected exit {status}, {printed!r} printed"
        + (f" and an error matching {error!r}" if error else " and no error")
        + ":\n"
        + r.describe(),
    )
    if kind == "refused":
        log = world.proxy_for(case).log_text(world.mark)
        check(f"port={port}" in log and "Disallowed port" in log, 'no "Disallowed port" record')


# --- the status endpoint ---------------------------------------------------------------------
def status(world, case):
    (road,) = case.args
    p = world.proxy_for(case)
    url = f"http://127.0.0.1:{p.status_port}/"
    if road == "direct":
        r = curl(world, case, [url], proxy=False)
    else:
        r = curl(world, case, road_flags(road) + [url])
    check(
        r.status == 0 and r.stdout == '{"currentRelay":"127.0.0.1"}',
        "status answer:\n" + r.describe(),
    )


def cases():
    out = []
    for road in ROADS:
        for size in SIZES:
            big = size >= 100 << 20
            out.append(
                Case(
                    f"curl/get/{road}/{size}",
                    get_blob,
                    timeout=90 if big else 10,
                    args=(road, size, False, False),
                )
            )
    for road in ("fwd", "tls"):
        out.append(
            Case(f"curl/get/{road}/chunked", get_blob, args=(road, (1 << 20) + 1, True, False))
        )
    for road in ROADS:
        out.append(Case(f"curl/get/{road}/ipv6", get_blob, args=(road, 16385, False, True)))
    for road in ROADS:
        for two in (False, True):
            out.append(
                Case(
                    f"curl/many/{road}/{'two-origins' if two else 'one-origin'}",
                    get_many,
                    args=(road, two),
                )
            )
    for road in ROADS:
        out.append(Case(f"curl/parallel-100/{road}", get_parallel, timeout=40, args=(road,)))
    for road in ROADS:
        for mode in UPLOAD_FLAGS:
            out.append(Case(f"curl/upload/{road}/{mode}", upload, timeout=12, args=(road, mode)))
    for road in ROADS:
        for kind in NO_BODY:
            out.append(Case(f"curl/{kind}/{road}", no_body, args=(road, kind, False)))
            out.append(Case(f"curl/{kind}-then-get/{road}", no_body, args=(road, kind, True)))
    for road in ROADS:
        out.append(Case(f"curl/close-delimited/{road}", close_delimited, args=(road,)))
    for road in ROADS:
        for mode in ("user", "anyauth", "wrong", "missing"):
            out.append(Case(f"curl/auth/{road}/{mode}", auth, auth=True, args=(road, mode)))
    for road in ("fwd", "tls"):
        for kind in ("refused", "closed"):
            out.append(Case(f"curl/{kind}-port/{road}", unreachable, args=(road, kind)))
    for road in ("direct", "fwd", "tun"):
        out.append(Case(f"curl/status/{road}", status, via_proxy=road != "direct", args=(road,)))
    return out
