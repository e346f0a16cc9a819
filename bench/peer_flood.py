#!/usr/bin/env python3
"""Floods the agent on 127.0.0.1 the way a hostile local peer could.

  peer_flood.py PORT TOKEN bodies    120 connections each sending 1 MiB:
                                     half without the token, half to
                                     POST /api/send, which ignores bodies
  peer_flood.py PORT TOKEN headers   120 connections each holding 60 KB of
                                     a header that never ends, for 2 s
  peer_flood.py PORT TOKEN state N   N token-bearing GET /api/state at once,
                                     answers awaited until stdin closes

Prints how many answers came back with which status. Loopback only.
"""
import socket
import sys
import time

CONNECTIONS = 120


def connect(port):
    s = socket.create_connection(("127.0.0.1", port))
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    return s


def status_of(s):
    s.settimeout(30)
    data = b""
    while b"\r\n" not in data:
        chunk = s.recv(4096)
        if not chunk:
            return "none"
        data += chunk
    return data.split(b" ", 2)[1].decode()


def count(statuses):
    seen = {}
    for each in statuses:
        seen[each] = seen.get(each, 0) + 1
    return " ".join(f"{k}:{v}" for k, v in sorted(seen.items()))


def bodies(port, token):
    body = b"b" * (1 << 20)
    open_ = []
    for i in range(CONNECTIONS):
        s = connect(port)
        if i % 2 == 0:
            head = b"POST /api/settings HTTP/1.1\r\nHost: 127.0.0.1\r\n"
        else:
            head = (b"POST /api/send HTTP/1.1\r\nHost: 127.0.0.1\r\nX-RAM-TORMEL-TOKEN: "
                    + token.encode() + b"\r\n")
        s.sendall(head + b"Content-Length: %d\r\n\r\n" % len(body))
        open_.append(s)
    # In turns of 64 KiB, so that every body is under way at once.
    for at in range(0, len(body), 1 << 16):
        for s in open_:
            s.sendall(body[at:at + (1 << 16)])
    print("answers", count(status_of(s) for s in open_))


def headers(port, token):
    open_ = []
    for i in range(CONNECTIONS):
        s = connect(port)
        s.sendall(b"GET /api/state HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Long: " + b"h" * 60000)
        open_.append(s)
    time.sleep(2)
    print("held", len(open_), "unfinished headers")


def state(port, token, n):
    open_ = []
    for _ in range(n):
        s = connect(port)
        s.sendall(b"GET /api/state HTTP/1.1\r\nHost: 127.0.0.1\r\nX-RAM-TORMEL-TOKEN: "
                  + token.encode() + b"\r\n\r\n")
        open_.append(s)
    print("sent", n, flush=True)
    sys.stdin.read()
    print("answers", count(status_of(s) for s in open_))


def main():
    port, token, kind = int(sys.argv[1]), sys.argv[2], sys.argv[3]
    if kind == "bodies":
        bodies(port, token)
    elif kind == "headers":
        headers(port, token)
    else:
        state(port, token, int(sys.argv[4]))


if __name__ == "__main__":
    main()
