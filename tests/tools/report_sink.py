#!/usr/bin/env python3
"""A local stand-in for the reporting server, for tests and benchmarks.

Listens on 127.0.0.1 (port 0 unless --port is given), prints the port on the
first line of standard output, and records every request -- method, path,
headers in arrival order, body -- as one JSON line in --log (and serves them
as a JSON array at GET /_log). With --cert and --key it speaks HTTPS, and
each record also tells whether the request's connection resumed an earlier
TLS session ("session_reused").

What it answers depends on the path:

  /status/<code>               that status with a short JSON body (204: none)
  /redirect/<code>?to=<url>    that status with Location: <url>
  /long-redirect/<code>/<n>?to=<url>
                               that status with a Location of n bytes: <url>
                               (http://127.0.0.1/ without ?to=), then "a" up
                               to n (an answer no request line could carry)
  /loop/<n>                    302 to /loop/<n+1>, for ever
  /chain/<n>                   302 to /chain/<n-1>; /chain/0 answers 200
  /silent                      reads the request and never answers
  /reset                       reads the request and resets the connection
  /garbage                     answers bytes that are no HTTP, then closes
  /hold?until=<file>           answers 200 once <file> exists (at most 30 s)
  /big                         200 with a 64 MiB body, more than the sockets
                               of both ends can hold; then notes in
                               <log>.big "whole" when all of it went out,
                               "cut" when the client stopped reading first
  /endless                     200 with a chunked body that goes on (30 s at most)
  /status-then-hang            200 headers and a part of the body, then notes
                               the path in <log>.answered and waits
  /_log                        the requests recorded so far (not recorded)
  anything else                404
"""

import argparse
import json
import os
import socket
import ssl
import struct
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import parse_qs, urlsplit

HANG_LIMIT = 30.0  # seconds; no request holds a thread longer than this
BIG_SIZE = 64 * 1024 * 1024


