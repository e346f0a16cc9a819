#!/usr/bin/env python3
"""A TCP relay on 127.0.0.1 that counts the bytes of every connection.

Listens on a free port (printed on the first line of standard output) and
forwards each connection to 127.0.0.1:<target port>. When a connection ends
it appends one line "up <client-to-server bytes> down <server-to-client
bytes>" to --log. These are TCP payload bytes: TLS records and HTTP
included, IP and TCP headers not.
"""

import argparse
import selectors
import socket
import sys
import threading

IDLE_LIMIT = 30.0  # seconds without traffic before a relayed pair is dropped


def relay(client, target_port, log_path, lock):
    counts = {"up": 0, "down": 0}
    try:
        server = socket.create_connection(("127.0.0.1", target_port), timeout=IDLE_LIMIT)
    except OSError:
        client.close()
        return
    for sock in (client, server):
        sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    peers = {client: (server, "up"), server: (client, "down")}
    open_ends = 2
    with selectors.DefaultSelector() as sel:
        for sock in peers:
            sel.register(sock, selectors.EVENT_READ)
        while open_ends:
            ready = sel.select(IDLE_LIMIT)
            if not ready:
                break
            for key, _ in ready:
                source = key.fileobj
                sink, direction = peers[source]
                try:
                    data = source.recv(65536)
                except OSError:
                    data = b""
                if not data:
                    sel.unregister(source)
                    open_ends -= 1
                    try:
                        sink.shutdown(socket.SHUT_WR)
                    except OSError:
                        pass
                    continue
                counts[direction] += len(data)
                try:
                    sink.sendall(data)
                except OSError:
                    open_ends = 0
                    break
    client.close()
    server.close()
    with lock:
        with open(log_path, "a", encoding="utf-8") as log:
            log.write(f"up {counts['up']} down {counts['down']}\n")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--target", type=int, required=True)
    parser.add_argument("--log", required=True)
    args = parser.parse_args()
    listener = socket.create_server(("127.0.0.1", 0))
    print(listener.getsockname()[1], flush=True)
    lock = threading.Lock()
    while True:
        client, _ = listener.accept()
        threading.Thread(
            target=relay, args=(client, args.target, args.log, lock), daemon=True
        ).start()


if __name__ == "__main__":
    try:
        main()
    except KeyboardInterrupt:
        sys.exit(0)
