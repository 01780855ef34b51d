# -*- coding: utf-8 -*-
"""What the collection's unit tests share: the collection's places, the
tables of cases (cases/, read by the installer's tests too), the module's
arguments and a record of a last successful run, tokens, and a collector's
own metrics served as its port 8888 serves them."""

from __future__ import absolute_import, division, print_function

__metaclass__ = type

import base64
import http.server
import json
import os
import threading

from ansible_collections.talvorn.linux_agent.plugins.module_utils import talvorn_agent_records as records

UNIT = os.path.dirname(os.path.abspath(__file__))
COLLECTION = os.path.abspath(os.path.join(UNIT, "..", ".."))
COLLECTIONS = os.path.abspath(os.path.join(COLLECTION, "..", "..", ".."))
ROLE = os.path.join(COLLECTION, "roles", "talvorn_agent")
# The tables of cases that the installer's own tests read too, from here.
CASES = os.path.join(UNIT, "cases")
FIXTURES = os.path.join(UNIT, "plugins", "fixtures")

NOW = 1797413400  # 2026-12-16T09:30:00Z
PARAMS = dict(gateway="gw.example", ou="ou-1", cluster_name="", token="", api_key_id="key-1",
              api_key_secret="s3cret-key", release_url="", https_proxy="", no_proxy="", force=False,
              token_max_age="12h", collector_version="", secret_words="")
KEY = b"k" * 32
DIGEST = "a" * 64
INSTALLED = "b" * 64


def jwt(payload):
    def part(data):
        return base64.urlsafe_b64encode(json.dumps(data).encode()).rstrip(b"=").decode()
    return "%s.%s.c2lnbmF0dXJl" % (part({"alg": "RS256", "typ": "JWT"}), part(payload))


def record(params, **changes):
    """The fingerprint a successful run with `params` left a minute ago."""
    base = {"version": records.RECORD_VERSION, "installer": DIGEST, "installer_sha256": INSTALLED,
            "settings": records.setting_hashes(KEY, params), "succeeded_at": NOW - 60}
    base.update(changes)
    return base


def host_record_cases():
    with open(os.path.join(CASES, "host_record_cases.json"), encoding="utf-8") as source:
        return json.load(source)


def place_record(row, path):
    """A row's record at `path`: its text, a folder in its place, or nothing."""
    if row.get("unreadable"):
        os.makedirs(path)
    elif not row.get("missing"):
        with open(path, "w", encoding="utf-8") as out:
            out.write(row["text"])


def collector_metrics(name):
    """A collector 0.113.0's own metrics (its port 8888), captured from a
    real one: "exports-failing" exports metrics and logs to a closed port
    (6 metric points and 3 log records failed, none sent) and traces to a
    receiver that takes them; "exports-accepted" takes all three."""
    with open(os.path.join(FIXTURES, "collector-metrics-%s.txt" % name), encoding="utf-8") as source:
        return source.read()


def metrics_server(answers):
    """An HTTP server on 127.0.0.1 answering GET /metrics as the collector's
    port 8888 does, with one of `answers` (texts) a request, the last one
    from then on; it counts its requests (server.requests). Started; the
    caller shuts it down."""

    class Metrics(http.server.BaseHTTPRequestHandler):
        def do_GET(self):  # pylint: disable=invalid-name
            body = (answers.pop(0) if len(answers) > 1 else answers[0]).encode()
            self.server.requests += 1
            self.send_response(200 if self.path == "/metrics" else 404)
            self.send_header("Content-Type", "text/plain; version=0.0.4")
            self.end_headers()
            self.wfile.write(body)

        def log_message(self, *args):  # pylint: disable=arguments-differ
            pass

    server = http.server.HTTPServer(("127.0.0.1", 0), Metrics)
    server.requests = 0
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server
