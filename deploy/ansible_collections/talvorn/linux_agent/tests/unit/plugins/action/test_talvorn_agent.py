# -*- coding: utf-8 -*-
"""The role's action on the control machine: the role's variables checked
and turned into the module's arguments, in the role's names."""

from __future__ import absolute_import, division, print_function

__metaclass__ = type

import os
import time
import unittest
from unittest import mock

import yaml
from ansible.errors import AnsibleConnectionFailure

from ansible_collections.talvorn.linux_agent.tests.unit.helpers import ROLE
from ansible_collections.talvorn.linux_agent.plugins.module_utils import talvorn_agent as shared
from ansible_collections.talvorn.linux_agent.plugins.action import talvorn_agent as action


class Arguments(unittest.TestCase):
    """The rules the action checks before anything reaches the host, in the
    role's variable names."""

    def test_messages_name_role_variables(self):
        base = dict(state="present", state_dir="/var/lib/talvorn-linux-agent", gateway="gw", ou="ou-1")
        cases = [
            ("a gateway, an OU and a token", dict(base, token="t"), []),
            ("an API key pair", dict(base, api_key_id="k", api_key_secret="s"), []),
            ("no OU", {k: v for k, v in base.items() if k != "ou"},
             ["talvorn_agent_state is present but all of the following are missing: talvorn_agent_ou"]),
            ("neither gateway nor OU", dict(state="present", state_dir="/s"),
             ["talvorn_agent_state is present but all of the following are missing: "
              "talvorn_agent_gateway, talvorn_agent_ou"]),
            ("removal needs neither", dict(state="absent", state_dir="/s"), []),
            ("a token and an API key", dict(base, token="t", api_key_id="k", api_key_secret="s"),
             ["parameters are mutually exclusive: talvorn_agent_token|talvorn_agent_api_key_id"]),
            ("an API key without its secret", dict(base, api_key_id="k"),
             ["parameters are required together: talvorn_agent_api_key_id, talvorn_agent_api_key_secret"]),
            ("no state folder", {k: v for k, v in base.items() if k != "state_dir"},
             ["missing required arguments: talvorn_agent_state_dir"]),
            ("an unknown state", dict(base, state="latest"),
             ["value of talvorn_agent_state must be one of: present, absent, got: latest"]),
        ]
        for label, args, errors in cases:
            with self.subTest(label):
                self.assertEqual(errors, action.argument_errors(args))

    def test_declared_variables_in_ansibles_words(self):
        # The play's values against meta/argument_specs.yml, as Ansible's
        # own check of a role's variables reads them.
        def template(value):
            return value

        self.assertEqual([], action.declared_errors({"talvorn_agent_force": True, "inventory_hostname": "web1"},
                                                    template))
        errors = action.declared_errors({"talvorn_agent_force": "maybe", "talvorn_agent_state": "latest"}, template)
        self.assertEqual(2, len(errors))
        # "of type <class 'str'>" before ansible-core 2.19, "of type str" since.
        self.assertRegex(errors[0], r"^argument 'talvorn_agent_force' is of type .*str.* and we were unable "
                                    r"to convert to bool")
        self.assertEqual("value of talvorn_agent_state must be one of: present, absent, got: latest", errors[1])

    def test_unknown_role_variables_named(self):
        def template(value):
            return value

        play = {"talvorn_agent_gatway": "gw", "talvorn_agent_gateway": "gw", "talvorn_agent_colour": "red",
                # What the role's task itself leaves in a host's variables.
                "talvorn_agent_run": {}, "talvorn_agent_entity_id": "51a5610e", "talvorn_agent_reinstallation": False,
                "talvorn_agentless": 1, "inventory_hostname": "web1"}
        self.assertEqual(["talvorn_agent_colour is not a variable of the role talvorn.linux_agent.talvorn_agent",
                          "talvorn_agent_gatway is not a variable of the role talvorn.linux_agent.talvorn_agent "
                          "(did you mean talvorn_agent_gateway?)"], action.declared_errors(play, template))

    def test_arguments_from_the_role_variables(self):
        with open(os.path.join(ROLE, "defaults", "main.yml"), encoding="utf-8") as source:
            defaults = yaml.safe_load(source)
        # Every argument the action does not add itself has a role variable.
        self.assertEqual([], [name for name in shared.ARGUMENT_SPEC if name not in shared.NOT_ROLE_VARIABLES
                              and "talvorn_agent_" + name not in defaults])
        play = dict(defaults, inventory_hostname="web1", vault_secret="s3cret",
                    talvorn_agent_deb={"amd64": "/p/amd64.deb"}, talvorn_agent_binary="/b/agent",
                    talvorn_agent_gateway="gw", talvorn_agent_ou="{{ ou }}", ou="ou-1",
                    talvorn_agent_api_key_id="k", talvorn_agent_api_key_secret="{{ vault_secret }}")

        def template(value):
            # "{{ NAME }}" resolved from the play's variables, as the templar does.
            if isinstance(value, str) and value.startswith("{{"):
                return play[value.strip("{} ")]
            return value

        args = action.from_variables({}, play, template)
        self.assertEqual(("web1", {"amd64": "/p/amd64.deb"}, "ou-1", "s3cret", False, "12h"),
                         (args["host"], args["sources"], args["ou"], args["api_key_secret"], args["force"],
                          args["token_max_age"]))
        # Empty settings are left out, so that the module's rules see what was given.
        self.assertEqual([], [name for name in ("token", "cluster_name", "release_url", "https_proxy") if name in args])
        self.assertEqual([], action.argument_errors(args))
        # What the task gives wins; the binary's sources follow the source.
        args = action.from_variables({"source": "binary", "ou": "ou-2"}, play, template)
        self.assertEqual(("/b/agent", "ou-2"), (args["sources"], args["ou"]))


