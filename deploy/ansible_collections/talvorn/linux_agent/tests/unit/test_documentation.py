# -*- coding: utf-8 -*-
"""The collection's documentation as ansible-doc shows it (with the whole of
ansible-core, which the module's own tests do not have)."""

from __future__ import absolute_import, division, print_function

__metaclass__ = type

import os
import subprocess
import unittest

import yaml

from ansible_collections.talvorn.linux_agent.tests.unit.helpers import COLLECTIONS
from ansible_collections.talvorn.linux_agent.plugins.modules import talvorn_agent as module


class Documentation(unittest.TestCase):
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
