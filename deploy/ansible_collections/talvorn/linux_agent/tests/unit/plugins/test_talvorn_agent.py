"""The collection's module, action and report, without a host: token expiry,
what makes the installer run, what --diff shows, the installer of each
architecture, and the module's documentation as ansible-doc shows it.

    ansible-test units            (from the collection's folder)
    /usr/bin/python3 tests/unit/plugins/test_talvorn_agent.py
"""

import base64
import hashlib
import http.server
import json
import os
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest

import yaml

COLLECTION = os.path.abspath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", ".."))
COLLECTIONS = os.path.abspath(os.path.join(COLLECTION, "..", "..", ".."))
ROLE = os.path.join(COLLECTION, "roles", "talvorn_agent")
# The project's tables of cases (tests/support), which the installer's tests
# read too: tests/unit/support links to them in the tree, and
# tests/ansible/ansible_test.sh copies them in with the collection.
SUPPORT = os.path.join(COLLECTION, "tests", "unit", "support")
if "ansible_collections.talvorn" not in sys.modules:  # run on its own rather than by ansible-test
    # pylint: disable-next=import-outside-toplevel
    from ansible.utils.collection_loader._collection_finder import _AnsibleCollectionFinder
    _AnsibleCollectionFinder(paths=[COLLECTIONS])._install()  # pylint: disable=protected-access

# pylint: disable=wrong-import-position
from ansible_collections.talvorn.linux_agent.plugins.action import talvorn_agent as action  # noqa: E402
from ansible_collections.talvorn.linux_agent.plugins.callback import talvorn_agent_report as report  # noqa: E402
from ansible_collections.talvorn.linux_agent.plugins.module_utils import talvorn_agent as shared  # noqa: E402
from ansible_collections.talvorn.linux_agent.plugins.module_utils import talvorn_agent_fact as fact  # noqa: E402
from ansible_collections.talvorn.linux_agent.plugins.modules import talvorn_agent as module  # noqa: E402

NOW = 1797413400  # 2026-12-16T09:30:00Z


def jwt(payload):
    def part(data):
        return base64.urlsafe_b64encode(json.dumps(data).encode()).rstrip(b"=").decode()
    return "%s.%s.c2lnbmF0dXJl" % (part({"alg": "RS256", "typ": "JWT"}), part(payload))


class TokenExpiry(unittest.TestCase):
    def test_exp_claim_as_the_installer_reads_it(self):
        # The installer's test reads the same cases.
        with open(os.path.join(SUPPORT, "token_expiry_cases.json"), encoding="utf-8") as source:
            cases = json.load(source)["cases"]
        self.assertTrue(cases)

        def encoded(text):
            return base64.urlsafe_b64encode(text.encode()).rstrip(b"=").decode()

        for case in cases:
            with self.subTest(case["label"]):
                token = case.get("token")
                if token is None:
                    token = ".".join((
                        case.get("raw_header", encoded(case.get("header", '{"alg":"RS256","typ":"JWT"}'))),
                        case.get("raw_payload", encoded(case.get("payload", ""))),
                        case.get("signature", "c2lnbmF0dXJl"))) + case.get("suffix", "")
                self.assertEqual(case["exp"], module.jwt_expiry(token))

    def test_lines(self):
        exp = 1797499800  # 2026-12-17T09:30:00Z
        cases = [
            ("a day ahead, a second less", exp - 86399, "Gateway token expires at 2026-12-17T09:30:00Z (in 23 h 59 min)"),
            ("ten minutes ahead", exp - 600, "Gateway token expires at 2026-12-17T09:30:00Z (in 0 h 10 min)"),
            ("59 seconds ahead", exp - 59, "Gateway token expires at 2026-12-17T09:30:00Z (in 0 h 0 min)"),
            ("expiring now", exp, "Warning: Gateway token expired at 2026-12-17T09:30:00Z"),
            ("expired", exp + 3600, "Warning: Gateway token expired at 2026-12-17T09:30:00Z"),
        ]
        for label, now, expected in cases:
            with self.subTest(label):
                self.assertEqual(expected, module.expiry_line(exp, now))

    def test_durations(self):
        cases = [("12h", 43200), ("1h", 3600), (" 90 m ", 5400), ("2d", 172800), ("30", 30),
                 ("30s", 30), ("", None), ("1.5h", None), ("-1h", None), ("1w", None), ("h", None)]
        for text, expected in cases:
            with self.subTest(text):
                self.assertEqual(expected, module.seconds(text))


PARAMS = dict(gateway="gw.example", ou="ou-1", cluster_name="", token="", api_key_id="key-1",
              api_key_secret="s3cret-key", release_url="", https_proxy="", no_proxy="", force=False,
              token_max_age="12h")
KEY = b"k" * 32
DIGEST = "a" * 64
INSTALLED = "b" * 64


def record(params, **changes):
    base = {"version": module.RECORD_VERSION, "installer": DIGEST, "installer_sha256": INSTALLED,
            "settings": module.setting_hashes(KEY, params), "succeeded_at": NOW - 60}
    base.update(changes)
    return base


