#!/usr/bin/env python3
"""A stand-in gateway for tests: HTTPS, the token endpoint and the OTLP/HTTP
intake, with every request recorded.

Usage:
  gateway_server.py --cert FILE --key FILE [--bind ADDR] [--port N]
                    [--port-file FILE] [--record FILE] [--verbose]
                    [--client-id ID --client-secret SECRET --token TOKEN]
                    [--require-auth] [--probe-status N]
                    [--script FILE]

Gateway mode (without --script):
  POST /api/corvane/v1/api-keys/token
      200 {"token":TOKEN} (application/json) when the JSON body's client_id
      and client_secret equal --client-id and --client-secret; otherwise 401
      with the body {"error":"invalid API key"}.
  /v1/metrics, /v1/logs, /v1/traces, as a standard OTLP/HTTP receiver
  answers there: credentials first, then the method.
      With --forward URL, a POST goes on to the OTLP/HTTP receiver at URL
      (a real collector, over HTTPS trusting --forward-ca) with its body
      and its Content-Type, Content-Encoding and Authorization headers, and
      that receiver's answer comes back as it is: the receiver checks the
      token and decodes the export.
      Otherwise, with --require-auth, any request whose Authorization
      header is not exactly "Bearer TOKEN": 401; a POST: 200 with an empty
      application/x-protobuf body (the OTLP exporter's "all accepted").
      GET (or HEAD): 401 as above, else --probe-status (default 405,
      Method Not Allowed).
  anything else: 404.

Scripted mode (--script FILE): FILE holds a JSON array of responses, used in
order, one per request whatever its method and path; after the last one,
every request gets 500 "script exhausted". Each response is an object:
  "status"          the status code (default 200)
  "body"            the body text (default "")
  "content_type"    default "application/json"; null sends none
  "headers"         further headers, an object of name: value
  "delay"           seconds to wait before answering (default 0); a long
                    delay makes a server that never answers
  "content_length"  the Content-Length to declare instead of the body's
                    length; a larger value makes a body that breaks off
                    (the connection closes after the body)

Every request is recorded with --record as one JSON line: time, client,
method, path, version, headers (a list of [name, value] in arrival order),
body (UTF-8 text), body_base64, body_length, and "response" (its status).
The port is printed ("listening on ADDR port N") and written to --port-file
once the server accepts connections. It runs until killed.
"""

import argparse
import http.client
import json
import ssl
import sys
import threading
import time
import urllib.parse

sys.dont_write_bytecode = True  # keep the source tree free of caches

from tls_server import Handler, TLSServer, add_common_options, serve  # noqa: E402

TOKEN_PATH = "/api/corvane/v1/api-keys/token"
OTLP_PATHS = ("/v1/metrics", "/v1/logs", "/v1/traces")
FORWARDED_HEADERS = ("Content-Type", "Content-Encoding", "Authorization")


class Script:
    def __init__(self, path):
        with open(path, encoding="utf-8") as source:
            self.steps = json.load(source)
        if not isinstance(self.steps, list):
            raise SystemExit("gateway_server.py: --script must hold a JSON array")
        self.next = 0
        self.lock = threading.Lock()

    def take(self):
        with self.lock:
            if self.next >= len(self.steps):
                return None
            step = self.steps[self.next]
            self.next += 1
            return step


class GatewayHandler(Handler):
    def do_GET(self):
        self.dispatch()

    def do_HEAD(self):
        self.dispatch()

    def do_POST(self):
        self.dispatch()

    def do_PUT(self):
        self.dispatch()

    def do_DELETE(self):
        self.dispatch()

    def dispatch(self):
        body = self.read_body()
        options = self.server.options
        if self.server.script is not None:
            self.scripted(body)
            return
        path = self.path.split("?", 1)[0]
        if path == TOKEN_PATH and self.command == "POST":
            self.token(body)
        elif path in OTLP_PATHS and self.command == "POST" and options.forward:
            self.forward(path, body)
        elif (
            path in OTLP_PATHS
            and options.require_auth
            and self.headers.get("Authorization") != f"Bearer {options.token}"
        ):
            self.reply(
                body,
                401,
                '{"error":"unauthorized"}',
                "application/json",
                send_body=self.command != "HEAD",
            )
        elif path in OTLP_PATHS and self.command == "POST":
            self.reply(body, 200, b"", "application/x-protobuf")
        elif path in OTLP_PATHS and self.command in ("GET", "HEAD"):
            status = options.probe_status
            self.reply(body, status, f"status {status}\n", send_body=self.command != "HEAD")
        else:
            self.reply(body, 404, "not found\n")

    def token(self, body):
        options = self.server.options
        try:
            request = json.loads(body)
        except ValueError:
            request = None
        if (
            options.token is not None
            and isinstance(request, dict)
            and request.get("client_id") == options.client_id
            and request.get("client_secret") == options.client_secret
        ):
            self.reply(body, 200, json.dumps({"token": options.token}), "application/json")
        else:
            self.reply(body, 401, '{"error":"invalid API key"}', "application/json")

    def forward(self, path, body):
        target = urllib.parse.urlsplit(self.server.options.forward)
        headers = {name: self.headers[name] for name in FORWARDED_HEADERS if self.headers.get(name)}
        connection = http.client.HTTPSConnection(
            target.hostname, target.port, timeout=30, context=self.server.forward_context
        )
        try:
            connection.request("POST", target.path.rstrip("/") + path, body, headers)
            answer = connection.getresponse()
            text = answer.read()
            status, content_type = answer.status, answer.getheader("Content-Type")
        except OSError as error:
            status, text, content_type = 502, f"the gateway collector: {error}\n", "text/plain"
        finally:
            connection.close()
        self.reply(body, status, text, content_type)

    def scripted(self, body):
        step = self.server.script.take()
        if step is None:
            self.reply(body, 500, "script exhausted\n")
            return
        status = int(step.get("status", 200))
        self.server.recorder.record(self, body, response=status)
        time.sleep(float(step.get("delay", 0)))
        self.answer(
            status,
            step.get("body", ""),
            step.get("content_type", "application/json"),
            step.get("headers"),
            step.get("content_length"),
        )

    def reply(self, body, status, text, content_type="text/plain; charset=utf-8", send_body=True):
        self.server.recorder.record(self, body, response=status)
        self.answer(status, text, content_type, send_body=send_body)


def main():
    parser = argparse.ArgumentParser(description="HTTPS stand-in gateway for tests")
    add_common_options(parser)
    parser.add_argument("--client-id", default=None, help="the API key identifier accepted")
    parser.add_argument("--client-secret", default="", help="the API key secret accepted")
    parser.add_argument("--token", default=None, help="the token issued for that key pair")
    parser.add_argument(
        "--require-auth",
        action="store_true",
        help="OTLP requests, of any method, need 'Authorization: Bearer TOKEN'",
    )
    parser.add_argument(
        "--probe-status", type=int, default=405, help="status for GET /v1/metrics (default 405)"
    )
    parser.add_argument("--script", help="JSON array of scripted responses")
    parser.add_argument(
        "--forward", help="OTLP/HTTP receiver (https://ADDR:PORT) that takes the exports"
    )
    parser.add_argument(
        "--forward-ca", help="the certificate authority that receiver's certificate is from"
    )
    options = parser.parse_args()
    server = TLSServer(options, GatewayHandler)
    if options.forward:
        server.forward_context = ssl.create_default_context(cafile=options.forward_ca)
    server.script = Script(options.script) if options.script else None
    serve(server)


if __name__ == "__main__":
    main()
