"""The Ansible role's module and filters, without a host: token expiry,
what makes the installer run, what --diff shows, the installer of each
architecture, and the module's documentation as ansible-doc shows it.

    /usr/bin/python3 tests/ansible/talvorn_agent_module_test.py
"""

import base64
import hashlib
import importlib.util
import json
import os
import subprocess
import sys
import tempfile
import unittest

import yaml

ROLE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "deploy", "ansible",
                    "roles", "talvorn_agent")
SOURCE = os.path.join(ROLE, "..", "..", "..", "..")


def load(name, *path):
    """One of the role's files, all named talvorn_agent.py, as module `name`."""
    spec = importlib.util.spec_from_file_location(name, os.path.join(ROLE, *path))
    loaded = importlib.util.module_from_spec(spec)
    sys.modules[name] = loaded
    spec.loader.exec_module(loaded)
    return loaded


# The module imports the shared code as Ansible gives it to modules.
shared = load("ansible.module_utils.talvorn_agent", "module_utils", "talvorn_agent.py")
module = load("talvorn_agent_module", "library", "talvorn_agent.py")
filters = load("talvorn_agent_filters", "filter_plugins", "talvorn_agent.py")
action = load("talvorn_agent_action", "action_plugins", "talvorn_agent.py")

NOW = 1797413400  # 2026-12-16T09:30:00Z


def jwt(payload):
    def part(data):
        return base64.urlsafe_b64encode(json.dumps(data).encode()).rstrip(b"=").decode()
    return "%s.%s.c2lnbmF0dXJl" % (part({"alg": "RS256", "typ": "JWT"}), part(payload))


class TokenExpiry(unittest.TestCase):
    def test_exp_claim_as_the_installer_reads_it(self):
        # The installer's test reads the same cases.
        with open(os.path.join(SOURCE, "tests", "support", "token_expiry_cases.json"), encoding="utf-8") as source:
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
                self.assertEqual(case["exp"], module.jwt_expiry(token))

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
                self.assertEqual(expected, module.expiry_line(exp, now))

    def test_durations(self):
        cases = [("12h", 43200), ("1h", 3600), (" 90 m ", 5400), ("2d", 172800), ("30", 30),
                 ("30s", 30), ("", None), ("1.5h", None), ("-1h", None), ("1w", None), ("h", None)]
        for text, expected in cases:
            with self.subTest(text):
                self.assertEqual(expected, module.seconds(text))


PARAMS = dict(gateway="gw.example", ou="ou-1", cluster_name="", token="", api_key_id="key-1",
              api_key_secret="s3cret-key", release_url="", force=False, token_max_age="12h")
KEY = b"k" * 32
DIGEST = "a" * 64
INSTALLED = "b" * 64


def record(params, **changes):
    base = {"version": module.RECORD_VERSION, "installer": DIGEST, "installer_sha256": INSTALLED,
            "settings": module.setting_hashes(KEY, params), "succeeded_at": NOW - 60}
    base.update(changes)
    return base


class Decide(unittest.TestCase):
    """What makes the installer run on a host whose installer is in place."""

    def setUp(self):
        self.inactive = []
        self.env_token = ""
        self.saved = module.inactive_services, module.environment_token
        module.inactive_services = lambda: self.inactive
        module.environment_token = lambda: self.env_token

    def tearDown(self):
        module.inactive_services, module.environment_token = self.saved

    def decide(self, params, old, artefact=DIGEST, installed=INSTALLED, in_place=True):
        return module.decide(params, old, KEY, artefact, installed, in_place, NOW, 3600)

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
        ]
        for label, params, old, kwargs, reasons, summary in cases:
            with self.subTest(label):
                decision = self.decide(params, old, **kwargs)
                self.assertEqual(reasons, decision.reasons)
                self.assertEqual(summary, decision.summary)

    def test_inactive_service(self):
        self.inactive = ["otel-process-metrics"]
        decision = self.decide(PARAMS, record(PARAMS))
        self.assertEqual(["not active: otel-process-metrics"], decision.reasons)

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
                decision = self.decide(params, record(params, succeeded_at=NOW - age))
                self.assertEqual(reasons, decision.reasons)


