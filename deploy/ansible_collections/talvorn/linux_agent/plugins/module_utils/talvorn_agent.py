# -*- coding: utf-8 -*-
"""What the talvorn_agent role's module (on the host) and its plugins (on the
control machine) share: the agent's places on a host, the installer of each
architecture, file digests, the commands the module runs, the module's
arguments and their rules, and the reading of a token's expiry."""

from __future__ import absolute_import, division, print_function

__metaclass__ = type

import base64
import collections
import hashlib
import json
import math
import os
import re

from ansible_collections.talvorn.linux_agent.plugins.module_utils.talvorn_agent_fact import (
    parse_inputs_record, read_collector_record)

# The agent's places on a host, as the installer writes them.
UNITS = ("otel-collector", "otel-custom-metrics", "otel-process-metrics")
UNIT_DIR = "/etc/systemd/system"
INSTALL_DIR = "/opt/otel-collector"
CONFIG_DIR = "/etc/otel-collector"
LOG_DIR = "/var/log/otel-collector"
AGENT_PATHS = (INSTALL_DIR, CONFIG_DIR, LOG_DIR)
SYSTEM_LINK = "/usr/local/bin/otelcol-contrib"
ENVIRONMENT_FILE = CONFIG_DIR + "/otel-collector.env"
CONFIG_FILE = CONFIG_DIR + "/config.yaml"
COLLECTOR = INSTALL_DIR + "/bin/otelcol-contrib"
COLLECTOR_RECORD = INSTALL_DIR + "/otelcol-contrib.sha256"
RESPONDER = INSTALL_DIR + "/custom-metrics-server.sh"
LOGGER = INSTALL_DIR + "/process-metrics-logger.sh"
DATA_DIR = "/var/lib/tvn-collector-agent"
# The collector's kept positions and its sending queue on disk.
STORAGE_DIR = DATA_DIR + "/storage"
ENTITY_FILE = DATA_DIR + "/entity_id"
DROP_IN = "confinement.conf"
ACCOUNT = "otel"
PACKAGE = "talvorn-linux-agent"
FACT_FILE = "/etc/ansible/facts.d/talvorn_agent.fact"
# The collector release the installer installs when none is asked for.
DEFAULT_COLLECTOR_VERSION = "0.113.0"


def unit_file(unit):
    return "%s/%s.service" % (UNIT_DIR, unit)


def drop_in_dir(unit):
    return "%s/%s.service.d" % (UNIT_DIR, unit)


def inputs_record(unit):
    """Where the installer records the digests of what the unit's service
    was last started with."""
    return "%s/%s.inputs.sha256" % (DATA_DIR, unit)


def drop_in(unit):
    return "%s/%s" % (drop_in_dir(unit), DROP_IN)


# What each service runs with, in the order the installer records them;
# a unit's drop-in, where there is one, comes last.
INPUTS = {
    "otel-custom-metrics": (RESPONDER, ENVIRONMENT_FILE, unit_file("otel-custom-metrics")),
    "otel-process-metrics": (LOGGER, unit_file("otel-process-metrics")),
    "otel-collector": (COLLECTOR, CONFIG_FILE, ENVIRONMENT_FILE, unit_file("otel-collector")),
}
# The agent's files that the installer writes and a hand may change: their
# digests after a successful run are kept, and a difference is drift.
AGENT_FILES = (ENVIRONMENT_FILE, CONFIG_FILE, RESPONDER, LOGGER) + tuple(unit_file(u) for u in UNITS) \
    + tuple(drop_in(u) for u in UNITS)


def short_name(path):
    """How a report names one of the agent's files: its name, and for a
    drop-in its folder too."""
    folder, name = path.rsplit("/", 1)
    return "%s/%s" % (folder.rsplit("/", 1)[1], name) if folder.endswith(".service.d") else name


def read_text(path):
    """The file's text, or None when it cannot be read (missing, a folder,
    not text)."""
    try:
        with open(path, "r", encoding="utf-8") as source:
            return source.read()
    except (OSError, UnicodeDecodeError):
        return None


