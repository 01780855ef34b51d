# -*- coding: utf-8 -*-
"""What the module and the plugins share: a token's expiry, durations, the
installer's records on a host (the table the installer's tests read too),
the installer of each architecture."""

from __future__ import absolute_import, division, print_function

__metaclass__ = type

import base64
import hashlib
import json
import os
import tempfile
import unittest

from ansible_collections.talvorn.linux_agent.tests.unit.helpers import CASES, host_record_cases, place_record
from ansible_collections.talvorn.linux_agent.plugins.module_utils import talvorn_agent as shared
from ansible_collections.talvorn.linux_agent.plugins.module_utils import talvorn_agent_decision as decision


class TokenExpiry(unittest.TestCase):
    def test_exp_claim_as_the_installer_reads_it(self):
        # The installer's test reads the same cases.
        with open(os.path.join(CASES, "token_expiry_cases.json"), encoding="utf-8") as source:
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
                self.assertEqual(case["exp"], shared.jwt_expiry(token))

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
                self.assertEqual(expected, decision.expiry_line(exp, now))

    def test_durations(self):
        cases = [("12h", 43200), ("1h", 3600), (" 90 m ", 5400), ("2d", 172800), ("30", 30),
                 ("30s", 30), ("", None), ("1.5h", None), ("-1h", None), ("1w", None), ("h", None)]
        for text, expected in cases:
            with self.subTest(text):
                self.assertEqual(expected, shared.seconds(text))


class HostRecordCases(unittest.TestCase):
    """The installer's records on the host, read as the installer's tests
    read the same rows (tests/unit/cases/host_record_cases.json)."""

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


class Architectures(unittest.TestCase):
    def test_uname_names(self):
        self.assertEqual({"x86_64": "amd64", "aarch64": "arm64"}, shared.ARCHITECTURES)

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
