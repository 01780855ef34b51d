"""Pieces shared by the test servers: an HTTPS server that serves each
connection on its own thread, a request recorder writing JSON lines, and the
command-line options every server takes.

Not a program of its own; see gateway_server.py and release_mirror.py.
"""

import argparse
import base64
import json
import os
import socket
import ssl
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer


def add_common_options(parser: argparse.ArgumentParser) -> None:
    parser.add_argument("--cert", required=True, help="server certificate (PEM)")
    parser.add_argument("--key", required=True, help="its private key (PEM)")
    parser.add_argument("--bind", default="127.0.0.1", help="address to listen on")
    parser.add_argument("--port", type=int, default=443, help="port; 0 picks a free one")
    parser.add_argument("--port-file", help="written with the port once listening")
    parser.add_argument("--record", help="append one JSON line per request here")
    parser.add_argument("--verbose", action="store_true", help="log requests on stderr")


class Recorder:
    """Appends one JSON object per request to a file, written and flushed
    before the request is answered, so a client that has its answer can read
    the record."""

    def __init__(self, path):
        self.path = path
        self.lock = threading.Lock()

    def record(self, handler, body: bytes, **extra) -> None:
        if not self.path:
            return
        entry = {
            "time": time.time(),
            "client": handler.client_address[0],
            "method": handler.command,
            "path": handler.path,
            "version": handler.request_version,
            "headers": [[name, value] for name, value in handler.headers.items()],
            "body": body.decode("utf-8", "replace"),
            "body_base64": base64.b64encode(body).decode("ascii"),
            "body_length": len(body),
        }
        entry.update(extra)
        line = json.dumps(entry, ensure_ascii=False) + "\n"
        with self.lock, open(self.path, "a", encoding="utf-8") as out:
            out.write(line)
            out.flush()


class TLSServer(ThreadingHTTPServer):
    """HTTPS on a threading HTTP server. The TLS handshake runs on the
    connection's own thread, so a client that never completes it (or rejects
    the certificate) holds up nobody else."""

    daemon_threads = True
    allow_reuse_address = True

    def __init__(self, options, handler_class):
        self.options = options
        self.recorder = Recorder(options.record)
        self.context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        self.context.load_cert_chain(options.cert, options.key)
        family = socket.AF_INET6 if ":" in options.bind else socket.AF_INET
        self.address_family = family
        super().__init__((options.bind, options.port), handler_class)

    def finish_request(self, request, client_address):
        request.settimeout(60)
        try:
            tls = self.context.wrap_socket(request, server_side=True)
        except (ssl.SSLError, OSError) as error:
            if self.options.verbose:
                print(f"TLS handshake with {client_address[0]} failed: {error}", file=sys.stderr)
            return
        tls.settimeout(None)
        try:
            self.RequestHandlerClass(tls, client_address, self)
        finally:
            try:
                tls.close()
            except OSError:
                pass

    def handle_error(self, request, client_address):
        error = sys.exc_info()[1]
        if isinstance(error, (ConnectionError, ssl.SSLError, TimeoutError)):
            return  # the client went away, e.g. after its own time limit
        super().handle_error(request, client_address)


class Handler(BaseHTTPRequestHandler):
    """HTTP/1.1 handler with helpers to read the body and answer."""

    protocol_version = "HTTP/1.1"
    server_version = "TestServer/1"
    sys_version = ""

    def log_message(self, format, *args):  # noqa: A002 (the base class's name)
        if self.server.options.verbose:
            super().log_message(format, *args)

    def read_body(self) -> bytes:
        length = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(length) if length > 0 else b""

    def answer(
        self,
        status,
        body=b"",
        content_type="text/plain; charset=utf-8",
        headers=None,
        declared_length=None,
        send_body=True,
    ):
        if isinstance(body, str):
            body = body.encode("utf-8")
        self.send_response(status)
        if content_type:
            self.send_header("Content-Type", content_type)
        for name, value in (headers or {}).items():
            self.send_header(name, value)
        length = len(body) if declared_length is None else declared_length
        self.send_header("Content-Length", str(length))
        if length != len(body):
            self.close_connection = True
        self.end_headers()
        if send_body:
            self.wfile.write(body)
        self.wfile.flush()


def serve(server: TLSServer) -> None:
    """Announces the port (stdout and --port-file) and serves until killed."""
    port = server.server_address[1]
    if server.options.port_file:
        temporary = server.options.port_file + ".tmp"
        with open(temporary, "w", encoding="ascii") as out:
            out.write(f"{port}\n")
        os.replace(temporary, server.options.port_file)
    print(f"listening on {server.options.bind} port {port}", flush=True)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass
