"""The repositories the tools fetch from: a bare git repository behind git http-backend and a
flat apt repository of a few small packages, both built afresh for each run."""

import os

import content
import rig

GIT_IDENTITY = {
    "GIT_AUTHOR_NAME": "Tier",
    "GIT_AUTHOR_EMAIL": "tier@localhost",
    "GIT_COMMITTER_NAME": "Tier",
    "GIT_COMMITTER_EMAIL": "tier@localhost",
    "GIT_CONFIG_NOSYSTEM": "1",
    "GIT_TERMINAL_PROMPT": "0",
}
GIT_DATA_SIZE, GIT_DATA_SEED = 2 * (1 << 20) + 3, 21


def git(world, args, timeout=30, cwd=None):
    return rig.run(["git"] + args, timeout, env=world.client_env(**GIT_IDENTITY), cwd=cwd)


def must(r, what):
    if r.status != 0:
        raise rig.RigError(what + ":\n" + r.describe())
    return r.stdout.strip()


def build_git_repository(world, root):
    """A bare repository root/repo.git of two commits (small files and a 2 MiB blob), served by
    git http-backend under /git/repo.git. Returns its head commit."""
    src = os.path.join(world.work, "git-src")
    os.makedirs(src)
    must(git(world, ["init", "-q", "-b", "main", src]), "git init")
    with open(os.path.join(src, "data.bin"), "wb") as f:
        f.write(content.blob(GIT_DATA_SIZE, GIT_DATA_SEED))
    for i in range(20):
        with open(os.path.join(src, f"file{i}.txt"), "w") as f:
            f.write(f"file {i}\n" * (i + 1))
    must(git(world, ["add", "."], cwd=src), "git add")
    must(git(world, ["commit", "-q", "-m", "first"], cwd=src), "git commit")
    with open(os.path.join(src, "README"), "w") as f:
        f.write("second commit\n")
    must(git(world, ["add", "."], cwd=src), "git add")
    must(git(world, ["commit", "-q", "-m", "second"], cwd=src), "git commit")
    os.makedirs(root)
    must(
        git(world, ["clone", "-q", "--bare", src, os.path.join(root, "repo.git")]),
        "git clone --bare",
    )
    return {"head": must(git(world, ["rev-parse", "HEAD"], cwd=src), "git rev-parse")}


APT_PACKAGES = {"relay-tier-hello": 1000, "relay-tier-data": 300000, "relay-tier-tools": 5000}


def build_apt_repository(world, root):
    """A flat apt repository in |root| (served under /files/apt/): a few small packages,
    Packages, Packages.gz and Release. Returns {package: (file name, sha256)}."""
    os.makedirs(root)
    out = {}
    for name, size in APT_PACKAGES.items():
        pkg = os.path.join(world.work, "pkg-" + name)
        os.makedirs(os.path.join(pkg, "DEBIAN"))
        os.makedirs(os.path.join(pkg, "usr", "share", name))
        with open(os.path.join(pkg, "DEBIAN", "control"), "w") as f:
            f.write(
                f"Package: {name}\nVersion: 1.0\nArchitecture: all\n"
                "Maintainer: Client Tier <tier@localhost>\n"
                f"Description: test package of the client tier\n {name}\n"
            )
        with open(os.path.join(pkg, "usr", "share", name, "data"), "wb") as f:
            f.write(content.blob(size, len(name)))
        deb = f"{name}_1.0_all.deb"
        must(
            rig.run(
                [
                    "dpkg-deb",
                    "--root-owner-group",
                    "-Zgzip",
                    "--build",
                    pkg,
                    os.path.join(root, deb),
                ],
                60,
            ),
            "dpkg-deb",
        )
        out[name] = (deb, content.file_sha256(os.path.join(root, deb)))
    packages = must(
        rig.run(["apt-ftparchive", "packages", "."], 60, cwd=root), "apt-ftparchive packages"
    )
    with open(os.path.join(root, "Packages"), "w") as f:
        f.write(packages + "\n")
    must(rig.run(["gzip", "-9", "-k", "Packages"], 30, cwd=root), "gzip")
    release = must(
        rig.run(["apt-ftparchive", "release", "."], 60, cwd=root), "apt-ftparchive release"
    )
    with open(os.path.join(root, "Release"), "w") as f:
        f.write(release + "\n")
    return out
