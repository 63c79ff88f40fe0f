#!/usr/bin/env python3
"""Writes the hand-made seed inputs of each fuzz target into fuzz/corpus/<target>/.

Run it again after changing the seeds; inputs found by fuzzing (reproducers of fixed faults)
live beside these files under their own names and are not touched.
"""
import base64
import os
import struct

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "corpus")


def put(target, name, data):
    d = os.path.join(ROOT, target)
    os.makedirs(d, exist_ok=True)
    if isinstance(data, str):
        data = data.encode("latin-1")
    with open(os.path.join(d, name), "wb") as f:
        f.write(data)


def frame(ftype, flags, stream, payload=b""):
    n = len(payload)
    return bytes([n >> 16, (n >> 8) & 255, n & 255, ftype, flags]) + struct.pack(">I", stream) + payload


DATA, HEADERS, PRIORITY, RST, SETTINGS, PUSH, PING, GOAWAY, WINDOW, CONT = range(10)
END_STREAM, ACK, END_HEADERS, PADDED = 0x1, 0x1, 0x4, 0x8
STATUS_200 = b"\x88"
STATUS_403 = b"\x48\x03403"  # literal with incremental indexing, name index 8

# The option parser: arguments separated by NUL bytes.
put("options_fuzz", "full", "\0".join(["-ombrixRelay=relay.example", "-token", "s3cret",
                                       "-auth=user:pass", "-listenPort=0x1F00",
                                       "--insecure", "-verbose=false", "-certDataFile", "c.pem"]))
put("options_fuzz", "help", "-h")
put("options_fuzz", "bad_int", "-listenPort=1_000_000x\0rest")
put("options_fuzz", "terminator", "-token=a\0--\0-auth=b")
put("options_fuzz", "octal_binary", "-listenPort\x000o17\0-ombrixRelayPort=-0b101")

# The request reader and writer.
put("http1_roundtrip_fuzz", "get_absolute",
    "GET http://example.com:8080/a/b?c=d HTTP/1.1\r\nHost: example.com\r\nAccept: */*\r\n\r\n")
put("http1_roundtrip_fuzz", "post_length",
    "POST /upload HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\nX-A: 1\r\nX-A: 2\r\n\r\nhello")
put("http1_roundtrip_fuzz", "chunked_trailer",
    "PUT /x HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\nTrailer: X-Sum\r\n\r\n"
    "5\r\nhello\r\n3;ext=1\r\nabc\r\n0\r\nX-Sum: 8\r\n\r\n")
put("http1_roundtrip_fuzz", "connect", "CONNECT example.com:443 HTTP/1.1\r\nHost: example.com:443\r\n"
    "Proxy-Authorization: Basic dTpw\r\n\r\n")
put("http1_roundtrip_fuzz", "http10_close", "GET /old HTTP/1.0\r\nUser-Agent: x\r\n\r\n")
put("http1_roundtrip_fuzz", "idna_host", "GET http://b\xc3\xbccher.example/ HTTP/1.1\r\n"
    "Connection: keep-alive\r\n\r\n")

# Destinations of tunnel streams.
for i, d in enumerate(["example.com:443", "127.0.0.1:80", "010.001.000.255:0443",
                       "[2001:db8::1]:443", "[fe80::1%eth0]:22", "http://user@host:8080/p?q#f",
                       "1example.com:80", "[::ffff:1.2.3.4]:80", "HTTPS://[v1.x]:1/"]):
    put("destination_fuzz", "d%d" % i, d)

# Admission's split and port parse.
for i, d in enumerate(["example.com:443", "[::1]:25", "host:+80", "h:-1", "h:99999999999999999999",
                       "[fe80::1%25eth0]:11211", "no-port", "a:b:c"]):
    put("admission_fuzz", "a%d" % i, d)

# SOCKS5: a greeting, credentials when asked for, a request; and messages cut or malformed.
V4_REQ = b"\x05\x01\x00\x01\x7f\x00\x00\x01\x01\xbb"
put("socks5_fuzz", "noauth_ipv4", b"\x05\x01\x00" + V4_REQ + b"GET / HTTP/1.1\r\n\r\n")
put("socks5_fuzz", "password_name", b"\x05\x02\x00\x02" + b"\x01\x04user\x02pw" +
    b"\x05\x01\x00\x03\x0bexample.com\x00\x50")
put("socks5_fuzz", "ipv6", b"\x05\x01\x00" + b"\x05\x01\x00\x04" + bytes(15) + b"\x01\x00\x16")
put("socks5_fuzz", "bind", b"\x05\x01\x00" + b"\x05\x02\x00\x01\x0a\x00\x00\x01\x00\x00")
put("socks5_fuzz", "zero_methods", b"\x05\x00")
put("socks5_fuzz", "bad_request", b"\x05\x01\x00" + b"\x05\x01\x01\x05\x03\x00\x00\x50")
put("socks5_fuzz", "name_colons", b"\x05\x01\x00" + b"\x05\x01\x00\x03\x05[::1]\x00\x50")

# Log value quoting.
for i, s in enumerate(["plain", "two words", "k=v \"q\" \\", "tab\tnl\ncr\r\x00\x7f",
                       "\xc3\xa9\xe2\x80\x8b\xf0\x9f\x98\x80", "\xff\xc0\xaf\xed\xa0\x80", ""]):
    put("quote_fuzz", "q%d" % i, s)