def collector_record(path=COLLECTOR_RECORD):
    """The installer's record of the collector (read_collector_record), or
    None when there is none to read."""
    return read_collector_record(read_text(path))


def read_inputs_record(path):
    """A service's inputs record as parse_inputs_record reads it; empty when
    it cannot be read, so that every input counts as changed."""
    text = read_text(path)
    return parse_inputs_record(text) if text is not None else {}


def environment_value(written):
    """A value of the environment file as the installer writes it after
    KEY= (EnvironmentValue: unquoted, or in double quotes with a backslash
    before each of '"', '\\', '`' and '$'), read back."""
    if len(written) >= 2 and written[0] == written[-1] == '"':
        return re.sub(r"\\(.)", r"\1", written[1:-1])
    return written


# uname's machine name -> the Debian architecture of the package and binary.
ARCHITECTURES = {"x86_64": "amd64", "aarch64": "arm64"}


def by_architecture(value):
    """talvorn_agent_deb or talvorn_agent_binary as a mapping of Debian
    architecture to path: a mapping as given, without empty entries; a single
    path is the amd64 one."""
    if isinstance(value, dict):
        return {str(arch): str(path) for arch, path in value.items() if path}
    return {"amd64": str(value)} if value else {}


def file_sha256(path):
    """The file's SHA-256 digest in hex, or "" when it cannot be read."""
    digest = hashlib.sha256()
    try:
        with open(path, "rb") as source:
            for block in iter(lambda: source.read(1 << 20), b""):
                digest.update(block)
    except OSError:
        return ""
    return digest.hexdigest()


# A command's outcome, as run gives it.
Completed = collections.namedtuple("Completed", ("returncode", "stdout", "stderr"))


def run(module, argv, env=None, must_start=True):
    """Runs `argv` on the host through the module (its arguments as they
    are: no shell, no expansion of ~ or $), with `env` as its whole
    environment when given; the completed run's status, output and error
    output. A program that cannot be started fails the host naming it, or
    gives None when not `must_start`."""
    saved = None
    if env is not None:
        saved = dict(os.environ)
        os.environ.clear()
        os.environ.update(env)
    try:
        status, out, err = module.run_command(argv, expand_user_and_vars=False, errors="surrogate_or_replace",
                                              handle_exceptions=False)
        return Completed(status, out, err)
    except OSError as error:
        if not must_start:
            return None
        module.fail_json(changed=False, msg="%s could not be run: %s" % (argv[0], error.strerror or error))
    finally:
        if saved is not None:
            os.environ.clear()
            os.environ.update(saved)
    return None  # not reached: fail_json exits


# The module's arguments. The role passes each from the variable
# talvorn_agent_NAME, leaving out the empty optional ones, so that the rules
# below see only what was given.
ARGUMENT_SPEC = dict(
    state=dict(type="str", default="present", choices=["present", "absent"]),
    host=dict(type="str", default=""),
    source=dict(type="str", default="deb", choices=["deb", "binary"]),
    sources=dict(type="raw", default=""),
    digests=dict(type="dict", default={}),
    staged=dict(type="path", default=""),
    binary_dest=dict(type="path", default=""),
    deb_dest=dict(type="path", default=""),
    deb_installer=dict(type="path", default=""),
    state_dir=dict(type="path", required=True),
    gateway=dict(type="str"),
    ou=dict(type="str"),
    cluster_name=dict(type="str"),
    token=dict(type="str", no_log=True),
    api_key_id=dict(type="str"),
    api_key_secret=dict(type="str", no_log=True),
    release_url=dict(type="str"),
    collector_version=dict(type="str"),
    secret_words=dict(type="list", elements="str", default=[], no_log=False),
    https_proxy=dict(type="str", no_log=True),
    no_proxy=dict(type="str"),
    force=dict(type="bool", default=False),
    token_max_age=dict(type="str", default="12h", no_log=False),
    token_renew_before=dict(type="str", default="1h", no_log=False),
    purge=dict(type="bool", default=False),
)
# A token given directly and an API key pair to exchange for one cannot
# both be meant; the secret of the pair comes with its identifier.
RULES = dict(
    required_if=[("state", "present", ("gateway", "ou"))],
    mutually_exclusive=[("token", "api_key_id")],
    required_together=[("api_key_id", "api_key_secret")],
)
# Arguments that are not role variables of the same name.
NOT_ROLE_VARIABLES = {"host": "inventory_hostname", "sources": "talvorn_agent_deb or talvorn_agent_binary",
                      "digests": "the play's digests",
                      "staged": "the installer put on the host"}


