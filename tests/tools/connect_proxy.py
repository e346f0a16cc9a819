#!/usr/bin/env python3
"""A local HTTP proxy for tests: CONNECT tunnels and plain forwarding.

Listens on 127.0.0.1 (port 0 unless --port is given), prints the port on the
first line of standard output and appends one JSON line per request to --log:
{"method": "CONNECT", "target": "host:port"} for a tunnel, or the method and
the absolute URL for a forwarded plain request. With --refuse it forwards
nothing and answers 403 to everything (still logging it).

Targets are resolved from /etc/hosts only (or taken as IP literals), so the
proxy never asks DNS and never reaches beyond what that file names.
"""

import argparse
import ipaddress
import json
import selectors
import socket
import ssl
import sys
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import urlsplit

IDLE_LIMIT = 30.0  # seconds of silence after which a tunnel is closed
HOP_HEADERS = {"proxy-connection", "proxy-authorization", "connection", "keep-alive"}


def hosts_file_address(host):
    try:
        return str(ipaddress.ip_address(host.strip("[]")))
    except ValueError:
        pass
    try:
        with open("/etc/hosts", encoding="utf-8") as hosts:
            for line in hosts:
                fields = line.split("#", 1)[0].split()
                if len(fields) >= 2 and host.lower() in (name.lower() for name in fields[1:]):
                    return fields[0]
    except OSError:
        pass
    return None


class Proxy(ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True

    def __init__(self, address, log_path, refuse):
        super().__init__(address, Handler)
        self.log_path = log_path
        self.refuse = refuse
        self.lock = threading.Lock()

    def handle_error(self, request, client_address):
        # Clients that refuse the certificate or hang up are part of the
        # tests; anything else is still shown.
        error = sys.exc_info()[1]
        if not isinstance(error, (ssl.SSLError, ConnectionError, TimeoutError)):
            super().handle_error(request, client_address)

    def record(self, entry):
        if not self.log_path:
            return
        with self.lock, open(self.log_path, "a", encoding="utf-8") as log:
            log.write(json.dumps(entry) + "\n")


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "connect-proxy"
    timeout = IDLE_LIMIT

    def log_message(self, format, *args):  # noqa: A002 - keep stderr quiet
        pass

    def refuse_or_connect(self, host, port):
        if self.server.refuse:
            self.send_error(403, "proxy refuses")
            return None
        address = hosts_file_address(host)
        if address is None:
            self.send_error(502, "host not in /etc/hosts")
            return None
        try:
            return socket.create_connection((address, port), timeout=IDLE_LIMIT)
        except OSError as error:
            self.send_error(502, str(error))
            return None

    def do_CONNECT(self):
        self.server.record({"method": "CONNECT", "target": self.path})
        host, _, port = self.path.rpartition(":")
        upstream = self.refuse_or_connect(host, int(port or 443))
        if upstream is None:
            return
        self.send_response(200, "Connection established")
        self.end_headers()
        self.wfile.flush()
        self.relay(self.connection, upstream)
        self.close_connection = True

    def forward(self):
        self.server.record({"method": self.command, "target": self.path})
        split = urlsplit(self.path)
        if split.scheme != "http" or not split.hostname:
            self.send_error(400, "absolute http URL expected")
            return
        upstream = self.refuse_or_connect(split.hostname, split.port or 80)
        if upstream is None:
            return
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length > 0 else b""
        target = split.path or "/"
        if split.query:
            target += "?" + split.query
        lines = ["%s %s HTTP/1.1" % (self.command, target)]
        for name, value in self.headers.items():
            if name.lower() not in HOP_HEADERS:
                lines.append("%s: %s" % (name, value))
        lines.append("Connection: close")
        upstream.sendall(("\r\n".join(lines) + "\r\n\r\n").encode("latin-1") + body)
        # The answer goes back as it comes, and the connection ends with it.
        with upstream:
            while True:
                data = upstream.recv(65536)
                if not data:
                    break
                self.wfile.write(data)
        self.close_connection = True

    do_GET = forward
    do_POST = forward
    do_PUT = forward
    do_HEAD = forward

    @staticmethod
    def relay(client, upstream):
        selector = selectors.DefaultSelector()
        selector.register(client, selectors.EVENT_READ, upstream)
        selector.register(upstream, selectors.EVENT_READ, client)
        try:
            while True:
                events = selector.select(IDLE_LIMIT)
                if not events:
                    return
                for key, _ in events:
                    data = key.fileobj.recv(65536)
                    if not data:
                        return
                    key.data.sendall(data)
        except OSError:
            return
        finally:
            selector.close()
            upstream.close()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--log", default="")
    parser.add_argument("--refuse", action="store_true")
    args = parser.parse_args()

    server = Proxy(("127.0.0.1", args.port), args.log, args.refuse)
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
