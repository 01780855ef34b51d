# -*- coding: utf-8 -*-
"""The module on a host, with Ansible's own module object: commands through
run_command, a failed run's record, the checks of its arguments, the
removal's places."""

from __future__ import absolute_import, division, print_function

__metaclass__ = type

import contextlib
import json
import os
import tempfile
import unittest
from unittest import mock

from ansible.module_utils import basic
from ansible.module_utils.common.text.converters import to_bytes

try:
    from ansible.module_utils.testing import patch_module_args
except ImportError:  # ansible-core before 2.19
    @contextlib.contextmanager
    def patch_module_args(args):
        with mock.patch.object(basic, "_ANSIBLE_ARGS", to_bytes(json.dumps({"ANSIBLE_MODULE_ARGS": args}))):
            yield

from ansible_collections.talvorn.linux_agent.tests.unit.helpers import KEY, NOW, PARAMS, record
from ansible_collections.talvorn.linux_agent.plugins.module_utils import talvorn_agent as shared
from ansible_collections.talvorn.linux_agent.plugins.module_utils import talvorn_agent_decision as decision
from ansible_collections.talvorn.linux_agent.plugins.module_utils import talvorn_agent_install as install
from ansible_collections.talvorn.linux_agent.plugins.module_utils import talvorn_agent_records as records
from ansible_collections.talvorn.linux_agent.plugins.module_utils import talvorn_agent_removal as removal
from ansible_collections.talvorn.linux_agent.plugins.modules import talvorn_agent as module


class Exited(Exception):
    """The module's exit_json or fail_json, with what it answered."""


def ansible_module(args, spec=None, check_mode=False):
    """An AnsibleModule given `args`, as Ansible would start one; its
    exit_json and fail_json raise Exited with the answer."""
    given = dict(args, _ansible_check_mode=check_mode, _ansible_remote_tmp="/tmp", _ansible_keep_remote_files=False)
    with patch_module_args(given):
        built = basic.AnsibleModule(argument_spec=spec or {}, supports_check_mode=True)

    def answer(**result):
        raise Exited(result)
    built.exit_json = answer
    built.fail_json = lambda **result: answer(failed=True, **result)
    return built


class Commands(unittest.TestCase):
    def test_a_missing_program_fails_the_host(self):
        with self.assertRaises(Exited) as exited:
            shared.run(ansible_module({}), ["/nonexistent/apt-get", "install"])
        self.assertEqual("/nonexistent/apt-get could not be run: No such file or directory",
                         exited.exception.args[0]["msg"])
        self.assertIsNone(shared.run(ansible_module({}), ["/nonexistent/agent"], must_start=False))

    def test_arguments_and_environment_as_given(self):
        done = shared.run(ansible_module({}), ["/bin/sh", "-c", 'echo "$1|$TALVORN_X|${HOME:-none}"', "sh", "$HOME ~"],
                          env={"TALVORN_X": "1"})
        self.assertEqual((0, "$HOME ~|1|none\n"), (done.returncode, done.stdout))
        self.assertNotIn("TALVORN_X", os.environ)


class FailedRun(unittest.TestCase):
    """A failed run keeps the record of the last successful one, marked, so
    that the next play retries the host for what really differs."""

    def setUp(self):
        self.folder = tempfile.TemporaryDirectory()
        self.addCleanup(self.folder.cleanup)
        root = self.folder.name
        self.installer = os.path.join(root, "talvorn-linux-agent")
        with open(self.installer, "w", encoding="utf-8") as out:
            out.write("#!/bin/sh\necho '[ERROR] Deployment failed: gateway refused the token' >&2\nexit 1\n")
        os.chmod(self.installer, 0o755)
        for target, name, value in ((records, "FACT_FILE", os.path.join(root, "facts.d", "talvorn_agent.fact")),
                                    (install, "UNITS", ())):
            patcher = mock.patch.object(target, name, value)
            patcher.start()
            self.addCleanup(patcher.stop)

    def test_the_record_survives_and_the_host_is_retried(self):
        params = dict(PARAMS, token="tok-2", api_key_id="", api_key_secret="", state_dir=self.folder.name,
                      host="web1", source="binary", binary_dest=self.installer)
        old = record(dict(params, token="tok-1"))
        records.write_private(os.path.join(self.folder.name, records.KEY_FILE), KEY.hex() + "\n")
        records.write_private(os.path.join(self.folder.name, records.RECORD_FILE), json.dumps(old))
        with mock.patch.object(decision, "service_states", lambda _module: dict.fromkeys(decision.UNITS, "active")):
            found = decision.decide(None, params, old, KEY, old["installer"], old["installer_sha256"], True, NOW, 3600)
        self.assertEqual(["token changed"], found.reasons)
        host = mock.Mock(record=old, status={}, exports=None, state_dir=self.folder.name, installer=self.installer,
                         record_path=os.path.join(self.folder.name, records.RECORD_FILE),
                         status_path=os.path.join(self.folder.name, records.STATUS_FILE))
        host.status_seen.return_value = {}
        built = ansible_module({})
        built.params.update(params)
        with self.assertRaises(Exited) as exited:
            install.run_and_record(built, host, found, dict(backups=[], backups_removed=[], token_expires_at=""))
        self.assertEqual("[ERROR] Deployment failed: gateway refused the token", exited.exception.args[0]["msg"])
        kept = records.read_record(host.record_path)
        self.assertEqual(dict(old, failed=kept["failed"]), kept)
        self.assertEqual(["token changed"], kept["failed"]["reasons"])
        # The next play, and its check mode: retried for the token, not new.
        with mock.patch.object(decision, "service_states", lambda _module: dict.fromkeys(decision.UNITS, "active")):
            again = decision.decide(None, params, kept, KEY, old["installer"], old["installer_sha256"], True, NOW, 3600)
        self.assertEqual(["last run failed", "token changed"], again.reasons)