class Decide(unittest.TestCase):
    """What makes the installer run on a host whose installer is in place."""

    saved = module.service_states, module.environment_token

    def setUp(self):
        self.inactive = []
        self.env_token = ""
        module.service_states = lambda: {unit: "inactive" if unit in self.inactive else "active"
                                         for unit in module.UNITS}
        module.environment_token = lambda: self.env_token

    def tearDown(self):
        module.service_states, module.environment_token = self.saved

    def decide(self, params, old, artefact=DIGEST, installed=INSTALLED, in_place=True):
        return module.decide(params, old, KEY, artefact, installed, in_place, NOW, 3600)

    def test_reasons(self):
        given = dict(PARAMS, token="tok-1", api_key_id="", api_key_secret="")
        cases = [
            ("everything as before", PARAMS, record(PARAMS), {}, [], ""),
            ("no record", PARAMS, {}, {}, ["new host"], "no earlier successful run"),
            ("record of an older role", PARAMS, {"fingerprint": "00", "succeeded_at": NOW}, {},
             ["settings or installer changed"], "settings or installer changed"),
            ("forced", dict(PARAMS, force=True), record(PARAMS), {}, ["forced"], "forced"),
            ("new package", PARAMS, record(PARAMS), {"artefact": "c" * 64},
             ["installer changed"], "settings or installer changed"),
            ("installer altered on the host", PARAMS, record(PARAMS), {"installed": "d" * 64},
             ["installer changed"], "settings or installer changed"),
            ("installer missing", PARAMS, record(PARAMS), {"in_place": False},
             ["installer changed"], "settings or installer changed"),
            ("rotated token", dict(given, token="tok-2"), record(given), {},
             ["token changed"], "settings or installer changed"),
            ("API key id and secret: one reason", dict(PARAMS, api_key_id="k2", api_key_secret="s2"),
             record(PARAMS), {}, ["API key changed"], "settings or installer changed"),
            ("gateway, OU, cluster name, release URL",
             dict(PARAMS, gateway="gw2", ou="ou-2", cluster_name="c", release_url="https://m"),
             record(PARAMS), {},
             ["gateway changed", "OU changed", "cluster name changed", "release URL changed"],
             "settings or installer changed"),
            ("a setting moved to another", dict(PARAMS, gateway="", ou="gw.example"),
             record(dict(PARAMS, gateway="gw.example", ou="")), {},
             ["gateway changed", "OU changed"], "settings or installer changed"),
        ]
        for label, params, old, kwargs, reasons, summary in cases:
            with self.subTest(label):
                decision = self.decide(params, old, **kwargs)
                self.assertEqual(reasons, decision.reasons)
                self.assertEqual(summary, decision.summary)

    def test_inactive_service(self):
        self.inactive = ["otel-process-metrics"]
        decision = self.decide(PARAMS, record(PARAMS))
        self.assertEqual(["not active: otel-process-metrics"], decision.reasons)

    def test_token_renewal(self):
        exp = NOW + 600
        cases = [
            # label, params, token in the environment file, age of the last run, reasons
            ("exchanged JWT, 10 min left", PARAMS, jwt({"exp": exp}), 60,
             ["exchanged token expires at 2026-12-16T09:40:00Z (in 0 h 10 min)"]),
            ("exchanged JWT, expired", PARAMS, jwt({"exp": NOW - 1}), 60,
             ["exchanged token expired at 2026-12-16T09:29:59Z"]),
            ("exchanged JWT, 24 h left, run 13 h ago", PARAMS, jwt({"exp": NOW + 86400}), 13 * 3600, []),
            ("exchanged JWT, exactly the margin left", PARAMS, jwt({"exp": NOW + 3600}), 60, []),
            ("exchanged opaque token, 11 h old", PARAMS, "tok-opaque", 11 * 3600, []),
            ("exchanged opaque token, 13 h old", PARAMS, "tok-opaque", 13 * 3600,
             ["exchanged token is 46800 s old (max 43200 s)"]),
            ("given token: not renewed", dict(PARAMS, token="tok-given"), jwt({"exp": exp}), 13 * 3600, []),
        ]
        for label, params, env_token, age, reasons in cases:
            with self.subTest(label):
                self.env_token = env_token
                decision = self.decide(params, record(params, succeeded_at=NOW - age))
                self.assertEqual(reasons, decision.reasons)


def host_record_cases():
    with open(os.path.join(SUPPORT, "host_record_cases.json"), encoding="utf-8") as source:
        return json.load(source)


def place_record(row, path):
    """A row's record at `path`: its text, a folder in its place, or nothing."""
    if row.get("unreadable"):
        os.makedirs(path)
    elif not row.get("missing"):
        with open(path, "w", encoding="utf-8") as out:
            out.write(row["text"])


class HostRecordCases(unittest.TestCase):
    """The installer's records on the host, read as the installer's tests
    read the same rows (tests/support/host_record_cases.json)."""

    def test_inputs_records(self):
        rows = host_record_cases()["inputs_record"]
        self.assertTrue(rows)
        for row in rows:
            with self.subTest(row["label"]), tempfile.TemporaryDirectory() as folder:
                path = os.path.join(folder, "otel-collector.inputs.sha256")
                place_record(row, path)
                self.assertEqual(row["digests"], shared.read_inputs_record(path))

    def test_collector_records(self):
        rows = host_record_cases()["collector_record"]
        self.assertTrue(rows)
        for row in rows:
            with self.subTest(row["label"]), tempfile.TemporaryDirectory() as folder:
                path = os.path.join(folder, "otelcol-contrib.sha256")
                place_record(row, path)
                record = shared.collector_record(path)
                self.assertEqual(row["executable_sha256"], record and record["executable_sha256"])
                # The module does not know the release's name: it takes the
                # one archive the record gives a digest for.
                if row["archive_sha256"] is not None:
                    self.assertEqual((row["archive"], row["archive_sha256"]),
                                     (record["archive"], record["archive_sha256"]))
                else:
                    self.assertFalse(record and record["archive"] == row["archive"] and record["archive_sha256"])

    def test_environment_values(self):
        rows = host_record_cases()["environment_value"]
        self.assertTrue(rows)
        for row in rows:
            with self.subTest(row["label"]):
                self.assertEqual(row["value"], shared.environment_value(row["written"]))


