"""git, apt and a shell-like session through the proxy."""

import os
import select
import subprocess
import time
import urllib.parse

import content
import rig
from repos import GIT_DATA_SEED, GIT_DATA_SIZE, git, must
from tier import AUTH_PASSWORD, AUTH_USER, Case, check


def proxy_url_with_credentials(proxy):
    quoted = urllib.parse.quote(AUTH_PASSWORD, safe="")
    return f"http://{AUTH_USER}:{quoted}@127.0.0.1:{proxy.port}"


def git_clone(world, case, dest, bound):
    """Clones the repository into |dest| through the case's proxy and checks what arrived;
    returns the git options that name the proxy."""
    (road,) = case.args
    proxy = world.proxy_for(case)
    proxy_url = proxy_url_with_credentials(proxy) if case.auth else proxy.url
    origin = world.a_tls if road == "tls" else world.a
    via = ["-c", "http.proxy=" + proxy_url, "-c", "http.sslCAInfo=" + world.ca]
    r = git(world, via + ["clone", "-q", origin.url + "/git/repo.git", dest], timeout=bound)
    check(r.status == 0, "git clone failed:\n" + r.describe())
    head = git(world, ["rev-parse", "HEAD"], cwd=dest).stdout.strip()
    check(head == world.git["head"], f"cloned HEAD {head}, expected {world.git['head']}")
    data = os.path.join(dest, "data.bin")
    check(
        content.file_sha256(data) == content.blob_sha256(GIT_DATA_SIZE, GIT_DATA_SEED),
        "data.bin of the clone differs",
    )
    return via


def git_clone_case(world, case):
    git_clone(world, case, os.path.join(world.temp_dir(case.name), "clone"), case.timeout)


def git_push_case(world, case):
    dest = os.path.join(world.temp_dir(case.name), "clone")
    via = git_clone(world, case, dest, case.timeout / 2)
    with open(os.path.join(dest, "pushed.txt"), "w") as f:
        f.write(case.name + "\n" * 1000)
    must(git(world, ["add", "pushed.txt"], cwd=dest), "git add")
    must(git(world, ["commit", "-q", "-m", "pushed through the proxy"], cwd=dest), "git commit")
    mine = git(world, ["rev-parse", "HEAD"], cwd=dest).stdout.strip()
    branch = "refs/heads/" + case.name.replace("/", "-")
    r = git(world, via + ["push", "-q", "origin", "HEAD:" + branch], case.timeout / 2, dest)
    check(r.status == 0, "git push failed:\n" + r.describe())
    bare = os.path.join(world.git_root, "repo.git")
    there = git(world, ["--git-dir", bare, "rev-parse", branch]).stdout.strip()
    check(there == mine, f"the origin's {branch} is {there!r}, pushed {mine}")


# --- apt -------------------------------------------------------------------------------------
def apt_case(world, case):
    """apt-get update and apt-get download from the repository through Acquire::http::Proxy, in
    a directory of its own: the system's apt state is not touched."""
    root = world.temp_dir(case.name)
    for d in (
        "etc/apt/apt.conf.d",
        "etc/apt/preferences.d",
        "etc/apt/sources.list.d",
        "etc/apt/trusted.gpg.d",
        "var/lib/apt/lists/partial",
        "var/cache/apt/archives/partial",
        "var/lib/dpkg",
        "var/log/apt",
        "download",
    ):
        os.makedirs(os.path.join(root, d))
    open(os.path.join(root, "var/lib/dpkg/status"), "w").close()
    with open(os.path.join(root, "etc/apt/sources.list"), "w") as f:
        f.write(f"deb [trusted=yes] {world.a.url}/files/apt ./\n")
    conf = os.path.join(root, "apt.conf")
    with open(conf, "w") as f:
        f.write(
            f'Dir "{root}/";\nDir::State::status "{root}/var/lib/dpkg/status";\n'
            f'Acquire::http::Proxy "{world.proxy_for(case).url}";\n'
            'Acquire::http::Timeout "20";\nAcquire::Retries "0";\nAcquire::Languages "none";\n'
            'APT::Sandbox::User "root";\nDebug::NoLocking "true";\n'
        )
    env = world.client_env(APT_CONFIG=conf, DEBIAN_FRONTEND="noninteractive")
    bound = case.timeout / 2
    r = rig.run(["apt-get", "update"], bound, env=env)
    check(
        r.status == 0 and "E:" not in r.stdout + r.stderr and "W:" not in r.stdout + r.stderr,
        "apt-get update failed:\n" + r.describe(),
    )
    names = sorted(world.apt)
    r = rig.run(["apt-get", "download"] + names, bound, env=env, cwd=os.path.join(root, "download"))
    check(r.status == 0, "apt-get download failed:\n" + r.describe())
    for name in names:
        deb, sha = world.apt[name]
        path = os.path.join(root, "download", deb)
        check(os.path.exists(path), f"{deb} was not downloaded:\n" + r.describe())
        check(content.file_sha256(path) == sha, f"{deb} differs from the repository's")