class ArgumentChecks(unittest.TestCase):
    def answer(self, **params):
        built = ansible_module({})
        built.params.update(dict(collector_version="", secret_words=[]), **params)
        try:
            module.check_collector_version(built)
            module.check_secret_words(built)
        except Exited as exited:
            return exited.args[0]["msg"]
        return built.params["collector_version"], built.params["secret_words"]

    def test_collector_version(self):
        cases = [
            ("unset", None, ("", "")),
            ("the installer's own", "0.113.0", ("0.113.0", "")),
            ("newer", "0.166.0", ("0.166.0", "")),
            ("older", "0.112.0", "talvorn_agent_collector_version must be a collector release 0.MINOR.PATCH from "
                                 "0.113.0 on: '0.112.0'"),
            ("not a release", "v0.120.0", "talvorn_agent_collector_version must be a collector release "
                                          "0.MINOR.PATCH from 0.113.0 on: 'v0.120.0'"),
            ("a leading zero", "0.0120.0", "talvorn_agent_collector_version must be a collector release "
                                           "0.MINOR.PATCH from 0.113.0 on: '0.0120.0'"),
        ]
        for label, value, expected in cases:
            with self.subTest(label):
                self.assertEqual(expected, self.answer(collector_version=value))

    def test_secret_words(self):
        cases = [
            ("none", [], ("", "")),
            ("joined", ["db_pass", " pin ", "x.key-2"], ("", "db_pass,pin,x.key-2")),
            ("a space inside", ["db pass", "ok"], "talvorn_agent_secret_words: each word of letters, digits, _, - "
                                                  "and . only, not 'db pass'"),
            ("a comma", ["a,b"], "talvorn_agent_secret_words: each word of letters, digits, _, - and . only, "
                                 "not 'a,b'"),
        ]
        for label, words, expected in cases:
            with self.subTest(label):
                self.assertEqual(expected, self.answer(secret_words=words))

    def test_given_to_the_installer(self):
        params = dict(PARAMS, collector_version="0.166.0", secret_words="db_pass,pin")
        env = install.installer_environment(params, {"PATH": "/usr/bin", "TALVORN_COLLECTOR_VERSION": "0.120.0",
                                                     "TALVORN_SECRET_WORDS": "session"})
        self.assertEqual(("0.166.0", "db_pass,pin"), (env["TALVORN_COLLECTOR_VERSION"], env["TALVORN_SECRET_WORDS"]))
        # Empty: neither the role's nor the session's.
        env = install.installer_environment(PARAMS, {"TALVORN_COLLECTOR_VERSION": "0.120.0"})
        self.assertNotIn("TALVORN_COLLECTOR_VERSION", env)


class Removal(unittest.TestCase):
    def test_storage_and_kept_unit_copies_go_the_entity_stays(self):
        with tempfile.TemporaryDirectory() as root:
            data = os.path.join(root, "tvn-collector-agent")
            storage = os.path.join(data, "storage")
            os.makedirs(os.path.join(storage, "exporter_otlphttp"))
            unit = os.path.join(root, "otel-collector.service")
            copy = unit + ".42.2026-12-16@09:30:00~"
            for path in (os.path.join(data, "entity_id"), unit, copy):
                with open(path, "w", encoding="utf-8") as out:
                    out.write("x\n")
            built = ansible_module({})
            built.params.update(host="web1", deb_dest="", binary_dest="", state_dir=os.path.join(root, "state"),
                                purge=False)
            answers = {"dpkg-query": (1, "", ""), "systemctl": (0, "", "")}
            built.run_command = lambda argv, **_kw: answers[argv[0]]
            with mock.patch.multiple(removal, AGENT_PATHS=(), STORAGE_DIR=storage, UNITS=("otel-collector",),
                                     SYSTEM_LINK="", FACT_FILE="", unit_file=lambda _unit: unit,
                                     drop_in_dir=lambda _unit: unit + ".d"), \
                    self.assertRaises(Exited) as exited:
                removal.absent(built)
            self.assertEqual((True, "talvorn-linux-agent removed from web1"),
                             (exited.exception.args[0]["changed"], exited.exception.args[0]["msg"]))
            self.assertEqual(["entity_id"], os.listdir(data))
            self.assertEqual([], [path for path in (unit, copy) if os.path.exists(path)])


class Writes(unittest.TestCase):
    def test_a_failed_write_leaves_the_old_file(self):
        with tempfile.TemporaryDirectory() as root:
            path = os.path.join(root, "status.json")
            records.write_private(path, "old\n")

            def broken(out):
                out.write(b"half")
                raise OSError("disk full")
            with self.assertRaises(OSError):
                records.replace_file(path, broken, 0o600)
            self.assertEqual(["status.json"], os.listdir(root))
            with open(path, encoding="utf-8") as source:
                self.assertEqual("old\n", source.read())
            records.write_private(path, "new\n", mode=0o755)
            self.assertEqual("0o755", oct(os.stat(path).st_mode & 0o777))