def role_variable(name):
    return NOT_ROLE_VARIABLES.get(name, "talvorn_agent_" + name)


def role_argument_spec():
    """ARGUMENT_SPEC and RULES under the role's variable names, for checks
    whose messages name what the administrator sets."""
    spec = {role_variable(name): dict(option) for name, option in ARGUMENT_SPEC.items()}
    rules = {
        "required_if": [(role_variable(key), value, tuple(role_variable(n) for n in names))
                        for key, value, names in RULES["required_if"]],
        "mutually_exclusive": [tuple(role_variable(n) for n in group) for group in RULES["mutually_exclusive"]],
        "required_together": [tuple(role_variable(n) for n in group) for group in RULES["required_together"]],
    }
    return spec, rules


def seconds(text):
    """A duration: a number of seconds, or a number followed by s, m, h or d."""
    match = re.fullmatch(r"\s*(\d+)\s*([smhd]?)\s*", str(text))
    if not match:
        return None
    return int(match.group(1)) * {"": 1, "s": 1, "m": 60, "h": 3600, "d": 86400}[match.group(2)]


# The last second of year 9999: the latest expiry there is.
LAST_EXPIRY = 253402300799
_BASE64URL = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"


def base64url_decode(text):
    """The bytes of base64url text, with or without "=" padding, or None for
    any other character, padding anywhere but at the end, or a length no
    encoding has. Bits after the last whole byte are ignored."""
    length = len(text)
    if length and text.endswith("="):
        if length % 4:
            return None
        length -= 2 if text.endswith("==") else 1
    if length % 4 == 1 or any(c not in _BASE64URL for c in text[:length]):
        return None
    body = text[:length]
    return base64.urlsafe_b64decode(body + "=" * (-len(body) % 4))


def _no_constant(name):
    raise ValueError(name)


def _finite_float(text):
    value = float(text)
    if math.isinf(value):
        raise ValueError(text)
    return value


def _finite_int(text):
    value = int(text)
    float(value)  # OverflowError beyond a double's range, as a JSON reader refuses it
    return value


def _json_object(part):
    raw = base64url_decode(part)
    if raw is None or b"\0" in raw:
        return None
    try:
        document = json.loads(raw.decode("utf-8"), parse_constant=_no_constant,
                              parse_float=_finite_float, parse_int=_finite_int)
    except (ValueError, OverflowError):
        return None
    return document if isinstance(document, dict) else None


def jwt_expiry(token):
    """The "exp" claim of a JSON Web Token, in whole seconds since the epoch,
    as the installer reads it: three dot-separated parts, the header and the
    payload base64url text of a JSON object each, and the payload's "exp" a
    number from 0 to LAST_EXPIRY, a fraction dropped. None for any other text
    (an opaque token carries no expiry). Nothing is verified."""
    parts = (token or "").split(".")
    if len(parts) != 3 or _json_object(parts[0]) is None:
        return None
    payload = _json_object(parts[1])
    exp = payload.get("exp") if payload is not None else None
    if isinstance(exp, bool) or not isinstance(exp, (int, float)):
        return None
    exp = math.floor(exp)
    return exp if 0 <= exp <= LAST_EXPIRY else None
