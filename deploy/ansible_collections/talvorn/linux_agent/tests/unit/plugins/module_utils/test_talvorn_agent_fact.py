# -*- coding: utf-8 -*-
"""The collector's exports as its counters tell them, and the local fact's
program as the module writes it, run as Ansible runs it."""

from __future__ import absolute_import, division, print_function

__metaclass__ = type

import json
import os
import socket
import subprocess
import tempfile
import unittest

from ansible_collections.talvorn.linux_agent.tests.unit.helpers import NOW, PARAMS, KEY, DIGEST, INSTALLED, record, collector_metrics, metrics_server
from ansible_collections.talvorn.linux_agent.plugins.module_utils import talvorn_agent as shared
from ansible_collections.talvorn.linux_agent.plugins.module_utils import talvorn_agent_fact as fact
from ansible_collections.talvorn.linux_agent.plugins.module_utils import talvorn_agent_decision as decision
from ansible_collections.talvorn.linux_agent.plugins.module_utils import talvorn_agent_records as records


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
        saved = decision.service_states, decision.environment_token
        decision.service_states = lambda _module: dict.fromkeys(decision.UNITS, "active")
        decision.environment_token = lambda: ""
        try:
            seen = fact.exports(fact.export_counts(collector_metrics("exports-failing")), None, NOW)
            found = decision.decide(None, PARAMS, record(PARAMS), KEY, DIGEST, INSTALLED, True, NOW, 3600, seen)
            fine = fact.exports(fact.export_counts(collector_metrics("exports-accepted")), None, NOW)
            in_place = decision.decide(None, PARAMS, record(PARAMS), KEY, DIGEST, INSTALLED, True, NOW, 3600, fine)
            unknown = decision.decide(None, PARAMS, record(PARAMS), KEY, DIGEST, INSTALLED, True, NOW, 3600, None)
        finally:
            decision.service_states, decision.environment_token = saved
        self.assertEqual((["exports failing: metrics, logs"], "exports failing: metrics, logs"),
                         (found.reasons, found.summary))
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
            text = records.fact_program(folder)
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