class HostFiles(unittest.TestCase):
    """Drift and a restart owed, on agent files and records the test writes
    in a folder standing for the host's."""

    def setUp(self):
        self.folder = tempfile.TemporaryDirectory()
        root = self.folder.name
        self.paths = {name: os.path.join(root, name) for name in (
            "otel-collector.env", "config.yaml", "custom-metrics-server.sh", "process-metrics-logger.sh",
            "otel-collector.service", "otel-custom-metrics.service", "otel-process-metrics.service")}
        for name, path in self.paths.items():
            self.write(path, "%s as installed\n" % name)
        self.collector = os.path.join(root, "bin-otelcol-contrib")  # never read: its digest is recorded
        self.executable_digest = "e" * 64
        p = self.paths
        inputs = {
            "otel-custom-metrics": (p["custom-metrics-server.sh"], p["otel-collector.env"],
                                    p["otel-custom-metrics.service"]),
            "otel-process-metrics": (p["process-metrics-logger.sh"], p["otel-process-metrics.service"]),
            "otel-collector": (self.collector, p["config.yaml"], p["otel-collector.env"],
                               p["otel-collector.service"]),
        }
        self.records = {unit: os.path.join(root, unit + ".inputs.sha256") for unit in inputs}
        self.states = {unit: "active" for unit in inputs}
        self.saved = {name: getattr(module, name) for name in (
            "AGENT_FILES", "INPUTS", "COLLECTOR", "inputs_record", "collector_record", "service_states",
            "drop_in")}
        module.AGENT_FILES = tuple(self.paths.values())
        module.INPUTS = inputs
        module.COLLECTOR = self.collector
        module.inputs_record = self.records.get
        module.collector_record = lambda: {"executable_sha256": self.executable_digest}
        module.service_states = lambda: dict(self.states)
        module.drop_in = lambda unit: os.path.join(root, unit + ".service.d", "confinement.conf")
        for unit in inputs:
            self.record_inputs(unit)
        self.last_run = {"files": module.agent_files(), "inputs_recorded": True}

    def tearDown(self):
        for name, value in self.saved.items():
            setattr(module, name, value)
        self.folder.cleanup()

    @staticmethod
    def write(path, text):
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w", encoding="utf-8") as out:
            out.write(text)

    def record_inputs(self, unit, extra=()):
        """The installer's record of what the unit's service started with:
        the files as they are now."""
        lines = ["%s  %s" % (self.executable_digest if path == self.collector else shared.file_sha256(path), path)
                 for path in tuple(module.INPUTS[unit]) + tuple(extra)]
        self.write(self.records[unit], "".join(line + "\n" for line in lines))

    def drifted(self, last_run):
        return module.drifted(last_run, module.agent_files())

    def owed(self, last_run):
        return module.owed_restarts(last_run, dict(self.states), module.agent_files())

    def test_in_place(self):
        self.assertEqual(([], []), (self.drifted(self.last_run), self.owed(self.last_run)))

    def test_reads_no_file_twice_nor_the_collector(self):
        # A converged host's look reads each small file once, and the
        # collector's executable (over 100 MB) not at all.
        self.write(self.collector, "the collector\n")
        read = []
        digest = module.file_sha256
        module.file_sha256 = lambda path: read.append(path) or digest(path)
        try:
            self.assertEqual([], self.owed(self.last_run))
        finally:
            module.file_sha256 = digest
        self.assertEqual(sorted(module.AGENT_FILES), sorted(read))

    def test_a_service_on_an_older_environment_file(self):
        # The installer rewrote the environment file (the last run kept its
        # new digest) but the collector still runs on the old one.
        self.write(self.paths["otel-collector.env"], "GATEWAY_TOKEN=new\n")
        self.record_inputs("otel-custom-metrics")
        last_run = dict(self.last_run, files=module.agent_files())
        self.assertEqual([], self.drifted(last_run))
        self.assertEqual(["otel-collector"], self.owed(last_run))

    def test_a_configuration_edited_by_hand(self):
        self.write(self.paths["config.yaml"], "edited\n")
        self.assertEqual(["config.yaml"], self.drifted(self.last_run))
        self.assertEqual(["otel-collector"], self.owed(self.last_run))

    def test_records(self):
        cases = [
            # label, change before the check, services owed a restart
            ("a record missing", lambda: os.unlink(self.records["otel-process-metrics"]),
             ["otel-process-metrics"]),
            ("a record missing, its service stopped",
             lambda: (os.unlink(self.records["otel-process-metrics"]),
                      self.states.update({"otel-process-metrics": "inactive"})), []),
        ] + [
            # Every record of the shared table in place of one service's:
            # none records that service's inputs as they are.
            ("the table's %s" % row["label"],
             lambda row=row: (os.unlink(self.records["otel-custom-metrics"]),
                              place_record(row, self.records["otel-custom-metrics"])), ["otel-custom-metrics"])
            for row in host_record_cases()["inputs_record"]
        ] + [
            ("a record lacking an input",
             lambda: self.write(self.records["otel-collector"], "%s  %s\n" % (
                 self.executable_digest, self.collector)), ["otel-collector"]),
            ("a new collector executable", lambda: setattr(self, "executable_digest", "f" * 64), ["otel-collector"]),
            ("a drop-in added and not yet in force",
             lambda: self.write(module.drop_in("otel-process-metrics"), "[Service]\n"), ["otel-process-metrics"]),
            ("a drop-in in force", lambda: (self.write(module.drop_in("otel-process-metrics"), "[Service]\n"),
                                            self.record_inputs("otel-process-metrics",
                                                               [module.drop_in("otel-process-metrics")])), []),
        ]
        for label, change, owed in cases:
            with self.subTest(label):
                self.setUp()
                change()
                self.assertEqual(owed, self.owed(self.last_run))
                self.tearDown()
        self.setUp()

    def test_an_installer_that_keeps_no_records(self):
        for path in self.records.values():
            os.unlink(path)
        self.assertEqual([], self.owed(dict(self.last_run, inputs_recorded=False)))
        # Nor is there drift to see after a run of an older role.
        self.write(self.paths["config.yaml"], "edited\n")
        self.assertEqual([], self.drifted({}))

    def test_reasons_in_order(self):
        self.write(self.paths["config.yaml"], "edited\n")
        module.environment_token = lambda: ""
        try:
            old = record(PARAMS, **self.last_run)
            decision = module.decide(PARAMS, old, KEY, DIGEST, INSTALLED, True, NOW, 3600)
        finally:
            module.environment_token = Decide.saved[1]
        self.assertEqual(["drift: config.yaml", "restart owed"], decision.reasons)
        self.assertEqual("drift: config.yaml", decision.summary)


class KnownDigests(unittest.TestCase):
    """The installer's and the package's digests are read again only when
    the file may have changed since the last successful run."""

    def test_identity_rules(self):
        with tempfile.TemporaryDirectory() as folder:
            path = os.path.join(folder, "talvorn-linux-agent")
            with open(path, "w", encoding="utf-8") as out:
                out.write("installer 1\n")
            # Just written: not kept until the file system's clock has moved
            # on. The clocks are the file's own change time and later.
            changed = os.stat(path).st_ctime_ns

            def clock(ns):
                return type("Clock", (), {"time_ns": staticmethod(lambda: ns)})
            saved, module.time = module.time, clock(changed + 10**9)
            try:
                self.assertEqual({}, module.identities([path, os.path.join(folder, "missing")]))
            finally:
                module.time = saved
            saved, module.time = module.time, clock(changed + 3 * 10**9)
            try:
                kept = module.identities([path])
            finally:
                module.time = saved
            self.assertEqual(shared.file_sha256(path), kept[path]["sha256"])
            # A record's digest is trusted while the file is that file ...
            record = {"identities": {path: dict(kept[path], sha256="c" * 64)}}
            self.assertEqual("c" * 64, module.known_sha256(path, record))
            # ... and not once it was rewritten, even to its size and times.
            before = os.stat(path)
            time.sleep(0.05)  # past a tick of the file system's clock, as the record's two seconds are
            with open(path, "w", encoding="utf-8") as out:
                out.write("installer 2\n")
            os.utime(path, ns=(before.st_atime_ns, before.st_mtime_ns))
            self.assertEqual(shared.file_sha256(path), module.known_sha256(path, record))
            for broken in ({}, {"identities": []}, {"identities": {path: {"sha256": "c" * 64}}}):
                self.assertEqual(shared.file_sha256(path), module.known_sha256(path, broken))


FIXTURES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "fixtures")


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


