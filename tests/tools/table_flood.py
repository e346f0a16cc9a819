#!/usr/bin/env python3
"""Another account's share of the machine's socket table, for tests and benchmarks.

table_flood.py PORT LISTENERS SECONDS

Opens LISTENERS listening sockets on addresses 127.100.0.1 onward, all on
one port that the kernel picks for the first of them (as many processes as
the descriptor limit needs), then connects to 127.0.0.1:PORT as
fast as one process can, keeping up to 2,000 connections and resetting the
oldest, until SECONDS have passed or SIGTERM comes. Prints "flooding" once
the listeners are there and the connections under way, and at the end
"connected N, answered M": M counts connections that got any byte.
"""

import collections
import ctypes
import os
import resource
import signal
import socket
import struct
import sys
import time

RESET = struct.pack("ii", 1, 0)


def die_with_parent():
    # PR_SET_PDEATHSIG: the listeners go when the flood does, however it ends.
    ctypes.CDLL(None).prctl(1, signal.SIGKILL)


def address(i):
    return "127.%d.%d.%d" % (100 + i // 62500, (i // 250) % 250, 1 + i % 250)


def listener(i, port):
    s = socket.socket()
    s.bind((address(i), port))
    s.listen(1)
    return s


def listen_on(first, count, port, ready):
    held = [listener(i, port) for i in range(first, first + count)]
    os.write(ready, b"x")
    while True:
        signal.pause()


def main():
    port, listeners, seconds = int(sys.argv[1]), int(sys.argv[2]), float(sys.argv[3])
    stopped = []
    signal.signal(signal.SIGTERM, lambda *_: stopped.append(True))
    _, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    per_process = max(hard - 100, 100)
    # Another flood may hold these addresses meanwhile (the plain and the
    # sanitized suites run side by side, a benchmark beside them), so the
    # port is not fixed: the kernel picks one that is free at the first
    # address, which another flood's first listener then cannot get, and
    # the rest of the addresses are taken on it.
    first_listener = listener(0, 0)
    port_of_listeners = first_listener.getsockname()[1]
    for first in range(1, listeners, per_process):
        ready, done = os.pipe()
        if os.fork() == 0:
            signal.signal(signal.SIGTERM, signal.SIG_DFL)
            die_with_parent()
            os.close(ready)
            listen_on(first, min(per_process, listeners - first), port_of_listeners, done)
        os.close(done)
        if os.read(ready, 1) != b"x":
            sys.exit("a listener process failed")
        os.close(ready)

    held = collections.deque()
    made = answered = 0
    end = time.monotonic() + seconds
    print("flooding", flush=True)
    while time.monotonic() < end and not stopped:
        s = socket.socket()
        s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, RESET)
        s.setblocking(False)
        try:
            s.connect(("127.0.0.1", port))
        except (BlockingIOError, InterruptedError):
            pass
        except OSError:
            s.close()
            continue
        made += 1
        held.append(s)
        if len(held) > 2000:
            old = held.popleft()
            try:
                if old.recv(1, socket.MSG_DONTWAIT):
                    answered += 1
            except OSError:
                pass
            old.close()
    for s in held:
        try:
            if s.recv(1, socket.MSG_DONTWAIT):
                answered += 1
        except OSError:
            pass
    print("connected %d, answered %d" % (made, answered), flush=True)


if __name__ == "__main__":
    main()