class Sink(ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True

    def __init__(self, address, log_path):
        super().__init__(address, Handler)
        self.log_path = log_path
        self.records = []
        self.lock = threading.Lock()

    def handle_error(self, request, client_address):
        # Clients that refuse the certificate or hang up are part of the
        # tests; anything else is still shown.
        error = sys.exc_info()[1]
        if not isinstance(error, (ssl.SSLError, ConnectionError, TimeoutError)):
            super().handle_error(request, client_address)

    def record(self, entry):
        with self.lock:
            self.records.append(entry)
            if self.log_path:
                with open(self.log_path, "a", encoding="utf-8") as log:
                    log.write(json.dumps(entry) + "\n")


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "report-sink"
    timeout = HANG_LIMIT + 5  # per connection, so no thread waits for ever

    def setup(self):
        # Headers and body go out in separate writes; without this the
        # client's delayed ACK holds the body back for 40 ms.
        self.request.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        super().setup()

    def log_message(self, format, *args):  # noqa: A002 - keep stderr quiet
        pass

    def do_GET(self):
        self.handle_any()

    def do_POST(self):
        self.handle_any()

    def do_PUT(self):
        self.handle_any()

    def handle_any(self):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length > 0 else b""
        split = urlsplit(self.path)
        if split.path == "/_log" and self.command == "GET":
            with self.server.lock:
                payload = json.dumps(self.server.records).encode()
            self.answer(200, payload)
            return
        entry = {
            "method": self.command,
            "path": self.path,
            "headers": [[k, v] for k, v in self.headers.items()],
            "body": body.decode("utf-8", "replace"),
        }
        if isinstance(self.connection, ssl.SSLSocket):
            entry["session_reused"] = self.connection.session_reused
        self.server.record(entry)
        query = parse_qs(split.query)
        parts = split.path.strip("/").split("/")
        try:
            self.dispatch(parts, query)
        except (BrokenPipeError, ConnectionResetError, ssl.SSLError):
            self.close_connection = True

    def dispatch(self, parts, query):
        if len(parts) == 2 and parts[0] == "status" and parts[1].isdigit():
            code = int(parts[1])
            self.answer(code, b"" if code in (204, 304) else b'{"ok":true}')
        elif len(parts) == 2 and parts[0] == "redirect" and parts[1].isdigit():
            self.answer(int(parts[1]), b"", [("Location", query.get("to", ["/"])[0])])
        elif (len(parts) == 3 and parts[0] == "long-redirect" and parts[1].isdigit()
              and parts[2].isdigit()):
            to = query.get("to", ["http://127.0.0.1/"])[0]
            location = to + "a" * max(0, int(parts[2]) - len(to))
            self.answer(int(parts[1]), b"", [("Location", location)])
        elif len(parts) == 2 and parts[0] == "loop" and parts[1].isdigit():
            self.answer(302, b"", [("Location", "/loop/%d" % (int(parts[1]) + 1))])
        elif len(parts) == 2 and parts[0] == "chain" and parts[1].isdigit():
            left = int(parts[1])
            if left == 0:
                self.answer(200, b'{"ok":true}')
            else:
                self.answer(302, b"", [("Location", "/chain/%d" % (left - 1))])
        elif parts == ["silent"]:
            self.hang()
        elif parts == ["reset"]:
            self.reset()
        elif parts == ["garbage"]:
            self.wfile.write(b"\x00\x7fnot an answer\r\n\xff\xfe\r\n\r\n")
            self.close_connection = True
        elif parts == ["hold"]:
            until = query.get("until", [""])[0]
            end = time.monotonic() + HANG_LIMIT
            while until and not os.path.exists(until) and time.monotonic() < end:
                time.sleep(0.01)
            self.answer(200, b'{"ok":true}')
        elif parts == ["big"]:
            self.send_response(200)
            self.send_header("Content-Type", "application/octet-stream")
            self.send_header("Content-Length", str(BIG_SIZE))
            self.end_headers()
            chunk = b"x" * 65536
            written = 0
            try:
                for _ in range(BIG_SIZE // len(chunk)):
                    self.wfile.write(chunk)
                    written += len(chunk)
                self.wfile.flush()
            finally:
                self.note(".big", "whole" if written == BIG_SIZE else "cut")
        elif parts == ["endless"]:
            self.send_response(200)
            self.send_header("Content-Type", "application/octet-stream")
            self.send_header("Transfer-Encoding", "chunked")
            self.end_headers()
            chunk = b"x" * 16384
            end = time.monotonic() + HANG_LIMIT
            while time.monotonic() < end:
                self.wfile.write(b"%x\r\n%s\r\n" % (len(chunk), chunk))
            self.close_connection = True
        elif parts == ["status-then-hang"]:
            self.send_response(200)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", "4096")
            self.end_headers()
            self.wfile.write(b'{"ok":')
            self.wfile.flush()
            # Beside the log, for a test that waits until the status is out.
            self.note(".answered", self.path)
            self.hang()
        else:
            self.answer(404, b"not found\n")

    def note(self, suffix, line):
        if self.server.log_path:
            with open(self.server.log_path + suffix, "a", encoding="utf-8") as notes:
                notes.write(line + "\n")

    def answer(self, code, payload, extra=()):
        self.send_response(code)
        for name, value in extra:
            self.send_header(name, value)
        if code not in (204, 304):
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(payload)))
        self.end_headers()
        if payload:
            self.wfile.write(payload)

    def reset(self):
        # A zero linger time turns the close into a reset; the socket is
        # closed here, not by the server, so no orderly end goes first.
        self.connection.setsockopt(
            socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        os.close(self.connection.detach())
        self.close_connection = True

    def hang(self):
        # Waits until the client gives up (the connection closes) or the
        # limit passes, whichever is first.
        self.wfile.flush()
        self.connection.settimeout(0.05)
        end = time.monotonic() + HANG_LIMIT
        while time.monotonic() < end:
            try:
                if self.connection.recv(1) == b"":
                    break
            except (TimeoutError, BlockingIOError, ssl.SSLWantReadError):
                continue
            except OSError:
                break
        self.close_connection = True


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--log", default="")
    parser.add_argument("--cert", default="")
    parser.add_argument("--key", default="")
    args = parser.parse_args()

    server = Sink(("127.0.0.1", args.port), args.log)
    if args.cert:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(args.cert, args.key or None)
        # The handshake runs on the connection's own thread, so a client that
        # never completes one cannot stall the accept loop.
        server.socket = context.wrap_socket(
            server.socket, server_side=True, do_handshake_on_connect=False)
    print(server.server_address[1], flush=True)
    try:
        server.serve_forever(poll_interval=0.1)
    except KeyboardInterrupt:
        pass
    finally:
        server.server_close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
