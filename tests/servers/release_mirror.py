#!/usr/bin/env python3
"""A release download site for tests: serves a directory over HTTPS.

Usage:
  release_mirror.py --cert FILE --key FILE --root DIR [--bind ADDR]
                    [--port N] [--port-file FILE] [--record FILE] [--verbose]

GET or HEAD of /A/B/C answers 200 with the bytes of the regular file
DIR/A/B/C (application/octet-stream), read at request time, so a test may
change the files between requests. Anything else, including a path that
leaves DIR, answers 404. The query string is ignored. Requests are recorded
with --record as JSON lines (see tls_server.py; "response" holds the status).
The port (default 443) is printed and written to --port-file once the server
accepts connections. It runs until killed.
"""

import argparse
import os
import sys
import urllib.parse

sys.dont_write_bytecode = True  # keep the source tree free of caches

from tls_server import Handler, TLSServer, add_common_options, serve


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
        if content is None:
            self.answer(404, "not found\n", send_body=send_body)
        else:
            self.answer(200, content, "application/octet-stream", send_body=send_body)


def main():
    parser = argparse.ArgumentParser(description="HTTPS release mirror for tests")
    add_common_options(parser)
    parser.add_argument("--root", required=True, help="directory to serve")
    serve(TLSServer(parser.parse_args(), MirrorHandler))


if __name__ == "__main__":
    main()
