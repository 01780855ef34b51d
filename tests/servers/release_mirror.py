#!/usr/bin/env python3
"""A release download site for tests: serves a directory over HTTPS.

Usage:
  release_mirror.py --cert FILE --key FILE --root DIR [--bind ADDR]
                    [--port N] [--port-file FILE] [--record FILE] [--verbose]
                    [--mode-file FILE]

GET or HEAD of /A/B/C answers 200 with the bytes of the regular file
DIR/A/B/C (application/octet-stream), read at request time, so a test may
change the files between requests. Anything else, including a path that
leaves DIR, answers 404. The query string is ignored. Requests are recorded
with --record as JSON lines (see tls_server.py; "response" holds the status).
The port (default 443) is printed and written to --port-file once the server
accepts connections. It runs until killed.

With --mode-file, the file's first line, read at each request, sets how an
archive (a path ending in ".tar.gz") is sent; no file or an empty line is
the normal way:
  throttle RATE   the body at RATE bytes a second, in tenths of a second
  stall N         the header block and the first N bytes of the body, then
                  nothing, with the connection held open, until the client
                  goes (or an hour has passed)
  silent          nothing at all, not even the header block, once the
                  request has been read
"""

import argparse
import os
import sys
import time
import urllib.parse

sys.dont_write_bytecode = True  # keep the source tree free of caches

from tls_server import Handler, TLSServer, add_common_options, serve  # noqa: E402


class MirrorHandler(Handler):
    def do_GET(self):
        self.serve_file(send_body=True)

    def do_HEAD(self):
        self.serve_file(send_body=False)

    def do_POST(self):
        body = self.read_body()
        self.server.recorder.record(self, body, response=404)
        self.answer(404, "not found\n")

    def serve_file(self, send_body):
        root = os.path.realpath(self.server.options.root)
        relative = urllib.parse.unquote(self.path.split("?", 1)[0]).lstrip("/")
        path = os.path.realpath(os.path.join(root, relative))
        content = None
        if path.startswith(root + os.sep) and os.path.isfile(path):
            try:
                with open(path, "rb") as source:
                    content = source.read()
            except OSError:
                content = None
        status = 200 if content is not None else 404
        self.server.recorder.record(self, b"", response=status)
        mode = self.mode() if path.endswith(".tar.gz") else []
        if content is None:
            self.answer(404, "not found\n", send_body=send_body)
        elif not mode or not send_body:
            self.answer(200, content, "application/octet-stream", send_body=send_body)
        elif mode[0] == "silent":
            self.hold()
        else:
            self.send_response(200)
            self.send_header("Content-Type", "application/octet-stream")
            self.send_header("Content-Length", str(len(content)))
            self.end_headers()
            self.wfile.flush()
            if mode[0] == "throttle":
                step = max(1, int(mode[1]) // 10)
                for start in range(0, len(content), step):
                    self.wfile.write(content[start : start + step])
                    self.wfile.flush()
                    time.sleep(0.1)
            elif mode[0] == "stall":
                self.wfile.write(content[: int(mode[1])])
                self.wfile.flush()
                self.hold()

    def mode(self):
        name = self.server.options.mode_file
        if not name:
            return []
        try:
            with open(name, encoding="ascii") as source:
                return source.readline().split()
        except OSError:
            return []

    def hold(self):
        """Keeps the connection open and silent until the client closes it."""
        self.close_connection = True
        self.connection.settimeout(1)
        deadline = time.time() + 3600
        while time.time() < deadline:
            try:
                if not self.connection.recv(1):
                    return
            except TimeoutError:
                continue
            except OSError:
                return


def main():
    parser = argparse.ArgumentParser(description="HTTPS release mirror for tests")
    add_common_options(parser)
    parser.add_argument("--root", required=True, help="directory to serve")
    parser.add_argument("--mode-file", help="how archives are sent (see above)")
    serve(TLSServer(parser.parse_args(), MirrorHandler))


if __name__ == "__main__":
    main()
