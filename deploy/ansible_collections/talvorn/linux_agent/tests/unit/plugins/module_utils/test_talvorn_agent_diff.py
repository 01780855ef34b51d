# -*- coding: utf-8 -*-
"""What --diff shows and what is kept of a drifted file: settings named,
never a secret; the proxy's password masked."""

from __future__ import absolute_import, division, print_function

__metaclass__ = type

import os
import tempfile
import time
import unittest
from unittest import mock

from ansible_collections.talvorn.linux_agent.tests.unit.helpers import NOW, PARAMS, KEY, DIGEST, INSTALLED, record
from ansible_collections.talvorn.linux_agent.plugins.module_utils import talvorn_agent_decision as decision
from ansible_collections.talvorn.linux_agent.plugins.module_utils import talvorn_agent_diff as diff_utils
from ansible_collections.talvorn.linux_agent.plugins.module_utils import talvorn_agent_install as install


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
                self.assertEqual(shown, diff_utils.proxy_shown(url))

    def test_environment_not_arguments(self):
        params = dict(PARAMS, https_proxy="http://fleet:pr0xy-pw@proxy.example:3128", no_proxy="10.0.0.0/8")
        session = {"PATH": "/usr/bin", "https_proxy": "http://old:3128", "HTTPS_PROXY": "http://old:3128",
                   "no_proxy": "old", "TALVORN_GATEWAY_TOKEN": "from-the-session"}
        env = install.installer_environment(params, session)
        self.assertEqual({"PATH": "/usr/bin", "HTTPS_PROXY": params["https_proxy"], "NO_PROXY": "10.0.0.0/8",
                          "TALVORN_API_KEY_SECRET": "s3cret-key"}, env)
        # Without a proxy from the role, the session's stays.
        env = install.installer_environment(PARAMS, session)
        self.assertEqual(("http://old:3128", "http://old:3128", "old"),
                         (env["https_proxy"], env["HTTPS_PROXY"], env["no_proxy"]))

    def test_a_changed_proxy_and_its_diff(self):
        old_params = dict(PARAMS, https_proxy="http://fleet:old-pw@proxy.example:3128")
        params = dict(PARAMS, https_proxy="http://fleet:pr0xy-pw@proxy.example:3128", no_proxy="10.0.0.0/8")
        with mock.patch.object(decision, "service_states", lambda _module: dict.fromkeys(decision.UNITS, "active")), \
                mock.patch.object(decision, "environment_token", lambda: ""):
            found = decision.decide(None, params, record(old_params), KEY, DIGEST, INSTALLED, True, NOW, 3600)
        self.assertEqual(["proxy changed"], found.reasons)
        diff = diff_utils.settings_diff(params, found, {}, DIGEST, "amd64")
        self.assertEqual("https_proxy: http://fleet:***@proxy.example:3128\nno_proxy: 10.0.0.0/8\n", diff["after"])
        self.assertEqual("an error naming ******** and ********",
                         diff_utils.mask("an error naming %s and pr0xy-pw" % params["https_proxy"], params))


class Diff(unittest.TestCase):
    def test_names_settings_never_secrets(self):
        params = dict(PARAMS, token="tok-new-secret", api_key_secret="s3cret-new", gateway="gw2")
        found = decision.Decision()
        for name, secret in (("gateway", False), ("token", True), ("api_key_secret", True)):
            found.add(name + " changed", "settings or installer changed")
            found.changed.append((name, secret))
        found.add("installer changed", "settings or installer changed")
        diff = diff_utils.settings_diff(params, found, {"installer": DIGEST}, "c" * 64, "arm64")
        self.assertEqual("installer: sha256 %s\ngateway: (as at the last successful run)\n"
                         "token: (as at the last successful run)\n"
                         "api_key_secret: (as at the last successful run)\n" % DIGEST, diff["before"])
        self.assertEqual("installer: sha256 %s (arm64)\ngateway: gw2\ntoken: (changed, not shown)\n"
                         "api_key_secret: (changed, not shown)\n" % ("c" * 64), diff["after"])

    def test_new_host(self):
        params = dict(PARAMS, token="tok-secret")
        found = decision.Decision()
        found.add("new host", "no earlier successful run")
        diff = diff_utils.settings_diff(params, found, {}, DIGEST, "amd64")
        self.assertEqual("", diff["before"])
        self.assertNotIn("tok-secret", diff["after"])
        self.assertNotIn("s3cret-key", diff["after"])
        self.assertIn("api_key_id: key-1\n", diff["after"])