class Exports(unittest.TestCase):
    """Whether a host's exports are accepted, from the collector's counters."""

    def test_reads_the_endpoint(self):
        text = collector_metrics("exports-failing")
        server = metrics_server([text])
        self.addCleanup(server.shutdown)
        self.assertEqual(fact.export_counts(text), fact.read_counts("127.0.0.1", server.server_port))
        self.assertIsNone(fact.http_get("127.0.0.1", server.server_port, "/other", 2))
        with socket.socket() as unused:
            unused.bind(("127.0.0.1", 0))
            self.assertIsNone(fact.read_counts("127.0.0.1", unused.getsockname()[1]))

    def test_counts_per_signal(self):
        counts = fact.export_counts(collector_metrics("exports-failing"))
        self.assertEqual({
            "metrics": {"sent": 0, "failed": 6, "accepted": 0, "refused": 6},
            "logs": {"sent": 0, "failed": 3, "accepted": 0, "refused": 3},
            # Two exporters and two receivers of spans in that collector: summed.
            "traces": {"sent": 6, "failed": 0, "accepted": 6, "refused": 0}}, counts["signals"])
        self.assertAlmostEqual(14.757, counts["uptime"], places=3)
        self.assertIsNone(fact.export_counts("# HELP up\nup 1\n"))
        self.assertIsNone(fact.export_counts(""))

    def test_failing_and_since(self):
        failing = fact.export_counts(collector_metrics("exports-failing"))
        accepted = fact.export_counts(collector_metrics("exports-accepted"))
        now = NOW + 30
        start = "2026-12-16T09:30:15Z"  # now less the collector's uptime
        earlier = {"time": "2026-12-16T09:30:00Z", "uptime": 5.0, "failing": ["logs"],
                   "since": {"logs": "2026-12-16T08:00:00Z"},
                   "signals": {"metrics": {"sent": 0, "failed": 2}, "logs": {"sent": 0, "failed": 1},
                               "traces": {"sent": 2, "failed": 0}}}
        some_sent = dict(failing, signals=dict(failing["signals"], metrics=dict(failing["signals"]["metrics"], sent=4)))
        cases = [
            # label, counts now, the previous look, failing, since
            ("first look: failed, none sent", failing, None, ["metrics", "logs"],
             {"metrics": start, "logs": start}),
            ("first look: all accepted", accepted, None, [], {}),
            ("failed since the previous look, none sent: since that look, or since first seen failing",
             failing, earlier, ["metrics", "logs"],
             {"metrics": "2026-12-16T09:30:00Z", "logs": "2026-12-16T08:00:00Z"}),
            ("the same counts as at the previous look: nothing failed since", failing,
             dict(earlier, signals=failing["signals"]), [], {}),
            ("failed and sent since the previous look", some_sent, earlier, ["logs"],
             {"logs": "2026-12-16T08:00:00Z"}),
            ("the collector restarted since (a longer uptime before)", failing, dict(earlier, uptime=99.0),
             ["metrics", "logs"], {"metrics": start, "logs": start}),
            ("not the collector's metrics", None, earlier, None, None),
        ]
        for label, counts, previous, names, since in cases:
            with self.subTest(label):
                seen = fact.exports(counts, previous, now)
                self.assertEqual((names, since), (seen["failing"], seen["since"]) if seen else (None, None))

    def test_sent_and_failed_since_the_look_the_next_export_decides(self):
        """A host that went dark after exporting for a while since the
        previous look: its counters grew both ways, and only the exports
        that follow tell whether they fail now."""

        def served(uptime, metrics, logs):
            labels = 'service_instance_id="2973785b",service_name="otelcol-contrib",service_version="0.113.0"'
            lines = ["otelcol_process_uptime{%s} %s" % (labels, uptime)]
            for suffix, (sent, failed) in (("metric_points", metrics), ("log_records", logs)):
                lines.append('otelcol_exporter_sent_%s{exporter="otlphttp",%s} %d' % (suffix, labels, sent))
                lines.append('otelcol_exporter_send_failed_%s{exporter="otlphttp",%s} %d' % (suffix, labels, failed))
            return "\n".join(lines) + "\n"

        answers = []
        server = metrics_server(answers)
        self.addCleanup(server.server_close)
        self.addCleanup(server.shutdown)
        look = fact.exports(fact.export_counts(served(100.0, (10, 0), (10, 0))), None, NOW - 1800)
        this_look = fact.utc(NOW)
        cases = [
            # label, previous look, what port 8888 serves one request after
            # another (the last one from then on), failing, since, requests
            ("failed, none sent since the look: read once", look,
             [served(200.0, (10, 4), (20, 0))], ["metrics"], {"metrics": fact.utc(NOW - 1800)}, 1),
            ("sent and failed since the look, then metrics fail again and logs are sent", look,
             [served(200.0, (20, 4), (20, 3)), served(200.5, (20, 4), (20, 3)), served(230.0, (20, 9), (25, 3))],
             ["metrics"], {"metrics": this_look}, 3),
            ("sent and failed since the look, then sent", look,
             [served(200.0, (20, 4), (20, 0)), served(230.0, (30, 4), (20, 0))], [], {}, 2),
            ("no look of this process: sent and failed since it started, then failed", None,
             [served(200.0, (20, 4), (20, 0)), served(230.0, (20, 5), (20, 0))],
             ["metrics"], {"metrics": this_look}, 2),
            ("the collector restarted while waiting: this look's counts alone", look,
             [served(200.0, (20, 4), (20, 0)), served(2.0, (0, 1), (0, 0))], [], {}, 2),
        ]
        for label, previous, texts, names, since, requests in cases:
            with self.subTest(label):
                answers[:] = texts
                server.requests = 0
                seen = fact.read_exports(previous, NOW, "127.0.0.1", server.server_port, settle=10)
                self.assertEqual((names, since, requests), (seen["failing"], seen["since"], server.requests))
                # What the look keeps for the next one: its own counts.
                self.assertEqual(fact.export_counts(texts[0])["signals"], seen["signals"])
        # No export of the signal within the wait (read again and again):
        # its counters cannot tell, and it counts as accepted.
        answers[:] = [served(200.0, (20, 4), (20, 0))]
        server.requests = 0
        seen = fact.read_exports(look, NOW, "127.0.0.1", server.server_port, settle=1.5)
        self.assertEqual(([], True), (seen["failing"], server.requests > 2))

    def test_a_host_whose_exports_fail_is_not_in_place(self):
        saved = module.service_states, module.environment_token
        module.service_states = lambda: dict.fromkeys(module.UNITS, "active")
        module.environment_token = lambda: ""
        try:
            seen = fact.exports(fact.export_counts(collector_metrics("exports-failing")), None, NOW)
            decision = module.decide(PARAMS, record(PARAMS), KEY, DIGEST, INSTALLED, True, NOW, 3600, seen)
            fine = fact.exports(fact.export_counts(collector_metrics("exports-accepted")), None, NOW)
            in_place = module.decide(PARAMS, record(PARAMS), KEY, DIGEST, INSTALLED, True, NOW, 3600, fine)
            unknown = module.decide(PARAMS, record(PARAMS), KEY, DIGEST, INSTALLED, True, NOW, 3600, None)
        finally:
            module.service_states, module.environment_token = saved
        self.assertEqual((["exports failing: metrics, logs"], "exports failing: metrics, logs"),
                         (decision.reasons, decision.summary))
        self.assertEqual(([], []), (in_place.reasons, unknown.reasons))


