# -*- coding: utf-8 -*-
"""The play's report, from the results the role's task brought back."""

from __future__ import absolute_import, division, print_function

__metaclass__ = type

import json
import os
import tempfile
import unittest

from ansible_collections.talvorn.linux_agent.tests.unit.helpers import NOW
from ansible_collections.talvorn.linux_agent.plugins.action import talvorn_agent as action
from ansible_collections.talvorn.linux_agent.plugins.callback import talvorn_agent_report as report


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
            "1 unreachable, 2 with a token expiring within 7d; collector 0.113.0: 4\n"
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
                          "tokens expiring": 2, "changed_by": {"OU changed": 1, "drift": 1},
                          "collector_versions": {"0.113.0": 4}}, written["totals"])

    def test_one_report_for_a_play_in_batches(self):
        """Each batch starts the play again (a copy with the same id): one
        report for them all; another play has its own."""
        shown = []
        callback = report.CallbackModule()
        callback._display = type("Display", (), {"display": lambda _, text: shown.append(text)})()
        callback.get_option = {"expiry_within": "7d"}.get
        moved = {"changed": True, "reason": "settings or installer changed",
                 "reasons": ["collector 0.113.0 -> 0.166.0"], "collector_version": "0.166.0", "token_expires_at": ""}
        saved_check = report.context.CLIARGS
        report.context.CLIARGS = {"check": False}
        try:
            for play_id, host in (("play-1", "u1"), ("play-1", "u2"), ("play-2", "u3")):
                callback.v2_playbook_on_play_start(type("Play", (), {"_uuid": play_id})())
                callback.v2_runner_on_ok(self.Result(host, moved))
            callback.v2_playbook_on_stats(None)
        finally:
            report.context.CLIARGS = saved_check
        self.assertEqual(["2 hosts: 0 in place, 2 changed (collector 0.113.0 -> 0.166.0: 2), 0 with exports failing, "
                          "0 failed, 0 unreachable, 0 with a token expiring within 7d; collector 0.166.0: 2",
                          "1 hosts: 0 in place, 1 changed (collector 0.113.0 -> 0.166.0: 1), 0 with exports failing, "
                          "0 failed, 0 unreachable, 0 with a token expiring within 7d; collector 0.166.0: 1"],
                         [text.split("*\n", 1)[1].split("\n", 1)[0] for text in shown])

    def test_the_play_overrides_the_options(self):
        answer = {"changed": False, "reason": "in place", "reasons": [], "collector_version": "0.113.0",
                  "token_expires_at": "2026-12-30T09:30:00Z", "report_settings": {"expiry_within": "30d"}}
        shown, written = self.play([("web1", answer, "talvorn_agent")], {"expiry_within": "7d"})
        self.assertEqual("1 hosts: 1 in place, 0 changed, 0 with exports failing, 0 failed, 0 unreachable, "
                         "1 with a token expiring within 30d; collector 0.113.0: 1\n"
                         "Tokens expiring within 30d: web1 (2026-12-30T09:30:00Z)",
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

    def test_a_fleet_in_an_incident(self):
        """Hosts in natural order, a validation failure on one line, failed
        hosts with their collector's version, the totals per version."""
        refused = {"msg": "Warning: Gateway refused this host's token (HTTP 401)", "collector_version": "0.113.0",
                   "exports_failing": ["metrics", "logs"],
                   "exports_failing_since": {"metrics": "2026-12-16T08:00:00Z", "logs": "2026-12-16T08:00:05Z"}}
        in_place = {"changed": False, "reason": "in place", "reasons": [], "collector_version": "0.113.0",
                    "token_expires_at": ""}
        invalid = {"msg": "Validation of arguments failed:\nUnsupported parameters: talvorn_agent_gatway\n"
                          "talvorn_agent_ou must be a string"}
        results = [("h10", refused, "failed"), ("h2", refused, "failed"), ("h1", in_place, "talvorn_agent"),
                   ("h9", dict(in_place, collector_version="0.166.0"), "talvorn_agent"), ("h11", invalid, "failed")]
        shown, written = self.play(results, {"expiry_within": "7d"})
        self.assertEqual(
            "5 hosts: 2 in place, 0 changed, 2 with exports failing, 3 failed, 0 unreachable, "
            "0 with a token expiring within 7d; collector 0.113.0: 3, 0.166.0: 1\n"
            "HOST  COLLECTOR  TOKEN EXPIRES  WHAT HAPPENED\n"
            "h2    0.113.0    -              exports failing: metrics since 2026-12-16T08:00:00Z, logs since "
            "2026-12-16T08:00:05Z; failed: Warning: Gateway refused this host's token (HTTP 401)\n"
            "h10   0.113.0    -              exports failing: metrics since 2026-12-16T08:00:00Z, logs since "
            "2026-12-16T08:00:05Z; failed: Warning: Gateway refused this host's token (HTTP 401)\n"
            "h11   -          -              failed: Validation of arguments failed: Unsupported parameters: "
            "talvorn_agent_gatway; talvorn_agent_ou must be a string", shown[0].split("*\n", 1)[1].rstrip("\n"))
        self.assertEqual(["h1", "h2", "h9", "h10", "h11"], [h["host"] for h in written["hosts"]])
        self.assertEqual(["h2", "h10"], written["exports_failing"])

    def test_natural_order(self):
        names = ["web10", "db1", "web2", "web1a", "web1", "10", "9", "web02"]
        self.assertEqual(["9", "10", "db1", "web1", "web1a", "web02", "web2", "web10"],
                         sorted(names, key=report.natural_key))
