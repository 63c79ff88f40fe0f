"""Bytes the origins serve and the clients check: long deterministic blobs, and the small named
resources of the browser pages. Both sides compute them from their names alone."""

import base64
import hashlib
import random

# A block of a prime length, so that a lost or repeated run of a power-of-two size always shows.
_PERIOD = 65521
_BLOCK = random.Random(20261217).randbytes(_PERIOD)
_CHUNK = 256 * 1024
_LONG = _BLOCK * (_CHUNK // _PERIOD + 2)

_sha_cache = {}


def blob_chunks(size, seed=0):
    """The blob of |size| bytes for |seed|, in chunks of at most 256 KiB."""
    view = memoryview(_LONG)
    pos = (seed * 7919) % _PERIOD
    left = size
    while left > 0:
        n = min(left, _CHUNK)
        yield view[pos : pos + n]
        pos = (pos + n) % _PERIOD
        left -= n


def blob(size, seed=0):
    return b"".join(blob_chunks(size, seed))


def blob_sha256(size, seed=0):
    key = (size, seed)
    if key not in _sha_cache:
        h = hashlib.sha256()
        for chunk in blob_chunks(size, seed):
            h.update(chunk)
        _sha_cache[key] = h.hexdigest()
    return _sha_cache[key]


def file_sha256(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        for chunk in iter(lambda: f.read(1 << 20), b""):
            h.update(chunk)
    return h.hexdigest()


# Subresources of the browser pages: /res/<page>/<i>.<ext>. Each is valid for its kind and says
# its own name, so a body that went to the wrong request shows.
KINDS = ("js", "css", "svg")
CONTENT_TYPES = {
    "js": "text/javascript",
    "css": "text/css",
    "svg": "image/svg+xml",
    "html": "text/html; charset=utf-8",
}


def resource_name(page, i):
    return f"/res/{page}/{i}.{KINDS[i % len(KINDS)]}"


def resource_body(path):
    """The body of resource |path| (a /res/... path)."""
    ext = path.rsplit(".", 1)[-1]
    seed = int(hashlib.sha256(path.encode()).hexdigest()[:8], 16)
    filler = base64.b64encode(blob(100 + seed % 60000, seed)).decode()
    if ext == "js":
        text = f'(window.__loaded = window.__loaded || []).push("{path}");\n/* {filler} */\n'
    elif ext == "css":
        text = f"/* {path} */\n.r{seed} {{ color: #123456; }}\n/* {filler} */\n"
    else:
        text = (
            f'<svg xmlns="http://www.w3.org/2000/svg" width="2" height="2"><title>{path}</title>'
            f"<desc>{filler}</desc></svg>\n"
        )
    return text.encode()


def page_html(page, count, others):
    """A page with |count| subresources spread over its own origin ("") and the origin URLs in
    |others|, in turn; each is a script, a style sheet or an image by its index."""
    origins = [""] + list(others)
    tags = []
    for i in range(count):
        url = origins[i % len(origins)] + resource_name(page, i)
        kind = KINDS[i % len(KINDS)]
        if kind == "js":
            tags.append(f'<script src="{url}"></script>')
        elif kind == "css":
            tags.append(f'<link rel="stylesheet" href="{url}">')
        else:
            tags.append(f'<img src="{url}" width="2" height="2">')
    # An icon in the page itself, so that the browser fetches none of its own accord.
    return (
        "<!doctype html><html><head><meta charset=utf-8><title>"
        + page
        + "</title>\n"
        + '<link rel="icon" href="data:,">\n'
        + "\n".join(tags)
        + "\n</head><body>"
        + page
        + "</body></html>\n"
    ).encode()


def page_resources(page, count, others):
    """The subresources of page_html(page, count, others) as (origin index, path) pairs: index 0
    is the page's own origin, index k the k-th of |others|."""
    n = 1 + len(others)
    return [(i % n, resource_name(page, i)) for i in range(count)]