class LocalFact(unittest.TestCase):
    """The fact program as the module writes it, run as Ansible runs it,
    against a collector's metrics served the way the collector serves them."""

    maxDiff = None

    def test_reports_the_host_without_secrets(self):
        body = collector_metrics("exports-failing").encode()
        server = metrics_server([body.decode()])
        with tempfile.TemporaryDirectory() as folder:
            status, collector, entity = (os.path.join(folder, name) for name in ("status.json", "c.sha256", "id"))
            previous = fact.exports(fact.export_counts(body.decode()), None, NOW)
            previous["signals"]["logs"]["failed"] = 1
            previous["since"] = {"logs": "2026-12-16T08:00:00Z"}
            with open(status, "w", encoding="utf-8") as out:
                json.dump({"gateway": "gw.example", "ou": "ou-1", "cluster_name": "", "installer_version": "1.0.0",
                           "token_expires_at": "2026-12-23T09:30:00Z",
                           "last_run": {"time": "2026-12-16T09:30:00Z", "result": "deployed (new host)"},
                           "last_seen": {"time": "2026-12-16T10:30:00Z", "result": "in place"},
                           "exports": previous}, out)
            with open(collector, "w", encoding="utf-8") as out:
                out.write("%s  otelcol-contrib_0.113.0_linux_amd64.tar.gz\n%s  bin/otelcol-contrib\n"
                          % ("a" * 64, "b" * 64))
            with open(entity, "w", encoding="utf-8") as out:
                out.write("51a5610e-0b7e-4c5e-9a3d-2f1e0c9b8a76\n")
            text = module.fact_program(folder)
            self.assertIn("STATUS_FILE = %r\n" % status, text)
            self.assertTrue(text.startswith("#!/usr/bin/python3\n"))
            # The host's other places, here the test's.
            for name, value in (("COLLECTOR_RECORD", collector), ("ENTITY_FILE", entity),
                                ("METRICS_HOST", "127.0.0.1"), ("METRICS_PORT", server.server_port)):
                line = "\n%s = %s\n" % (name, json.dumps(getattr(fact, name)))
                self.assertIn(line, text)
                text = text.replace(line, "\n%s = %r\n" % (name, value))
            program = os.path.join(folder, "talvorn_agent.fact")
            with open(program, "w", encoding="utf-8") as out:
                out.write(text)
            # No systemd here: the services' states are unknown, not a failure.
            shown = subprocess.run(["/usr/bin/python3", program], capture_output=True, text=True, check=False,
                                   env={"PATH": folder})
            self.assertEqual((0, ""), (shown.returncode, shown.stderr))
            reported = json.loads(shown.stdout)
            exports = reported.pop("exports")
            self.assertEqual({
                "installer_version": "1.0.0", "collector_version": "0.113.0", "collector_archive_sha256": "a" * 64,
                "entity_id": "51a5610e-0b7e-4c5e-9a3d-2f1e0c9b8a76", "gateway": "gw.example", "ou": "ou-1",
                "cluster_name": "", "services": {unit: "unknown" for unit in shared.UNITS},
                "token_expires_at": "2026-12-23T09:30:00Z",
                "last_run": {"time": "2026-12-16T09:30:00Z", "result": "deployed (new host)"},
                "last_seen": {"time": "2026-12-16T10:30:00Z", "result": "in place"}}, reported)
            # Logs failed since the module's look (1 then, 3 now), none sent;
            # metrics no more than then: failing still, since that look.
            self.assertEqual((["logs"], {"logs": "2026-12-16T08:00:00Z"}), (exports["failing"], exports["since"]))
            # Before any run, and with no collector: empty, not broken.
            os.unlink(status)
            server.shutdown()
            server.server_close()
            shown = subprocess.run(["/usr/bin/python3", program], capture_output=True, text=True, check=False,
                                   env={"PATH": folder})
            self.assertEqual((None, None), (json.loads(shown.stdout)["last_run"], json.loads(shown.stdout)["exports"]))


class Proxy(unittest.TestCase):
    def test_shown_without_its_password(self):
        cases = [
            ("http://fleet:pr0xy-pw@proxy.example:3128", "http://fleet:***@proxy.example:3128"),
            ("http://fleet@proxy.example:3128", "http://fleet@proxy.example:3128"),
            ("http://proxy.example:3128", "http://proxy.example:3128"),
            ("http://a:b@c:pw@proxy.example:3128", "http://a:***@proxy.example:3128"),
            ("", ""),
        ]
        for url, shown in cases:
            with self.subTest(url):
                self.assertEqual(shown, module.proxy_shown(url))

    def test_environment_not_arguments(self):
        params = dict(PARAMS, https_proxy="http://fleet:pr0xy-pw@proxy.example:3128", no_proxy="10.0.0.0/8")
        session = {"PATH": "/usr/bin", "https_proxy": "http://old:3128", "HTTPS_PROXY": "http://old:3128",
                   "no_proxy": "old", "TALVORN_GATEWAY_TOKEN": "from-the-session"}
        env = module.installer_environment(params, session)
        self.assertEqual({"PATH": "/usr/bin", "HTTPS_PROXY": params["https_proxy"], "NO_PROXY": "10.0.0.0/8",
                          "TALVORN_API_KEY_SECRET": "s3cret-key"}, env)
        # Without a proxy from the role, the session's stays.
        env = module.installer_environment(PARAMS, session)
        self.assertEqual(("http://old:3128", "http://old:3128", "old"),
                         (env["https_proxy"], env["HTTPS_PROXY"], env["no_proxy"]))

    def test_a_changed_proxy_and_its_diff(self):
        old_params = dict(PARAMS, https_proxy="http://fleet:old-pw@proxy.example:3128")
        params = dict(PARAMS, https_proxy="http://fleet:pr0xy-pw@proxy.example:3128", no_proxy="10.0.0.0/8")
        module.service_states = lambda: dict.fromkeys(module.UNITS, "active")
        module.environment_token = lambda: ""
        try:
            decision = module.decide(params, record(old_params), KEY, DIGEST, INSTALLED, True, NOW, 3600)
        finally:
            module.service_states, module.environment_token = Decide.saved
        self.assertEqual(["proxy changed"], decision.reasons)
        diff = module.settings_diff(params, decision, {}, DIGEST, "amd64")
        self.assertEqual("https_proxy: http://fleet:***@proxy.example:3128\nno_proxy: 10.0.0.0/8\n", diff["after"])
        self.assertEqual("an error naming ******** and ********",
                         module.mask("an error naming %s and pr0xy-pw" % params["https_proxy"], params))