class ArgumentSpecs(unittest.TestCase):
    """meta/argument_specs.yml declares every variable the role reads, as
    defaults/main.yml and the module's arguments give them."""

    def test_every_variable_declared_with_its_default(self):
        with open(os.path.join(ROLE, "meta", "argument_specs.yml"), encoding="utf-8") as source:
            options = yaml.safe_load(source)["argument_specs"]["main"]["options"]
        with open(os.path.join(ROLE, "defaults", "main.yml"), encoding="utf-8") as source:
            defaults = yaml.safe_load(source)
        self.assertEqual([], sorted(set(defaults) - set(options)))
        for name, value in defaults.items():
            with self.subTest(name):
                self.assertEqual(value, options[name].get("default"))
        for name, spec in shared.ARGUMENT_SPEC.items():
            if name in shared.NOT_ROLE_VARIABLES:
                continue
            with self.subTest(name):
                option = options["talvorn_agent_" + name]
                self.assertEqual(spec.get("choices"), option.get("choices"))
                self.assertEqual(spec["type"], option["type"] if option["type"] != "raw" else spec["type"])
        for name in ("talvorn_agent_report_expiry_within", "talvorn_agent_report_file",
                     "talvorn_agent_batch_size", "talvorn_agent_max_fail_percentage"):
            self.assertIn(name, options)


class TimeLimit(unittest.TestCase):
    """The role's task on a host within talvorn_agent_timeout: a host that
    does not answer is unreachable then."""

    def plugin(self, answer_after):
        plugin = action.ActionModule.__new__(action.ActionModule)
        removed = []
        plugin._remove_tmp_path = removed.append  # pylint: disable=protected-access

        def execute(**_kwargs):
            time.sleep(answer_after)
            return {"changed": False}
        plugin._execute_module = execute  # pylint: disable=protected-access
        return plugin, removed

    def test_a_host_that_does_not_answer_is_unreachable(self):
        plugin, _removed = self.plugin(answer_after=5)
        started = time.monotonic()
        with self.assertRaises(AnsibleConnectionFailure) as failed:
            plugin._within(1, plugin._on_host, {"host": "web3"}, {}, {})  # pylint: disable=protected-access
        self.assertLess(time.monotonic() - started, 4)
        self.assertEqual("talvorn-linux-agent: no answer from web3 within 1 s (talvorn_agent_timeout)",
                         str(failed.exception))

    def test_in_time_and_without_a_limit(self):
        for limit in (5, 0):
            with self.subTest(limit):
                plugin, _removed = self.plugin(answer_after=0)
                self.assertEqual({"changed": False},
                                 plugin._within(limit, plugin._on_host, {"host": "web1"}, {}, {}))  # pylint: disable=protected-access

    def test_the_variable_and_its_default(self):
        self.assertEqual((900, 60, 0), (action.time_limit({}, str), action.time_limit({"talvorn_agent_timeout": 60}, int),
                                        action.time_limit({"talvorn_agent_timeout": 0}, int)))
        with mock.patch.object(action, "DEFAULT_TIMEOUT", 5):
            self.assertEqual(5, action.time_limit({}, str))