class Diff(unittest.TestCase):
    def test_names_settings_never_secrets(self):
        params = dict(PARAMS, token="tok-new-secret", api_key_secret="s3cret-new", gateway="gw2")
        decision = module.Decision()
        for name, secret in (("gateway", False), ("token", True), ("api_key_secret", True)):
            decision.add(name + " changed", "settings or installer changed")
            decision.changed.append((name, secret))
        decision.add("installer changed", "settings or installer changed")
        diff = module.settings_diff(params, decision, {"installer": DIGEST}, "c" * 64, "arm64")
        self.assertEqual("installer: sha256 %s\ngateway: (as at the last successful run)\n"
                         "token: (as at the last successful run)\n"
                         "api_key_secret: (as at the last successful run)\n" % DIGEST, diff["before"])
        self.assertEqual("installer: sha256 %s (arm64)\ngateway: gw2\ntoken: (changed, not shown)\n"
                         "api_key_secret: (changed, not shown)\n" % ("c" * 64), diff["after"])

    def test_new_host(self):
        params = dict(PARAMS, token="tok-secret")
        decision = module.Decision()
        decision.add("new host", "no earlier successful run")
        diff = module.settings_diff(params, decision, {}, DIGEST, "amd64")
        self.assertEqual("", diff["before"])
        self.assertNotIn("tok-secret", diff["after"])
        self.assertNotIn("s3cret-key", diff["after"])
        self.assertIn("api_key_id: key-1\n", diff["after"])


class Architectures(unittest.TestCase):
    def test_uname_names(self):
        self.assertEqual({"x86_64": "amd64", "aarch64": "arm64"}, module.ARCHITECTURES)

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
                # The role's filter, as the play calls it.
                self.assertEqual(expected, filters.FilterModule().filters()["talvorn_agent_by_architecture"](value))

    def test_paths_of_a_play(self):
        hosts = [
            {"talvorn_agent_deb": {"amd64": "/p/amd64.deb", "arm64": "/p/arm64.deb"}},
            {"talvorn_agent_source": "deb", "talvorn_agent_deb": "/p/amd64.deb"},
            {"talvorn_agent_source": "binary", "talvorn_agent_binary": "/b/agent",
             "talvorn_agent_deb": "/p/unused.deb"},
            {"talvorn_agent_state": "absent", "talvorn_agent_deb": "/p/removed.deb"},
            {},
        ]
        self.assertEqual(["/b/agent", "/p/amd64.deb", "/p/arm64.deb"], filters.installer_paths(hosts))

    def test_digests_on_the_control_machine(self):
        with tempfile.TemporaryDirectory() as folder:
            package = os.path.join(folder, "agent.deb")
            with open(package, "wb") as out:
                out.write(b"x" * (3 << 20))  # more than one block read
            self.assertEqual({package: hashlib.sha256(b"x" * (3 << 20)).hexdigest()},
                             filters.sha256([package, os.path.join(folder, "missing.deb")]))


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

    def test_the_role_passes_every_argument(self):
        with open(os.path.join(ROLE, "tasks", "run.yml"), encoding="utf-8") as source:
            task = yaml.safe_load(source)[0]
        self.assertEqual(sorted(shared.ARGUMENT_SPEC), sorted(task["talvorn_agent"]))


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
        shown = subprocess.run(["ansible-doc", "-M", os.path.join(ROLE, "library"), "talvorn_agent"],
                               capture_output=True, text=True, check=False,
                               env=dict(os.environ, ANSIBLE_NOCOLOR="1", PAGER="cat"))
        self.assertEqual(0, shown.returncode, shown.stderr)
        self.assertEqual("", shown.stderr)
        self.assertIn("OPTIONS (= is mandatory):", shown.stdout)
        self.assertIn("= state_dir", shown.stdout)
        examples = shown.stdout.index("EXAMPLES:")
        returns = shown.stdout.index("RETURN VALUES:")
        self.assertIn("- name: Run talvorn-linux-agent unless the host is in place",
                      shown.stdout[examples:returns])
        for name in yaml.safe_load(module.RETURN):
            with self.subTest(name):
                self.assertIn("- " + name, shown.stdout[returns:])


if __name__ == "__main__":
    unittest.main()
