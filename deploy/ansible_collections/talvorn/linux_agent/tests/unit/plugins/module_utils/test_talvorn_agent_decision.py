# -*- coding: utf-8 -*-
"""What makes the installer run on a host: the record of the last successful
run against the settings and the installer, the agent's files, the
services and what they run with, the token."""

from __future__ import absolute_import, division, print_function

__metaclass__ = type

import os
import tempfile
import unittest
from unittest import mock

from ansible_collections.talvorn.linux_agent.tests.unit.helpers import NOW, PARAMS, KEY, DIGEST, INSTALLED, jwt, record, host_record_cases, place_record
from ansible_collections.talvorn.linux_agent.plugins.module_utils import talvorn_agent as shared
from ansible_collections.talvorn.linux_agent.plugins.module_utils import talvorn_agent_decision as decision


class Decide(unittest.TestCase):
    """What makes the installer run on a host whose installer is in place."""

    saved = decision.service_states, decision.environment_token

    def setUp(self):
        self.inactive = []
        self.env_token = ""
        decision.service_states = lambda _module: {unit: "inactive" if unit in self.inactive else "active"
                                                   for unit in decision.UNITS}
        decision.environment_token = lambda: self.env_token

    def tearDown(self):
        decision.service_states, decision.environment_token = self.saved

    def decide(self, params, old, artefact=DIGEST, installed=INSTALLED, in_place=True):
        return decision.decide(None, params, old, KEY, artefact, installed, in_place, NOW, 3600)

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
            # A failed run since keeps the record of the last good one.
            ("a run failed since, nothing else differs", PARAMS,
             record(PARAMS, failed={"time": "2026-12-16T09:00:00Z", "reasons": ["forced"]}), {},
             ["last run failed"], "last run failed"),
            ("a run with a rotated token failed since: retried, and why", dict(given, token="tok-2"),
             record(given, failed={"time": "2026-12-16T09:00:00Z", "reasons": ["token changed"]}), {},
             ["last run failed", "token changed"], "last run failed"),
            ("secret words added", dict(PARAMS, secret_words="db_pass,pin"), record(PARAMS), {},
             ["secret words changed"], "settings or installer changed"),
            ("a record of before the secret words, none given", PARAMS,
             record(PARAMS, settings={k: v for k, v in record(PARAMS)["settings"].items() if k != "secret_words"}),
             {}, [], ""),
            ("a record of before the secret words, some given", dict(PARAMS, secret_words="pin"),
             record(PARAMS, settings={k: v for k, v in record(PARAMS)["settings"].items() if k != "secret_words"}),
             {}, ["secret words changed"], "settings or installer changed"),
        ]
        for label, params, old, kwargs, reasons, summary in cases:
            with self.subTest(label):
                found = self.decide(params, old, **kwargs)
                self.assertEqual(reasons, found.reasons)
                self.assertEqual(summary, found.summary)

    def test_collector_release(self):
        cases = [
            # label, the host's collector by its record, the role's release, reasons
            ("the installer's own, as asked", "0.113.0", "", []),
            ("moved forward", "0.113.0", "0.166.0", ["collector 0.113.0 -> 0.166.0"]),
            ("back to the installer's own", "0.166.0", "", ["collector 0.166.0 -> 0.113.0"]),
            ("as asked", "0.166.0", "0.166.0", []),
            ("no record of the collector: nothing to compare", "", "0.166.0", []),
        ]
        for label, running, wanted, reasons in cases:
            with self.subTest(label), mock.patch.object(decision, "running_collector_version", lambda r=running: r):
                params = dict(PARAMS, collector_version=wanted)
                self.assertEqual(reasons, self.decide(params, record(params)).reasons)

    def test_inactive_service(self):
        self.inactive = ["otel-process-metrics"]
        found = self.decide(PARAMS, record(PARAMS))
        self.assertEqual(["not active: otel-process-metrics"], found.reasons)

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
                found = self.decide(params, record(params, succeeded_at=NOW - age))
                self.assertEqual(reasons, found.reasons)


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
        self.saved = {name: getattr(decision, name) for name in (
            "AGENT_FILES", "INPUTS", "COLLECTOR", "inputs_record", "collector_record", "service_states",
            "drop_in")}
        decision.AGENT_FILES = tuple(self.paths.values())
        decision.INPUTS = inputs
        decision.COLLECTOR = self.collector
        decision.inputs_record = self.records.get
        decision.collector_record = lambda: {"executable_sha256": self.executable_digest}
        decision.service_states = lambda _module: dict(self.states)
        decision.drop_in = lambda unit: os.path.join(root, unit + ".service.d", "confinement.conf")
        for unit in inputs:
            self.record_inputs(unit)
        self.last_run = {"files": decision.agent_files(), "inputs_recorded": True}

    def tearDown(self):
        for name, value in self.saved.items():
            setattr(decision, name, value)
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
                 for path in tuple(decision.INPUTS[unit]) + tuple(extra)]
        self.write(self.records[unit], "".join(line + "\n" for line in lines))

    def drifted(self, last_run):
        return decision.drifted(last_run, decision.agent_files())

    def owed(self, last_run):
        return decision.owed_restarts(last_run, dict(self.states), decision.agent_files())

    def test_in_place(self):
        self.assertEqual(([], []), (self.drifted(self.last_run), self.owed(self.last_run)))

    def test_reads_no_file_twice_nor_the_collector(self):
        # A converged host's look reads each small file once, and the
        # collector's executable (over 100 MB) not at all.
        self.write(self.collector, "the collector\n")
        read = []
        digest = decision.file_sha256
        decision.file_sha256 = lambda path: read.append(path) or digest(path)
        try:
            self.assertEqual([], self.owed(self.last_run))
        finally:
            decision.file_sha256 = digest
        self.assertEqual(sorted(decision.AGENT_FILES), sorted(read))

    def test_a_service_on_an_older_environment_file(self):
        # The installer rewrote the environment file (the last run kept its
        # new digest) but the collector still runs on the old one.
        self.write(self.paths["otel-collector.env"], "GATEWAY_TOKEN=new\n")
        self.record_inputs("otel-custom-metrics")
        last_run = dict(self.last_run, files=decision.agent_files())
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
             lambda: self.write(decision.drop_in("otel-process-metrics"), "[Service]\n"), ["otel-process-metrics"]),
            ("a drop-in in force", lambda: (self.write(decision.drop_in("otel-process-metrics"), "[Service]\n"),
                                            self.record_inputs("otel-process-metrics",
                                                               [decision.drop_in("otel-process-metrics")])), []),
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
        with mock.patch.object(decision, "environment_token", lambda: ""):
            found = decision.decide(None, PARAMS, record(PARAMS, **self.last_run), KEY, DIGEST, INSTALLED, True, NOW,
                                    3600)
        self.assertEqual(["drift: config.yaml", "restart owed"], found.reasons)
        self.assertEqual("drift: config.yaml", found.summary)