# PEM data: a certificate-like DER (the fuzzer finds real ones quickly from its structure),
# headers, junk around blocks.
der = bytes.fromhex("3082010a0282010100") + bytes(range(256))
pem = "-----BEGIN CERTIFICATE-----\n" + "\n".join(
    base64.b64encode(der).decode()[i:i + 64] for i in range(0, len(base64.b64encode(der)), 64)) + \
    "\n-----END CERTIFICATE-----\n"
put("pem_fuzz", "cert_like", pem)
put("pem_fuzz", "junk_then_block", "junk\n-----BEGIN X-----\nbroken\n-----BEGIN KEY-----\n"
    "Proc-Type: 4,ENCRYPTED\n\nAAEC\n-----END KEY-----\ntrailing")
put("pem_fuzz", "crlf", "-----BEGIN CERTIFICATE-----\r\nMAA=\r\n-----END CERTIFICATE-----\r\n")
put("pem_fuzz", "empty_block", "-----BEGIN A-----\n-----END A-----\n")

# Relay bytes after its SETTINGS, with streams 3 and 5 open (3 writing).
h = lambda sid, flags=END_HEADERS, block=STATUS_200: frame(HEADERS, flags, sid, block)
put("h2_session_fuzz", "answer_and_data",
    frame(SETTINGS, ACK, 0) + h(3) + frame(DATA, 0, 3, b"hello") + frame(DATA, END_STREAM, 3))
put("h2_session_fuzz", "both_answered",
    frame(SETTINGS, ACK, 0) + h(3) + h(5) + frame(DATA, 0, 5, b"x" * 100) +
    frame(WINDOW, 0, 0, struct.pack(">I", 65535)) + frame(DATA, END_STREAM, 3, b"y"))
put("h2_session_fuzz", "refused_and_reset",
    h(3, END_HEADERS | END_STREAM, STATUS_403) + frame(RST, 0, 5, struct.pack(">I", 8)))
put("h2_session_fuzz", "goaway",
    h(3) + frame(GOAWAY, 0, 0, struct.pack(">II", 3, 0) + b"bye") + frame(DATA, 0, 3, b"z"))
put("h2_session_fuzz", "continuation",
    frame(HEADERS, 0, 3, b"\x88") + frame(CONT, END_HEADERS, 3, b"\x40\x01x\x01y"))
put("h2_session_fuzz", "settings_ping",
    frame(SETTINGS, 0, 0, struct.pack(">HIHIHI", 3, 1, 4, 1 << 20, 5, 1 << 15)) +
    frame(PING, 0, 0, b"12345678") + frame(PRIORITY, 0, 5, struct.pack(">IB", 3, 16)))
put("h2_session_fuzz", "padded",
    frame(HEADERS, END_HEADERS | PADDED, 3, b"\x02\x88\x00\x00") +
    frame(DATA, PADDED, 3, b"\x03abc\x00\x00\x00"))
put("h2_session_fuzz", "empty", b"")

# Origin responses: the first byte is 2*(piece-1) + (1 if the response answers a HEAD).
put("http1_response_fuzz", "length", b"\x06HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhelloHTTP/1.1")
put("http1_response_fuzz", "chunked_trailers",
    b"\x02HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5;a=b\r\nhello\r\n0\r\nX-T: 1\r\n\r\n")
put("http1_response_fuzz", "head", b"\x01HTTP/1.1 200 OK\r\nContent-Length: 99\r\n\r\n")
put("http1_response_fuzz", "close_delimited", b"\x10HTTP/1.0 200 OK\r\n\r\nuntil the close")
put("http1_response_fuzz", "interim", b"\x00HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 204 No Content\r\n\r\n")
put("http1_response_fuzz", "close_header",
    b"\x08HTTP/1.1 304 Not Modified\r\nConnection: close\r\nContent-Length: 3\r\n\r\n")
put("http1_response_fuzz", "long_head", b"\x40HTTP/1.1 200 OK\r\nX: " + b"v" * 600 + b"\r\n\r\n")
put("http1_response_fuzz", "bad_chunk", b"\x04HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n")

# rtnetlink messages (host byte order, little-endian here): address and link events.
def nlmsg(mtype, body):
    msg = struct.pack("<IHHII", 16 + len(body), mtype, 0, 0, 0) + body
    return msg + b"\x00" * (-len(msg) % 4)


def rta(atype, value):
    a = struct.pack("<HH", 4 + len(value), atype) + value
    return a + b"\x00" * (-len(a) % 4)


RTM_NEWLINK, RTM_DELLINK, RTM_NEWADDR, RTM_DELADDR = 16, 17, 20, 21
IFA_ADDRESS, IFA_LOCAL = 1, 2
IFF_UP, IFF_RUNNING = 0x1, 0x40
del_v4 = nlmsg(RTM_DELADDR, struct.pack("<BBBBI", 2, 24, 0, 0, 3) +
               rta(IFA_ADDRESS, bytes([10, 77, 0, 2])) + rta(IFA_LOCAL, bytes([10, 77, 0, 2])))
new_v6 = nlmsg(RTM_NEWADDR, struct.pack("<BBBBI", 10, 64, 0, 0, 4) +
               rta(IFA_ADDRESS, bytes([0xfd] + [0] * 14 + [7])))
link_down = nlmsg(RTM_NEWLINK, struct.pack("<BBHiII", 0, 0, 1, 2, IFF_UP, 0))
put("netlink_events_fuzz", "del_v4", del_v4)
put("netlink_events_fuzz", "new_v6", new_v6)
put("netlink_events_fuzz", "link_down", link_down)
put("netlink_events_fuzz", "several", new_v6 + nlmsg(17, struct.pack("<BBHiII", 0, 0, 1, 2,
                                                                     IFF_UP | IFF_RUNNING, 0)) + del_v4)
