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
import time
import unittest

from ansible_collections.talvorn.linux_agent.tests.unit.helpers import FIXTURES, NOW, PARAMS, KEY, DIGEST, INSTALLED, record, collector_metrics, metrics_server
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

    def test_counts_under_either_naming(self):
        """0.113.0's names and a later release's (0.166.0 with a reader that
        adds the unit and _total): the same counts, uptime and version."""
        suffixed = fact.export_counts(collector_metrics("exports-failing-suffixed"))
        self.assertEqual({
            "metrics": {"sent": 0, "failed": 24, "accepted": 24, "refused": 0},
            "logs": {"sent": 0, "failed": 12, "accepted": 12, "refused": 0},
            "traces": {"sent": 0, "failed": 0, "accepted": 0, "refused": 0}}, suffixed["signals"])
        self.assertEqual(("0.166.0", 8.964), (suffixed["version"], round(suffixed["uptime"], 3)))
        self.assertEqual("0.113.0", fact.export_counts(collector_metrics("exports-failing"))["version"])
        # Only the collector's own metrics lose a suffix.
        self.assertEqual({"up_total": 1.0}, fact.metric_sums("up_total 1\n")[0])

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
        # The collector's journal: metrics' last failed export 10 s ago
        # (the first at 09:20:00), or 5 minutes ago.
        recent = {"metrics": (NOW - 600, now - 10)}
        long_ago = {"metrics": (NOW - 600, now - 300)}
        cases = [
            # label, counts now, the previous look, the journal's failed
            # exports, failing, since
            ("first look: failed, none sent: since the collector's start", failing, None, None,
             ["metrics", "logs"], {"metrics": start, "logs": start}),
            ("first look: since the journal's first failed export where it has one", failing, None, recent,
             ["metrics", "logs"], {"metrics": "2026-12-16T09:20:00Z", "logs": start}),
            ("first look: all accepted", accepted, None, None, [], {}),
            ("failed since the previous look, none sent: since that look, or since first seen failing",
             failing, earlier, None, ["metrics", "logs"],
             {"metrics": "2026-12-16T09:30:00Z", "logs": "2026-12-16T08:00:00Z"}),
            ("no export since the previous look: as it found them (a replay soon after)", failing,
             dict(earlier, signals=failing["signals"]), None, ["logs"], {"logs": "2026-12-16T08:00:00Z"}),
            ("no export since a look that found them accepted", failing,
             dict(earlier, signals=failing["signals"], failing=[], since={}), None, [], {}),
            ("failed and sent since the previous look, the last failure 10 s ago: failing", some_sent, earlier,
             recent, ["metrics", "logs"], {"metrics": "2026-12-16T09:20:00Z", "logs": "2026-12-16T08:00:00Z"}),
            ("failed and sent since, the last failure 5 minutes ago: sent since, accepted", some_sent, earlier,
             long_ago, ["logs"], {"logs": "2026-12-16T08:00:00Z"}),
            ("failed and sent since, and no journal to tell: accepted", some_sent, earlier, None,
             ["logs"], {"logs": "2026-12-16T08:00:00Z"}),
            ("the collector restarted since (a longer uptime before): failing since then, or kept",
             failing, dict(earlier, uptime=99.0), None, ["metrics", "logs"],
             {"metrics": start, "logs": "2026-12-16T08:00:00Z"}),
            ("not the collector's metrics", None, earlier, None, None, None),
        ]
        for label, counts, previous, failures, names, since in cases:
            with self.subTest(label):
                seen = fact.exports(counts, previous, now, failures)
                self.assertEqual((names, since), (seen["failing"], seen["since"]) if seen else (None, None))

    def test_retried_exports(self):
        """A gateway away (its port closed, timeouts, 502/503/504): the
        collector counts no export, sent nor failed, and keeps each batch in
        its queue and tries it again; the journal tells of each retry."""
        away = fact.export_counts(collector_metrics("exports-retried"))
        with open(os.path.join(FIXTURES, "collector-journal-exports-retried.txt"), encoding="utf-8") as source:
            journal = fact.parse_failures(source.read())
        # That collector 0.113.0 started at 04:05:07, its gateway's port
        # closed; its metrics were read 55 s later: 23 batches of metrics
        # queued (4 more held by the consumers trying them again), the one
        # batch of logs held. The last retries: logs 2 s ago, metrics 5 s.
        now = 1799121962.6
        self.assertEqual(({"metrics": 23, "logs": 0}, 55), (away["queued"], int(away["uptime"])))

        def later(counts, seconds, **sent):
            signals = dict((name, dict(counts["signals"][name], sent=counts["signals"][name]["sent"] + sent.get(name, 0)))
                           for name in counts["signals"])
            return dict(counts, uptime=counts["uptime"] + seconds, signals=signals)

        def look(counts, seconds_ago, failing=(), since=None):
            return {"time": fact.utc(now - seconds_ago), "uptime": counts["uptime"], "failing": list(failing),
                    "since": since or {}, "signals": counts["signals"]}

        start, first_retry = "2027-01-05T04:05:07Z", {"metrics": "2027-01-05T04:05:09Z", "logs": "2027-01-05T04:05:09Z"}
        drained = dict(away, queued={"metrics": 0, "logs": 0})
        fine = later(drained, 600, metrics=40, logs=3)
        quiet = later(fine, 600, metrics=40)
        older = (journal[0], {"metrics": (journal[1]["metrics"][0], now - 120)})
        cases = [
            # label, counts now, the previous look, the journal as
            # parse_failures gives it, the journal read, failing, since
            ("first look: metrics queued, none sent; logs held: the journal's retries tell, since its first",
             away, None, journal, True, ["metrics", "logs"], first_retry),
            ("first look, the journal unreadable: metrics by the queue alone, since the collector's start",
             away, None, (None, None), True, ["metrics"], {"metrics": start}),
            ("a look 30 s after one that found metrics failing: kept, dated; logs too soon to tell",
             away, look(later(away, -30), 30, ["metrics"], {"metrics": start}), journal, False,
             ["metrics"], {"metrics": start}),
            ("a look 10 minutes after an accepted one: queued, none sent since: failing since the journal's retry",
             later(away, 600), look(drained, 600), journal, True, ["metrics", "logs"], first_retry),
            ("the gateway back: sent since, the queue draining, the last retry 2 minutes ago: accepted",
             later(away, 60, metrics=8), look(away, 60, ["metrics"], {"metrics": start}), older, True, [], {}),
            ("sent since, then the gateway away: queued and retried 5 s ago: failing",
             later(away, 60, metrics=8), look(away, 60), journal, True, ["metrics"],
             {"metrics": first_retry["metrics"]}),
            ("sent since and queued, the journal unreadable: accepted (as before any queue)",
             later(away, 60, metrics=8), look(away, 60), (None, None), True, [], {}),
            ("converged: sent since, nothing queued: the journal not read", fine, look(drained, 600), journal,
             False, [], {}),
            ("a quiet host's logs: nothing to send while the metrics were sent: the journal not read", quiet,
             look(fine, 600), journal, False, [], {}),
        ]
        for label, counts, previous, logged, read, names, since in cases:
            with self.subTest(label):
                asked = fact.undecided(counts, previous)
                seen = fact.exports(counts, previous, now, *(logged if asked else (None, None)))
                self.assertEqual((read, names, since), (bool(asked), seen["failing"], seen["since"]))

    def test_failed_exports_in_the_journal(self):
        with open(os.path.join(FIXTURES, "collector-journal-exports-refused.txt"), encoding="utf-8") as source:
            journal = source.read()
        # A collector 0.113.0 whose gateway refused its token: its journal
        # as journalctl -o short-unix prints it, stack traces and all.
        self.assertEqual(({"metrics": (1799116515.21794, 1799116546.196161),
                           "logs": (1799116515.219236, 1799116545.217674)}, {}), fact.parse_failures(journal))
        later = ('1799116600.5 web3 otel-collector[7]: 2027-01-05T02:36:40.500Z\terror\tinternal/queue_sender.go:57'
                 '\tExporting failed. Dropping data.\t{"otelcol.component.id": "otlphttp", "otelcol.signal": "logs",'
                 ' "dropped_items": 1}\n'
                 '1799116601.0 web3 otel-collector[7]: 2027-01-05T02:36:41.000Z\tinfo\tExporting failed. Will retry'
                 ' the request after interval.\t{"otelcol.signal": "metrics"}\n'
                 '1799116602.0 web3 otel-collector[7]: Exporting failed. Dropping data. (no signal named)\n')
        self.assertEqual(({"metrics": (1799116602.0, 1799116602.0), "logs": (1799116600.5, 1799116602.0),
                           "traces": (1799116602.0, 1799116602.0)}, {"metrics": (1799116601.0, 1799116601.0)}),
                         fact.parse_failures(later))
        self.assertEqual(({}, {}), fact.parse_failures(""))
        # A collector 0.113.0 whose gateway's port is closed: every export
        # is tried again, none given up.
        with open(os.path.join(FIXTURES, "collector-journal-exports-retried.txt"), encoding="utf-8") as source:
            self.assertEqual(({}, {"metrics": (1799121909.048, 1799121957.82),
                                   "logs": (1799121909.047, 1799121960.512)}), fact.parse_failures(source.read()))
        argv = fact.journal_argv(time.time() - 3600)
        self.assertEqual(["journalctl", "-q", "--no-pager", "-o", "short-unix", "-u", "otel-collector", "--since"],
                         argv[:-1])
        self.assertLessEqual(time.time() - fact.JOURNAL_SECONDS - 2, int(fact.journal_argv(0)[-1][1:]))

    def test_a_look_reads_once_and_waits_for_nothing(self):
        """A host that went dark after exporting for a while since the
        previous look: its counters grew both ways, and the journal's failed
        exports decide, read only then."""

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
        dark = {"metrics": (NOW - 900, NOW - 5)}
        cases = [
            # label, previous look, port 8888's counts, the journal's failed
            # exports, failing, since, the journal read from
            ("accepted since the look: the journal not read", look, served(1900.0, (20, 0), (20, 0)), dark,
             [], {}, None),
            ("sent and failed since the look, the last failure 5 s ago", look, served(1900.0, (20, 4), (20, 0)),
             dark, ["metrics"], {"metrics": fact.utc(NOW - 900)}, NOW - 1800),
            ("sent and failed since the look, the journal unreadable: accepted", look,
             served(1900.0, (20, 4), (20, 0)), None, [], {}, NOW - 1800),
            ("failed, none sent since: dated by the journal", look, served(1900.0, (10, 4), (20, 0)), dark,
             ["metrics"], {"metrics": fact.utc(NOW - 900)}, NOW - 1800),
            ("no look of this process: the journal from its start", None, served(200.0, (20, 4), (20, 0)), dark,
             ["metrics"], {"metrics": fact.utc(NOW - 900)}, NOW - 200),
        ]
        for label, previous, text, failures, names, since, read_from in cases:
            with self.subTest(label):
                answers[:] = [text]
                server.requests = 0
                asked = []
                seen = fact.read_exports(previous, NOW, "127.0.0.1", server.server_port,
                                         journal=lambda start, failures=failures: asked.append(start) or (failures, None))
                self.assertEqual((names, since, 1, [read_from] if read_from else []),
                                 (seen["failing"], seen["since"], server.requests, asked))
                # What the look keeps for the next one: its own counts.
                self.assertEqual(fact.export_counts(text)["signals"], seen["signals"])
                # A look again from the same previous one (check mode
                # writes none): the same verdict and the same "since".
                again = fact.read_exports(previous, NOW + 20, "127.0.0.1", server.server_port,
                                          journal=lambda _start, failures=failures: (failures, None))
                self.assertEqual((seen["failing"], seen["since"]), (again["failing"], again["since"]))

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
                "collector_running_version": "0.113.0",
                "entity_id": "51a5610e-0b7e-4c5e-9a3d-2f1e0c9b8a76", "gateway": "gw.example", "ou": "ou-1",
                "cluster_name": "", "services": {unit: "unknown" for unit in shared.UNITS},
                "token_expires_at": "2026-12-23T09:30:00Z",
                "last_run": {"time": "2026-12-16T09:30:00Z", "result": "deployed (new host)"},
                "last_seen": {"time": "2026-12-16T10:30:00Z", "result": "in place"}}, reported)
            # Logs failed since the module's look (1 then, 3 now), none sent:
            # failing still, since when that look said; metrics exported
            # nothing since: failing, as that look found them, since it.
            self.assertEqual((["metrics", "logs"], {"metrics": fact.utc(NOW), "logs": "2026-12-16T08:00:00Z"}),
                             (exports["failing"], exports["since"]))
            # Before any run, and with no collector: empty, not broken.
            os.unlink(status)
            server.shutdown()
            server.server_close()
            shown = subprocess.run(["/usr/bin/python3", program], capture_output=True, text=True, check=False,
                                   env={"PATH": folder})
            self.assertEqual((None, None), (json.loads(shown.stdout)["last_run"], json.loads(shown.stdout)["exports"]))
