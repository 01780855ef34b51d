# -*- coding: utf-8 -*-
"""The module's documentation, as its argument spec says and ansible-doc
shows it."""

from __future__ import absolute_import, division, print_function

__metaclass__ = type

import os
import subprocess
import unittest

import yaml

from ansible_collections.talvorn.linux_agent.tests.unit.helpers import COLLECTIONS
from ansible_collections.talvorn.linux_agent.plugins.modules import talvorn_agent as module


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