# --- a shell-like session --------------------------------------------------------------------
def _read_until(stream, buf, needle, deadline):
    while needle not in buf[0]:
        left = deadline - time.monotonic()
        if left <= 0:
            return False
        ready, _, _ = select.select([stream], [], [], left)
        if ready:
            got = os.read(stream.fileno(), 65536)
            if not got:
                return needle in buf[0]
            buf[0] += got
    return True


def shell_session(world, case):
    """socat as the terminal of a line-oriented session through CONNECT: a few commands and their
    answers, then the user ends the input. The destination ends after that, the end reaches
    socat, and the proxy gives back every descriptor the session took."""
    proxy = world.case_proxy = world.new_proxy("shell-proxy")
    # The first session brings up the pool's relay connection, which stays; every session after
    # that must give back all it took.
    baseline = None
    for n in range(4):
        target = f"PROXY:127.0.0.1:127.0.0.1:{world.line_echo.port},proxyport={proxy.port}"
        argv = ["socat", "-t", "600", "STDIO", target]
        start = time.monotonic()
        deadline = start + case.timeout / 4
        p = rig.start_client(argv, world.client_env())
        buf = [b""]
        try:
            for cmd in (b"ls -l", b"echo hello", b"exit"):
                p.stdin.write(cmd + b"\n")
                p.stdin.flush()
                check(
                    _read_until(p.stdout, buf, b"> " + cmd + b"\n", deadline),
                    f"session {n}: no answer to {cmd!r}; the client saw {buf[0]!r}",
                )
            p.stdin.close()  # the user ends the session
            ended = _read_until(p.stdout, buf, b"bye\n", deadline)
            check(
                ended,
                f"session {n}: the destination's end never reached the client; it saw {buf[0]!r}",
            )
            try:
                status = p.wait(max(deadline - time.monotonic(), 0.1))
            except subprocess.TimeoutExpired:
                status = None
            check(
                status == 0,
                f"session {n}: socat did not end cleanly (status {status}); "
                f"stderr {p.stderr.read1(4096) if status is not None else b''!r}",
            )
        finally:
            rig.end_client(p)
        if baseline is None:
            baseline = proxy.settled_fds()
            continue
        fds = proxy.wait_fds_at_most(baseline, 10)
        check(
            fds <= baseline,
            f"session {n}: the proxy holds {fds} descriptors, {baseline} after the first session",
        )
    # The runner stops the case's proxy after it has shown what the proxy holds.


def cases():
    out = []
    for road in ("tls", "fwd"):
        out.append(Case(f"git/clone/{road}", git_clone_case, timeout=30, args=(road,)))
        out.append(
            Case(f"git/clone/{road}/auth", git_clone_case, timeout=30, auth=True, args=(road,))
        )
        out.append(Case(f"git/push/{road}", git_push_case, timeout=40, args=(road,)))
    out.append(Case("apt/update-download", apt_case, timeout=40))
    out.append(Case("shell/session", shell_session, timeout=30, via_proxy=False))
    return out
