# -*- coding: utf-8 -*-
"""The module's documentation, as its argument spec says."""

from __future__ import absolute_import, division, print_function

__metaclass__ = type

import unittest

import yaml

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