class Diff(unittest.TestCase):
    def test_names_settings_never_secrets(self):
        params = dict(PARAMS, token="tok-new-secret", api_key_secret="s3cret-new", gateway="gw2")
        decision = module.Decision()
        for name, secret in (("gateway", False), ("token", True), ("api_key_secret", True)):
            decision.add(name + " changed", "settings or installer changed")
            decision.changed.append((name, secret))
        decision.add("installer changed", "settings or installer changed")
        diff = module.settings_diff(params, decision, {"installer": DIGEST}, "c" * 64, "arm64")
        self.assertEqual("installer: sha256 %s\ngateway: (as at the last successful run)\n"
                         "token: (as at the last successful run)\n"
                         "api_key_secret: (as at the last successful run)\n" % DIGEST, diff["before"])
        self.assertEqual("installer: sha256 %s (arm64)\ngateway: gw2\ntoken: (changed, not shown)\n"
                         "api_key_secret: (changed, not shown)\n" % ("c" * 64), diff["after"])

    def test_new_host(self):
        params = dict(PARAMS, token="tok-secret")
        decision = module.Decision()
        decision.add("new host", "no earlier successful run")
        diff = module.settings_diff(params, decision, {}, DIGEST, "amd64")
        self.assertEqual("", diff["before"])
        self.assertNotIn("tok-secret", diff["after"])
        self.assertNotIn("s3cret-key", diff["after"])
        self.assertIn("api_key_id: key-1\n", diff["after"])


class Architectures(unittest.TestCase):
    def test_uname_names(self):
        self.assertEqual({"x86_64": "amd64", "aarch64": "arm64"}, module.ARCHITECTURES)

    def test_paths_by_architecture(self):
        cases = [
            ("one path is amd64's", "/b/x.deb", {"amd64": "/b/x.deb"}),
            ("mapping", {"amd64": "/a", "arm64": "/b"}, {"amd64": "/a", "arm64": "/b"}),
            ("empty entries dropped", {"amd64": "/a", "arm64": ""}, {"amd64": "/a"}),
            ("nothing", "", {}),
            ("empty mapping", {}, {}),
        ]
        for label, value, expected in cases:
            with self.subTest(label):
                self.assertEqual(expected, shared.by_architecture(value))

    def test_digests_on_the_control_machine(self):
        with tempfile.TemporaryDirectory() as folder:
            package = os.path.join(folder, "agent.deb")
            with open(package, "wb") as out:
                out.write(b"x" * (3 << 20))  # more than one block read
            self.assertEqual((hashlib.sha256(b"x" * (3 << 20)).hexdigest(), ""),
                             (shared.file_sha256(package), shared.file_sha256(os.path.join(folder, "missing.deb"))))


class Arguments(unittest.TestCase):
    """The rules the action checks before anything reaches the host, in the
    role's variable names."""

    def test_messages_name_role_variables(self):
        base = dict(state="present", state_dir="/var/lib/talvorn-linux-agent", gateway="gw", ou="ou-1")
        cases = [
            ("a gateway, an OU and a token", dict(base, token="t"), []),
            ("an API key pair", dict(base, api_key_id="k", api_key_secret="s"), []),
            ("no OU", {k: v for k, v in base.items() if k != "ou"},
             ["talvorn_agent_state is present but all of the following are missing: talvorn_agent_ou"]),
            ("neither gateway nor OU", dict(state="present", state_dir="/s"),
             ["talvorn_agent_state is present but all of the following are missing: "
              "talvorn_agent_gateway, talvorn_agent_ou"]),
            ("removal needs neither", dict(state="absent", state_dir="/s"), []),
            ("a token and an API key", dict(base, token="t", api_key_id="k", api_key_secret="s"),
             ["parameters are mutually exclusive: talvorn_agent_token|talvorn_agent_api_key_id"]),
            ("an API key without its secret", dict(base, api_key_id="k"),
             ["parameters are required together: talvorn_agent_api_key_id, talvorn_agent_api_key_secret"]),
            ("no state folder", {k: v for k, v in base.items() if k != "state_dir"},
             ["missing required arguments: talvorn_agent_state_dir"]),
            ("an unknown state", dict(base, state="latest"),
             ["value of talvorn_agent_state must be one of: present, absent, got: latest"]),
        ]
        for label, args, errors in cases:
            with self.subTest(label):
                self.assertEqual(errors, action.argument_errors(args))

    def test_declared_variables_in_ansibles_words(self):
        # The play's values against meta/argument_specs.yml, as Ansible's
        # own check of a role's variables reads them.
        def template(value):
            return value

        self.assertEqual([], action.declared_errors({"talvorn_agent_force": True, "inventory_hostname": "web1"},
                                                    template))
        errors = action.declared_errors({"talvorn_agent_force": "maybe", "talvorn_agent_state": "latest"}, template)
        self.assertEqual(2, len(errors))
        # "of type <class 'str'>" before ansible-core 2.19, "of type str" since.
        self.assertRegex(errors[0], r"^argument 'talvorn_agent_force' is of type .*str.* and we were unable "
                                    r"to convert to bool")
        self.assertEqual("value of talvorn_agent_state must be one of: present, absent, got: latest", errors[1])

    def test_arguments_from_the_role_variables(self):
        with open(os.path.join(ROLE, "defaults", "main.yml"), encoding="utf-8") as source:
            defaults = yaml.safe_load(source)
        # Every argument the action does not add itself has a role variable.
        self.assertEqual([], [name for name in shared.ARGUMENT_SPEC if name not in shared.NOT_ROLE_VARIABLES
                              and "talvorn_agent_" + name not in defaults])
        play = dict(defaults, inventory_hostname="web1", vault_secret="s3cret",
                    talvorn_agent_deb={"amd64": "/p/amd64.deb"}, talvorn_agent_binary="/b/agent",
                    talvorn_agent_gateway="gw", talvorn_agent_ou="{{ ou }}", ou="ou-1",
                    talvorn_agent_api_key_id="k", talvorn_agent_api_key_secret="{{ vault_secret }}")

        def template(value):
            # "{{ NAME }}" resolved from the play's variables, as the templar does.
            if isinstance(value, str) and value.startswith("{{"):
                return play[value.strip("{} ")]
            return value

        args = action.from_variables({}, play, template)
        self.assertEqual(("web1", {"amd64": "/p/amd64.deb"}, "ou-1", "s3cret", False, "12h"),
                         (args["host"], args["sources"], args["ou"], args["api_key_secret"], args["force"],
                          args["token_max_age"]))
        # Empty settings are left out, so that the module's rules see what was given.
        self.assertEqual([], [name for name in ("token", "cluster_name", "release_url", "https_proxy") if name in args])
        self.assertEqual([], action.argument_errors(args))
        # What the task gives wins; the binary's sources follow the source.
        args = action.from_variables({"source": "binary", "ou": "ou-2"}, play, template)
        self.assertEqual(("/b/agent", "ou-2"), (args["sources"], args["ou"]))


