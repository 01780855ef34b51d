# -*- coding: utf-8 -*-
"""The role's records on a host: the digests a later play may trust."""

from __future__ import absolute_import, division, print_function

__metaclass__ = type

import os
import tempfile
import time
import unittest

from ansible_collections.talvorn.linux_agent.plugins.module_utils import talvorn_agent as shared
from ansible_collections.talvorn.linux_agent.plugins.module_utils import talvorn_agent_records as records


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
            saved, records.time = records.time, clock(changed + 10**9)
            try:
                self.assertEqual({}, records.identities([path, os.path.join(folder, "missing")]))
            finally:
                records.time = saved
            saved, records.time = records.time, clock(changed + 3 * 10**9)
            try:
                kept = records.identities([path])
            finally:
                records.time = saved
            self.assertEqual(shared.file_sha256(path), kept[path]["sha256"])
            # A record's digest is trusted while the file is that file ...
            record = {"identities": {path: dict(kept[path], sha256="c" * 64)}}
            self.assertEqual("c" * 64, records.known_sha256(path, record))
            # ... and not once it was rewritten, even to its size and times.
            before = os.stat(path)
            time.sleep(0.05)  # past a tick of the file system's clock, as the record's two seconds are
            with open(path, "w", encoding="utf-8") as out:
                out.write("installer 2\n")
            os.utime(path, ns=(before.st_atime_ns, before.st_mtime_ns))
            self.assertEqual(shared.file_sha256(path), records.known_sha256(path, record))
            for broken in ({}, {"identities": []}, {"identities": {path: {"sha256": "c" * 64}}}):
                self.assertEqual(shared.file_sha256(path), records.known_sha256(path, broken))