class KeptFiles(unittest.TestCase):
    """What --diff shows of a drifted file, and the copy kept before the
    installer puts it back."""

    def setUp(self):
        self.folder = tempfile.TemporaryDirectory()
        root = self.folder.name
        self.env = os.path.join(root, "otel-collector.env")
        self.config = os.path.join(root, "config.yaml")
        self.saved = diff_utils.AGENT_FILES, diff_utils.ENVIRONMENT_FILE
        diff_utils.AGENT_FILES, diff_utils.ENVIRONMENT_FILE = (self.env, self.config), self.env
        with open(self.env, "w", encoding="utf-8") as out:
            out.write('GATEWAY_OTLP_ENDPOINT=https://gw.example\nGATEWAY_TOKEN="tok-exchanged-9Qz"\n'
                      "HTTPS_PROXY=http://fleet:pr0xy-pw@proxy.example:3128\n")
        with open(self.config, "w", encoding="utf-8") as out:
            out.write("receivers:\n  otlp: {}\n")

    def tearDown(self):
        diff_utils.AGENT_FILES, diff_utils.ENVIRONMENT_FILE = self.saved
        self.folder.cleanup()

    def test_diff_against_what_the_installer_wrote(self):
        params = dict(PARAMS, https_proxy="http://fleet:pr0xy-pw@proxy.example:3128")
        diff_utils.keep_files(self.folder.name, params)
        with open(os.path.join(self.folder.name, "files.json"), encoding="utf-8") as source:
            kept = source.read()
        self.assertEqual([], [secret for secret in ("tok-exchanged-9Qz", "pr0xy-pw") if secret in kept])
        self.assertEqual("0o600", oct(os.stat(os.path.join(self.folder.name, "files.json")).st_mode & 0o777))
        with open(self.config, "a", encoding="utf-8") as out:
            out.write("  edited: by hand\n")
        with open(self.env, "a", encoding="utf-8") as out:
            out.write("EXTRA=1\n")
        found = decision.Decision()
        found.add("drift: config.yaml", "drift: config.yaml")
        found.add("drift: otel-collector.env", "drift: config.yaml")
        diffs = diff_utils.files_diff(params, found, self.folder.name)
        self.assertEqual([self.env + " (on the host)", self.config + " (on the host)"],
                         [diff["before_header"] for diff in diffs])
        self.assertEqual(("receivers:\n  otlp: {}\n  edited: by hand\n", "receivers:\n  otlp: {}\n"),
                         (diffs[1]["before"], diffs[1]["after"]))
        self.assertEqual('GATEWAY_OTLP_ENDPOINT=https://gw.example\nGATEWAY_TOKEN=********\n'
                         "HTTPS_PROXY=http://fleet:***@proxy.example:3128\nEXTRA=1\n", diffs[0]["before"])
        # Not drifted, or nothing kept (a run of an older role): no diff.
        self.assertEqual([], diff_utils.files_diff(params, decision.Decision(), self.folder.name))
        os.unlink(os.path.join(self.folder.name, "files.json"))
        self.assertEqual([], diff_utils.files_diff(params, found, self.folder.name))

    def test_drifted_files_kept_masked_and_bounded(self):
        """A drifted file is copied, root-only, with no secret in it; each
        file keeps its newest KEPT_COPIES copies, and an older copy that
        still holds a token (kept before copies were masked) is masked."""
        params = dict(PARAMS, token="tok-given-7Hh", https_proxy="http://fleet:pr0xy-pw@proxy.example:3128")
        with open(self.config, "a", encoding="utf-8") as out:
            out.write("  headers: {authorization: tok-given-7Hh}\n")
        found = decision.Decision()
        for name in ("otel-collector.env", "config.yaml"):
            found.add("drift: " + name, "drift: " + name)
        found.add("restart owed", "restart owed")
        # Copies of earlier plays: the oldest one unmasked, of an older role.
        earlier = ["%s.%d.2026-12-1%d@09:30:00~" % (self.env, 100 + day, day) for day in range(1, 5)]
        for path in earlier:
            with open(path, "w", encoding="utf-8") as out:
                out.write('GATEWAY_TOKEN="tok-rotated-%s"\n' % path[-12:-10])
        unrelated = os.path.join(self.folder.name, "otel-collector.env.new")
        with open(unrelated, "w", encoding="utf-8") as out:
            out.write("not a copy\n")
        made, removed = diff_utils.back_up_drift(params, found, now=NOW)
        stamp = time.strftime("%Y-%m-%d@%H:%M:%S", time.localtime(NOW))
        self.assertEqual(["%s.%d.%s~" % (path, os.getpid(), stamp) for path in (self.env, self.config)], made)
        with open(made[0], encoding="utf-8") as source:
            self.assertEqual('GATEWAY_OTLP_ENDPOINT=https://gw.example\nGATEWAY_TOKEN=********\n'
                             "HTTPS_PROXY=http://fleet:***@proxy.example:3128\n", source.read())
        with open(made[1], encoding="utf-8") as source:
            self.assertEqual("receivers:\n  otlp: {}\n  headers: {authorization: ********}\n", source.read())
        self.assertEqual(["0o600", "0o600"], [oct(os.stat(path).st_mode & 0o777) for path in made])
        # The newest three of the environment file's: two earlier and this one.
        self.assertEqual(earlier[:2], removed)
        self.assertEqual(earlier[2:] + made[:1], diff_utils.kept_copies(self.env))
        for path in earlier[2:]:
            with open(path, encoding="utf-8") as source:
                self.assertEqual("GATEWAY_TOKEN=********\n", source.read())
        self.assertTrue(os.path.exists(unrelated))
        # Nothing drifted: nothing copied, nothing removed.
        self.assertEqual(([], []), diff_utils.back_up_drift(params, decision.Decision(), now=NOW))