class ArgumentSpecs(unittest.TestCase):
    """meta/argument_specs.yml declares every variable the role reads, as
    defaults/main.yml and the module's arguments give them."""

    def test_every_variable_declared_with_its_default(self):
        with open(os.path.join(ROLE, "meta", "argument_specs.yml"), encoding="utf-8") as source:
            options = yaml.safe_load(source)["argument_specs"]["main"]["options"]
        with open(os.path.join(ROLE, "defaults", "main.yml"), encoding="utf-8") as source:
            defaults = yaml.safe_load(source)
        self.assertEqual([], sorted(set(defaults) - set(options)))
        for name, value in defaults.items():
            with self.subTest(name):
                self.assertEqual(value, options[name].get("default"))
        for name, spec in shared.ARGUMENT_SPEC.items():
            if name in shared.NOT_ROLE_VARIABLES:
                continue
            with self.subTest(name):
                option = options["talvorn_agent_" + name]
                self.assertEqual(spec.get("choices"), option.get("choices"))
                self.assertEqual(spec["type"], option["type"] if option["type"] != "raw" else spec["type"])
        for name in ("talvorn_agent_report_expiry_within", "talvorn_agent_report_file",
                     "talvorn_agent_batch_size", "talvorn_agent_max_fail_percentage"):
            self.assertIn(name, options)


class KeptFiles(unittest.TestCase):
    """What --diff shows of a drifted file, and the copy kept before the
    installer puts it back."""

    def setUp(self):
        self.folder = tempfile.TemporaryDirectory()
        root = self.folder.name
        self.env = os.path.join(root, "otel-collector.env")
        self.config = os.path.join(root, "config.yaml")
        self.saved = module.AGENT_FILES, module.ENVIRONMENT_FILE
        module.AGENT_FILES, module.ENVIRONMENT_FILE = (self.env, self.config), self.env
        with open(self.env, "w", encoding="utf-8") as out:
            out.write('GATEWAY_OTLP_ENDPOINT=https://gw.example\nGATEWAY_TOKEN="tok-exchanged-9Qz"\n'
                      "HTTPS_PROXY=http://fleet:pr0xy-pw@proxy.example:3128\n")
        with open(self.config, "w", encoding="utf-8") as out:
            out.write("receivers:\n  otlp: {}\n")

    def tearDown(self):
        module.AGENT_FILES, module.ENVIRONMENT_FILE = self.saved
        self.folder.cleanup()

    def test_diff_against_what_the_installer_wrote(self):
        params = dict(PARAMS, https_proxy="http://fleet:pr0xy-pw@proxy.example:3128")
        module.keep_files(self.folder.name, params)
        with open(os.path.join(self.folder.name, "files.json"), encoding="utf-8") as source:
            kept = source.read()
        self.assertEqual([], [secret for secret in ("tok-exchanged-9Qz", "pr0xy-pw") if secret in kept])
        self.assertEqual("0o600", oct(os.stat(os.path.join(self.folder.name, "files.json")).st_mode & 0o777))
        with open(self.config, "a", encoding="utf-8") as out:
            out.write("  edited: by hand\n")
        with open(self.env, "a", encoding="utf-8") as out:
            out.write("EXTRA=1\n")
        decision = module.Decision()
        decision.add("drift: config.yaml", "drift: config.yaml")
        decision.add("drift: otel-collector.env", "drift: config.yaml")
        diffs = module.files_diff(params, decision, self.folder.name)
        self.assertEqual([self.env + " (on the host)", self.config + " (on the host)"],
                         [diff["before_header"] for diff in diffs])
        self.assertEqual(("receivers:\n  otlp: {}\n  edited: by hand\n", "receivers:\n  otlp: {}\n"),
                         (diffs[1]["before"], diffs[1]["after"]))
        self.assertEqual('GATEWAY_OTLP_ENDPOINT=https://gw.example\nGATEWAY_TOKEN=********\n'
                         "HTTPS_PROXY=http://fleet:***@proxy.example:3128\nEXTRA=1\n", diffs[0]["before"])
        # Not drifted, or nothing kept (a run of an older role): no diff.
        self.assertEqual([], module.files_diff(params, module.Decision(), self.folder.name))
        os.unlink(os.path.join(self.folder.name, "files.json"))
        self.assertEqual([], module.files_diff(params, decision, self.folder.name))

    def test_a_drifted_file_backed_up(self):
        backed = []
        fake = type("Module", (), {"backup_local": lambda _, path: backed.append(path) or path + ".1.stamp~"})()
        decision = module.Decision()
        decision.add("drift: config.yaml", "drift: config.yaml")
        decision.add("restart owed", "restart owed")
        self.assertEqual([self.config + ".1.stamp~"], module.back_up_drift(fake, decision))
        self.assertEqual([self.config], backed)


