#!/usr/bin/env python3
"""A stand-in egress proxy for tests: HTTP CONNECT tunnels only, every
request recorded.

Usage:
  connect_proxy.py [--bind ADDR] [--port N] [--port-file FILE]
                   [--record FILE] [--user USER:PASSWORD]
                   [--resolve NAME=ADDRESS ...]

CONNECT HOST:PORT opens a TCP connection to HOST:PORT and answers
"200 Connection established", then relays bytes both ways until either side
closes. HOST is looked up in the --resolve table first (the proxy can reach
names that its clients cannot resolve), else by the system.
  With --user, a request without "Proxy-Authorization: Basic" of exactly
  USER:PASSWORD gets 407 with "Proxy-Authenticate: Basic".
  A target that cannot be reached: 502.
  Any other method: 405.

Each request is recorded with --record as one JSON line: method, target,
authorized (whether the credentials matched; true without --user) and the
status answered. The credentials themselves are never recorded.
"""
import argparse
import base64
import json
import os
import select
import socket
import socketserver
import sys
import threading


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--bind", default="127.0.0.1", help="address to listen on")
    parser.add_argument("--port", type=int, default=0, help="port; 0 picks a free one")
    parser.add_argument("--port-file", help="written with the port once listening")
    parser.add_argument("--record", help="append one JSON line per request here")
    parser.add_argument("--user", help="USER:PASSWORD the proxy requires")
    parser.add_argument(
        "--resolve",
        action="append",
        default=[],
        metavar="NAME=ADDRESS",
        help="connect to ADDRESS for NAME",
    )
    args = parser.parse_args()

    table = {}
    for entry in args.resolve:
        name, _, address = entry.partition("=")
        table[name.lower()] = address
    expected = None
    if args.user is not None:
        expected = "Basic " + base64.b64encode(args.user.encode()).decode()
    lock = threading.Lock()

    def record(entry):
        if not args.record:
            return
        with lock, open(args.record, "a", encoding="utf-8") as out:
            out.write(json.dumps(entry) + "\n")

    class Handler(socketserver.BaseRequestHandler):
        def handle(self):
            client = self.request
            head = b""
            while b"\r\n\r\n" not in head:
                chunk = client.recv(4096)
                if not chunk:
                    return
                head += chunk
                if len(head) > 65536:
                    return
            head, _, early = head.partition(b"\r\n\r\n")
            lines = head.decode("latin-1").split("\r\n")
            method, target = (lines[0].split(" ") + ["", ""])[:2]
            headers = {}
            for line in lines[1:]:
                name, _, value = line.partition(":")
                headers[name.strip().lower()] = value.strip()
            authorized = expected is None or headers.get("proxy-authorization") == expected

            def answer(status, text, extra=""):
                record(
                    {"method": method, "target": target, "authorized": authorized, "status": status}
                )
                client.sendall(
                    f"HTTP/1.1 {status} {text}\r\n{extra}Content-Length: 0\r\n\r\n".encode()
                )

            if method != "CONNECT":
                answer(405, "Method Not Allowed")
                return
            if not authorized:
                answer(
                    407,
                    "Proxy Authentication Required",
                    'Proxy-Authenticate: Basic realm="proxy"\r\n',
                )
                return
            host, _, port = target.rpartition(":")
            host = host.strip("[]")
            try:
                upstream = socket.create_connection(
                    (table.get(host.lower(), host), int(port)), timeout=10
                )
            except (OSError, ValueError):
                answer(502, "Bad Gateway")
                return
            upstream.settimeout(None)
            record({"method": method, "target": target, "authorized": authorized, "status": 200})
            client.sendall(b"HTTP/1.1 200 Connection established\r\n\r\n")
            if early:
                upstream.sendall(early)
            relay(client, upstream)

    class Server(socketserver.ThreadingTCPServer):
        daemon_threads = True
        allow_reuse_address = True
        address_family = socket.AF_INET6 if ":" in args.bind else socket.AF_INET

    server = Server((args.bind, args.port), Handler)
    if args.port_file:
        with open(args.port_file + ".tmp", "w", encoding="utf-8") as out:
            out.write(f"{server.server_address[1]}\n")
        os.rename(args.port_file + ".tmp", args.port_file)
    print(f"connect_proxy: listening on {args.bind}:{server.server_address[1]}", file=sys.stderr)
    server.serve_forever()


def relay(a, b):
    sockets = [a, b]
    try:
        while True:
            readable, _, _ = select.select(sockets, [], [])
            for s in readable:
                data = s.recv(65536)
                if not data:
                    return
                (b if s is a else a).sendall(data)
    except OSError:
        return
    finally:
        b.close()


if __name__ == "__main__":
    main()