class Report(unittest.TestCase):
    """The play's report, from the results the role's task brought back."""

    class Host:
        def __init__(self, name):
            self.name = name

        def get_name(self):
            return self.name

    class Result:
        def __init__(self, host, answer, action="talvorn_agent"):
            self._host = Report.Host(host)
            self._result = answer
            self._task = type("Task", (), {"action": action})()

    maxDiff = None

    def play(self, results, options, check=False):
        """The report of a play whose role's task gave `results` (host,
        answer, how it ended), with the callback's `options`; its text and
        its JSON file."""
        shown = []
        with tempfile.TemporaryDirectory() as folder:
            options = dict(options, report_file=os.path.join(folder, "report.json"))
            callback = report.CallbackModule()
            callback._display = type("Display", (), {"display": lambda _, text: shown.append(text)})()
            callback.get_option = options.get
            callback.v2_playbook_on_play_start(object())
            saved_check = report.context.CLIARGS
            report.context.CLIARGS = {"check": check}
            try:
                for host, answer, how in results:
                    if how == "unreachable":
                        callback.v2_runner_on_unreachable(self.Result(host, answer))
                    elif how == "failed":
                        callback.v2_runner_on_failed(self.Result(host, answer))
                    else:
                        callback.v2_runner_on_ok(self.Result(host, answer, action=how))
            finally:
                report.context.CLIARGS = saved_check
            saved = report.time.time
            report.time.time = lambda: NOW
            try:
                callback.v2_playbook_on_stats(None)
            finally:
                report.time.time = saved
            with open(options["report_file"], encoding="utf-8") as source:
                written = json.load(source)
        return shown, written

    def test_a_mixed_play(self):
        in_place = {"changed": False, "reason": "in place", "reasons": [], "collector_version": "0.113.0",
                    "token_expires_at": "2026-12-30T09:30:00Z"}
        results = [
            ("web1", dict(in_place, token_expires_at="2026-12-20T09:30:00Z"), "talvorn.linux_agent.talvorn_agent"),
            ("web2", {"changed": True, "reason": "settings or installer changed", "reasons": ["OU changed"],
                      "collector_version": "0.113.0", "token_expires_at": ""}, "talvorn_agent"),
            ("web3", {"msg": "Warning: Gateway refused this host's token (HTTP 401)", "collector_version": "",
                      "token_expires_at": "2026-12-16T10:00:00Z", "exports_failing": ["metrics", "logs"],
                      "exports_failing_since": {"metrics": "2026-12-16T08:00:00Z",
                                                "logs": "2026-12-16T08:10:00Z"}}, "failed"),
            ("web4", {"msg": "ssh: connect to host"}, "unreachable"),
            ("web5", {"changed": True, "reason": "drift: config.yaml", "reasons": ["drift: config.yaml"],
                      "collector_version": "0.113.0", "token_expires_at": "",
                      "backups": ["/etc/otel-collector/config.yaml.42.2026-12-16@09:30:00~"]}, "talvorn_agent"),
            ("web6", in_place, "talvorn_agent"),
            ("web1", {"changed": False}, "debug"),
        ]
        shown, written = self.play(results, {"expiry_within": "7d"})
        self.assertEqual([
            "\nTALVORN AGENT REPORT " + "*" * 58 + "\n"
            "6 hosts: 2 in place, 2 changed (OU changed: 1, drift: 1), 1 with exports failing, 1 failed, "
            "1 unreachable, 2 with a token expiring within 7d\n"
            "HOST  COLLECTOR  TOKEN EXPIRES         WHAT HAPPENED\n"
            "web3  -          2026-12-16T10:00:00Z  exports failing: metrics since 2026-12-16T08:00:00Z, logs since "
            "2026-12-16T08:10:00Z; failed: Warning: Gateway refused this host's token (HTTP 401)\n"
            "web2  0.113.0    -                     settings applied (OU changed)\n"
            "web4  -          -                     unreachable\n"
            "web5  0.113.0    -                     settings applied (drift: config.yaml); "
            "kept /etc/otel-collector/config.yaml.42.2026-12-16@09:30:00~\n"
            "Tokens expiring within 7d: web3 (2026-12-16T10:00:00Z), web1 (2026-12-20T09:30:00Z)\n"], shown)
        # Every host in the file, in place or not.
        self.assertEqual(["web1", "web2", "web3", "web4", "web5", "web6"], [h["host"] for h in written["hosts"]])
        self.assertEqual((["web3", "web1"], ["web3"]), (written["expiring"], written["exports_failing"]))
        self.assertEqual({"hosts": 6, "in place": 2, "changed": 2, "exports failing": 1, "failed": 1, "unreachable": 1,
                          "tokens expiring": 2, "changed_by": {"OU changed": 1, "drift": 1}}, written["totals"])

    def test_the_play_overrides_the_options(self):
        answer = {"changed": False, "reason": "in place", "reasons": [], "collector_version": "0.113.0",
                  "token_expires_at": "2026-12-30T09:30:00Z", "report_settings": {"expiry_within": "30d"}}
        shown, written = self.play([("web1", answer, "talvorn_agent")], {"expiry_within": "7d"})
        self.assertEqual("1 hosts: 1 in place, 0 changed, 0 with exports failing, 0 failed, 0 unreachable, "
                         "1 with a token expiring within 30d\nTokens expiring within 30d: web1 (2026-12-30T09:30:00Z)",
                         shown[0].split("*\n", 1)[1].rstrip("\n"))
        self.assertEqual("30d", written["expiry_within"])
        # The action hands over only what the play sets.
        self.assertEqual({}, action.report_settings({"talvorn_agent_gateway": "gw"}, str))
        self.assertEqual({"expiry_within": "30d", "report_file": "/r.json"}, action.report_settings(
            {"talvorn_agent_report_expiry_within": "30d", "talvorn_agent_report_file": "/r.json"}, str))

    def test_what_happened(self):
        cases = [
            ("new host", {"changed": True, "reason": "x", "reasons": ["new host"]}, False, "installed"),
            ("an older record", {"changed": True, "reason": "x", "reasons": ["settings or installer changed"]}, False,
             "installed"),
            ("new package", {"changed": True, "reason": "x", "reasons": ["installer changed"]}, False, "installed"),
            ("renewal", {"changed": True, "reason": "x",
                         "reasons": ["exchanged token expires at 2026-12-16T09:40:00Z (in 0 h 10 min)"]},
             False, "token renewed"),
            ("drift", {"changed": True, "reason": "x", "reasons": ["drift: config.yaml", "restart owed"]},
             False, "settings applied (drift: config.yaml, restart owed)"),
            ("check mode", {"changed": True, "reason": "x", "reasons": ["proxy changed"]}, True,
             "would run: proxy changed"),
            ("removal", {"changed": True}, False, "removed"),
        ]
        for label, answer, check, expected in cases:
            with self.subTest(label):
                self.assertEqual(expected, report.what_happened(answer, check))


class Documentation(unittest.TestCase):
    def test_options_match_the_argument_spec(self):
        options = yaml.safe_load(module.DOCUMENTATION)["options"]
        self.assertEqual(sorted(module.ARGUMENT_SPEC), sorted(options))
        for name, spec in module.ARGUMENT_SPEC.items():
            with self.subTest(name):
                self.assertEqual(spec["type"], options[name]["type"])
                self.assertEqual(spec.get("default"), options[name].get("default"))
                self.assertEqual(spec.get("required", False), options[name].get("required", False))
                self.assertEqual(spec.get("choices"), options[name].get("choices"))

    def test_ansible_doc_shows_it(self):
        shown = subprocess.run(["ansible-doc", "talvorn.linux_agent.talvorn_agent"],
                               capture_output=True, text=True, check=False,
                               env=dict(os.environ, ANSIBLE_NOCOLOR="1", PAGER="cat",
                                        ANSIBLE_COLLECTIONS_PATH=COLLECTIONS))
        self.assertEqual(0, shown.returncode, shown.stderr)
        self.assertEqual("", shown.stderr)
        self.assertIn("OPTIONS (= i", shown.stdout)  # "is mandatory" before 2.17, then "indicates it is required"
        self.assertIn("= state_dir", shown.stdout)
        examples = shown.stdout.index("EXAMPLES:")
        returns = shown.stdout.index("RETURN VALUES:")
        self.assertIn("- name: Run talvorn-linux-agent unless the host is in place",
                      shown.stdout[examples:returns])
        for name in yaml.safe_load(module.RETURN):
            with self.subTest(name):
                self.assertIn("- " + name, shown.stdout[returns:])


if __name__ == "__main__":
    unittest.main()
