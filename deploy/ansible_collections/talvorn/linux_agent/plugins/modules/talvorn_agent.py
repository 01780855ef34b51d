#!/usr/bin/python
# -*- coding: utf-8 -*-
"""Runs talvorn-linux-agent on the host only when the host is not already in
the wanted state, or takes the agent off the host. See DOCUMENTATION."""

from __future__ import absolute_import, division, print_function

__metaclass__ = type

DOCUMENTATION = r"""
---
module: talvorn_agent
short_description: Runs talvorn-linux-agent on a host that is not in place, or removes the agent
description:
  - With I(state=present), decides in one call whether the host is in place, that is when
    the installer (package or binary) of the host's architecture is the one
    given by I(digests), every setting is that of the last successful run,
    the three services are active, and the token in force is not due for
    renewal. Then the result is C(ok) and nothing runs.
  - Otherwise the installer runs with the settings (gateway, OU and cluster
    name on its command line; the token, the API key secret and the release
    site in its environment, never on a command line) and the result is
    C(changed). When the host's installer differs from I(digests), the
    module returns I(needs_installer) without running anything, so that the
    role's action puts the installer on the host (I(staged)) and calls it again.
  - What the last successful run was is kept in I(state_dir) (mode 0700) as
    C(fingerprint) (mode 0600), an HMAC-SHA256 of each setting under the
    random key in C(fingerprint.key) (mode 0600), the installer's digests
    (with each file's size, inode and times, so that a file unchanged since
    is not read again) and the time of the run. It reveals no setting and no
    secret. A failed run leaves no fingerprint, so the next play runs the
    installer again.
  - A token given directly, or an exchanged one found in the host's
    environment file, that is a JWT with a numeric C(exp) claim is read for
    that claim only; it is never verified, printed or returned.
  - In check mode nothing is written, started or fetched; the result says
    whether the installer would run and why. With C(--diff) the changed
    settings are named (secret values are never shown), and each drifted file is shown as a
    diff of the file on the host against what the installer writes (the file as the last
    successful run left it, kept in I(state_dir) as C(files.json), the environment file's
    token and proxy password masked on both sides).
  - A drifted file is copied beside itself with a time stamp before the installer puts it
    back (as Ansible's C(backup) option does); I(backups) names the copies.
  - In the same call, the collector's own metrics on C(localhost:8888) tell whether its exports
    are accepted (C(otelcol_exporter_sent_*) and C(otelcol_exporter_send_failed_*) per signal,
    against the previous play's look kept in I(state_dir)); a signal whose exports failed since,
    with none sent, makes the host not in place (reason "exports failing" and the signals). When
    some were sent and some failed since, the counters are read again until the signal's next
    export is counted (up to 40 s), and it is failing when that export failed.
  - In the same call, the digests of the agent's files (the environment file, the
    configuration, the two helper programs, the unit files and their drop-ins) are compared
    with those the last successful run left; a file changed since is drift
    (reported as C(drift) and the name) and runs the installer, which puts it back. So does a
    C(restart owed), an active service running on inputs other than those on disk, as
    the installer's record of what each service was started with (in
    C(/var/lib/tvn-collector-agent)) says.
  - The host's state is left for fact gathering in C(/etc/ansible/facts.d/talvorn_agent.fact)
    (C(ansible_local.talvorn_agent)), a program that reports the installer's and the
    collector's versions, the entity ID, gateway, OU and cluster name, the services' states,
    the token's expiry, the last run's time and result, the last play's look at the host
    (C(last_seen)) and the collector's exports; no secret and no token.
  - With I(state=absent), the removal of the installer's manual page (three
    services stopped and disabled, unit files and their drop-in folders
    removed, C(/opt/otel-collector),
    C(/etc/otel-collector), C(/var/log/otel-collector) and
    C(/usr/local/bin/otelcol-contrib) removed), then what the role brought.
    The entity file and the account C(otel) stay unless I(purge) is set. The local fact goes too.
  - Through the role's action, each option the task does not give takes the value of the
    play's variable C(talvorn_agent_NAME) for the option C(NAME), when there is one (the
    role's task gives none); I(host) is the inventory name and I(sources) the variable
    C(talvorn_agent_deb) or C(talvorn_agent_binary), as I(source) says. An empty value
    is left out.
version_added: "1.0.0"
author: talvorn-linux-agent maintainers (@talvorn)
options:
  state:
    description: C(present) to install or leave a host in place alone, C(absent) to remove the agent.
    type: str
    choices: [present, absent]
    default: present
  host:
    description: The host's name as the reports show it (the inventory name).
    type: str
    default: ""
  source:
    description:
      - C(deb) to install the Debian package with apt-get, C(binary) for the bare installer.
    type: str
    choices: [deb, binary]
    default: deb
  sources:
    description:
      - The package or binary on the control machine for each Debian architecture, as a
        mapping (C(amd64), C(arm64)); a single path is the amd64 one.
    type: raw
    default: ""
  digests:
    description:
      - The SHA-256 digest of each package or binary on the control machine, by path,
        computed by the role's action on the control machine for each host's task; a path
        without one cannot be installed.
    type: dict
    default: {}
  binary_dest:
    description: Where the bare installer is on the host (source C(binary)).
    type: path
    default: ""
  deb_dest:
    description: Where the package is kept on the host (source C(deb)).
    type: path
    default: ""
  deb_installer:
    description: The installer that the package installs.
    type: path
    default: ""
  state_dir:
    description: The folder of the fingerprint and its key on the host.
    type: path
    required: true
  gateway:
    description: The installer's C(--gateway).
    type: str
  ou:
    description: The installer's C(--ou). With I(gateway), required for I(state=present).
    type: str
  cluster_name:
    description: The installer's C(--cluster-name), when not empty.
    type: str
  token:
    description: The gateway token, given to the installer as C(TALVORN_GATEWAY_TOKEN).
    type: str
  api_key_id:
    description:
      - The installer's C(--api-key-id), when not empty. Given with I(api_key_secret), never
        with I(token).
    type: str
  api_key_secret:
    description: The API key secret, given to the installer as C(TALVORN_API_KEY_SECRET).
    type: str
  release_url:
    description: The collector release site, given to the installer as C(TALVORN_RELEASE_URL).
    type: str
  https_proxy:
    description:
      - The HTTPS proxy, C(http://[USER:PASSWORD@]HOST:PORT), given to the installer as
        C(HTTPS_PROXY) in its environment (never on its command line); the installer
        keeps it for the collector. A change runs the installer (reason C(proxy changed));
        C(--diff) shows it with the password as C(***). It is kept only as a keyed hash and
        never shown.
    type: str
  no_proxy:
    description: The hosts reached without the proxy, given to the installer as C(NO_PROXY).
    type: str
  staged:
    description:
      - The package or binary of the host's architecture, put on the host by the role's
        action; it is installed (package) or moved (binary) into place before the run.
    type: path
    default: ""
  force:
    description: Run the installer even on a host in place.
    type: bool
    default: false
  token_max_age:
    description:
      - For an exchanged token without an C(exp) claim, the age of the last successful
        run after which the installer runs again. Seconds, or a number and C(s), C(m),
        C(h) or C(d).
    type: str
    default: 12h
  token_renew_before:
    description:
      - For a token with an C(exp) claim, how long before it expires an exchanged
        token is renewed, and a given token fails the host. Same form as I(token_max_age).
    type: str
    default: 1h
  purge:
    description: With I(state=absent), remove the entity file and the account C(otel) too.
    type: bool
    default: false
notes:
  - Supports check mode and diff mode.
  - The token and the API key secret are no_log arguments; run the module with
    pipelining so that no file holding them is written on the host.
"""

EXAMPLES = r"""
- name: Run talvorn-linux-agent unless the host is in place
  talvorn_agent:
    host: "{{ inventory_hostname }}"
    source: binary
    sources: {amd64: /srv/build/talvorn-linux-agent}
    digests: {/srv/build/talvorn-linux-agent: 6f1c0b9e0d2a4c1d7e8f90a1b2c3d4e5f60718293a4b5c6d7e8f9001a2b3c4d5}
    binary_dest: /usr/local/sbin/talvorn-linux-agent
    state_dir: /var/lib/talvorn-linux-agent
    gateway: gateway.example.com
    ou: 0b6d8c52-3f1e-4d4a-9b55-2c7e1f0a9d31
    token: "{{ vault_talvorn_agent_token }}"

- name: Take the agent off the host, identity and account too
  talvorn_agent:
    state: absent
    binary_dest: /usr/local/sbin/talvorn-linux-agent
    deb_dest: /var/cache/talvorn-linux-agent/talvorn-linux-agent.deb
    state_dir: /var/lib/talvorn-linux-agent
    purge: true
"""

RETURN = r"""
msg:
  description:
    - What happened on the host, one line. Failures carry the installer's C([ERROR])
      line or the warning that fails the host instead.
  returned: always
  type: str
  sample: "talvorn-linux-agent in place on web1: entity ID 51a5610e-0b7e-4c5e-9a3d-2f1e0c9b8a76, installer not run"
architecture:
  description: The host's Debian architecture, whose package or binary was chosen.
  returned: state=present
  type: str
  sample: arm64
needs_installer:
  description: The host's installer differs from the wanted one; nothing was run (not in check mode).
  returned: state=present
  type: bool
ran:
  description: Whether the installer ran.
  returned: state=present
  type: bool
reason:
  description: Why the installer ran (or would run), in short, or C(in place).
  returned: state=present
  type: str
  sample: settings or installer changed
reasons:
  description: Each reason the installer runs or would run.
  returned: state=present
  type: list
  elements: str
  sample: [token changed, release URL changed]
entity_id:
  description: The host's entity ID, when known.
  returned: state=present
  type: str
reinstallation:
  description: The installer found an existing entity ID.
  returned: state=present
  type: bool
collector_version:
  description: The collector's version on the host, from the installer's record of it, or empty.
  returned: state=present
  type: str
  sample: 0.113.0
token_expires_at:
  description: When the token in force on the host expires (UTC), when it is a JWT with an expiry, or empty.
  returned: state=present
  type: str
  sample: "2026-12-23T09:30:00Z"
exit_status:
  description: The installer's exit status (0 when it did not run).
  returned: state=present
  type: int
backups:
  description: The copies of the drifted files made before the installer put them back.
  returned: state=present, when the installer ran or failed after copying
  type: list
  elements: str
  sample: [/etc/otel-collector/config.yaml.1234.2026-12-16@09:30:00~]
exports_failing:
  description: The signals (metrics, logs, traces) whose exports the collector's counters show failing.
  returned: state=present; on failure, when there are some
  type: list
  elements: str
  sample: [metrics, logs]
exports_failing_since:
  description: Per failing signal, since when (UTC) at the latest it has been failing.
  returned: state=present; on failure, when there are some
  type: dict
  sample: {metrics: "2026-12-16T08:00:00Z"}
"""

import hashlib
import hmac
import json
import os
import re
import shutil
import subprocess
import time

from ansible.module_utils.basic import AnsibleModule
from ansible.module_utils.six.moves.urllib.parse import urlsplit
from ansible_collections.talvorn.linux_agent.plugins.module_utils import talvorn_agent_fact as fact
from ansible_collections.talvorn.linux_agent.plugins.module_utils.talvorn_agent import (
    ACCOUNT, AGENT_FILES, AGENT_PATHS, ARCHITECTURES, ARGUMENT_SPEC, COLLECTOR, DATA_DIR, ENTITY_FILE,
    ENVIRONMENT_FILE, FACT_FILE, INPUTS, PACKAGE, RULES, SYSTEM_LINK, UNITS, by_architecture,
    collector_record, environment_value, seconds, file_sha256, inputs_record, jwt_expiry, read_inputs_record,
    read_text, short_name, unit_file, drop_in, drop_in_dir)

KEY_FILE = "fingerprint.key"
RECORD_FILE = "fingerprint"
RECORD_VERSION = 2
STATUS_FILE = "status.json"
# The settings in the fingerprint, with the name a report gives them.
SETTINGS = (("gateway", "gateway"), ("ou", "OU"), ("cluster_name", "cluster name"),
            ("token", "token"), ("api_key_id", "API key"), ("api_key_secret", "API key"),
            ("release_url", "release URL"), ("https_proxy", "proxy"), ("no_proxy", "proxy"))
SECRETS = ("token", "api_key_secret")
# The test export's outcomes that mean the gateway will refuse this host's
# telemetry: they fail the host.
STRICT_WARNINGS = (
    "Warning: Gateway refused this host's token ",
    "Warning: Gateway requires a token and none was given ",
)
VERSION_LINE = re.compile(r"^\[INFO\] Talvorn Linux Agent v(\S+)$", re.M)
ENTITY_LINE = re.compile(r"✓ (?:New entity ID generated|Existing entity ID found): (\S+)")


def run(argv, env=None):
    return subprocess.run(argv, stdin=subprocess.DEVNULL, capture_output=True, text=True,
                          errors="replace", env=env, check=False)


def write_private(path, text):
    """Writes `text` to `path` whole, mode 0600, through a new file renamed
    over the old one."""
    temp = path + ".new"
    try:
        os.unlink(temp)
    except FileNotFoundError:
        pass
    fd = os.open(temp, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW, 0o600)
    with os.fdopen(fd, "w") as out:
        out.write(text)
        out.flush()
        os.fsync(out.fileno())
    os.rename(temp, path)


def read_key(state_dir):
    """The host's fingerprint key, or None when there is none yet."""
    try:
        with open(os.path.join(state_dir, KEY_FILE), "r", encoding="ascii") as source:
            key = bytes.fromhex(source.read().strip())
        return key if len(key) >= 32 else None
    except (FileNotFoundError, ValueError):
        return None


def make_key(state_dir):
    """The host's fingerprint key, made on first use: 32 random bytes."""
    os.makedirs(state_dir, mode=0o700, exist_ok=True)
    os.chmod(state_dir, 0o700)
    key = read_key(state_dir)
    if key is None:
        key = os.urandom(32)
        write_private(os.path.join(state_dir, KEY_FILE), key.hex() + "\n")
    return key


def setting_hashes(key, params):
    """Each setting's HMAC-SHA256 under the host's key."""
    return {name: hmac.new(key, ("%s\0%s" % (name, params[name] or "")).encode(),
                           hashlib.sha256).hexdigest()
            for name, _label in SETTINGS}


def read_record(path):
    try:
        with open(path, "r", encoding="ascii") as source:
            record = json.load(source)
        return record if isinstance(record, dict) else {}
    except (FileNotFoundError, ValueError):
        return {}


def remove_file(path):
    try:
        os.unlink(path)
    except FileNotFoundError:
        pass


def service_states():
    result = run(["systemctl", "is-active", *UNITS])
    return dict(zip(UNITS, result.stdout.split() + [""] * len(UNITS)))


def agent_files():
    """The digest of each of the agent's files on the host, "" for one that
    is not there."""
    return {path: file_sha256(path) for path in AGENT_FILES}


def drifted(record, files):
    """The agent's files whose digests (`files`, as agent_files gives them)
    differ from those the last successful run left, by the names a report
    gives them; nothing when that run kept none."""
    kept = record.get("files")
    if not isinstance(kept, dict):
        return []
    return [short_name(path) for path, digest in files.items() if kept.get(path, "") != digest]


def owed_restarts(record, states, files):
    """The active services (by `states`, as service_states gives them) that
    run on inputs other than those on disk now (`files` holds the digests of
    the agent's files, read once for the whole decision), by the installer's
    record of what each was started with. Only where the last successful
    run's installer kept such records: an installer that keeps none leaves
    nothing to compare."""
    if not record.get("inputs_recorded"):
        return []
    current = dict(files)
    collector = collector_record()
    if collector and collector["executable_sha256"]:
        current[COLLECTOR] = collector["executable_sha256"]

    def digest(path):
        # Each file read once at most, and none whose digest is known: the
        # collector's executable alone is over 100 MB.
        if path not in current:
            current[path] = file_sha256(path)
        return current[path]

    owed = []
    for unit, state in states.items():
        if state != "active":
            continue
        listed = read_inputs_record(inputs_record(unit))
        wanted = list(INPUTS[unit]) + ([drop_in(unit)] if os.path.exists(drop_in(unit)) else [])
        if any(path not in listed for path in wanted) or any(
                digest(path) != recorded for path, recorded in listed.items()):
            owed.append(unit)
    return owed


def entity_id():
    try:
        with open(ENTITY_FILE, "r", encoding="utf-8", errors="replace") as source:
            return source.read().strip()
    except OSError:
        return ""


def utc(epoch):
    return time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(epoch))


def time_left(secs):
    """'23 h 59 min': whole hours and minutes, rounded down."""
    secs = max(0, int(secs))
    return "%d h %d min" % (secs // 3600, secs % 3600 // 60)


def expiry_line(exp, now):
    """The installer's line for a token expiring at `exp`."""
    if exp <= now:
        return "Warning: Gateway token expired at %s" % utc(exp)
    return "Gateway token expires at %s (in %s)" % (utc(exp), time_left(exp - now))


def environment_token():
    """The token in force on the host (its environment file), or ""."""
    try:
        with open(ENVIRONMENT_FILE, "r", encoding="utf-8", errors="replace") as source:
            for line in source:
                if line.startswith("GATEWAY_TOKEN="):
                    return environment_value(line[len("GATEWAY_TOKEN="):].rstrip("\n"))
    except OSError:
        pass
    return ""


def proxy_password(url):
    try:
        return urlsplit(url).password or ""
    except ValueError:
        return ""


def proxy_shown(url):
    """The proxy's address with its password as ***."""
    password = proxy_password(url)
    if not password:
        return url
    scheme, rest = url.split("://", 1) if "://" in url else ("", url)
    userinfo, at, host = rest.rpartition("@")
    user = userinfo.split(":", 1)[0]
    return "%s%s:***@%s" % (scheme + "://" if scheme else "", user, host)


def mask(text, params):
    for value in [params[name] for name in SECRETS] + [params["https_proxy"], proxy_password(params["https_proxy"])]:
        if value:
            text = text.replace(value, "********")
    return text


class Decision:
    """Why the installer must run on this host, if it must."""

    def __init__(self):
        self.reasons = []   # each reason, for reports and check mode
        self.summary = ""   # the first reason, as the run's report gives it
        self.changed = []   # (name, secret) of each changed setting, for --diff

    def add(self, reason, summary):
        self.reasons.append(reason)
        if not self.summary:
            self.summary = summary


def decide(params, record, key, artefact_digest, installer_digest, installer_in_place, now,
           renew_before, exports_now=None):
    """Why the installer must run on this host, if it must: the record of
    the last successful run against the installer, the settings, the
    agent's files, the services and their exports now, and the token."""
    decision = Decision()
    if params["force"]:
        decision.add("forced", "forced")
    if not record or key is None:
        decision.add("new host", "no earlier successful run")
        return decision
    old_settings = record.get("settings")
    if record.get("version") != RECORD_VERSION or not isinstance(old_settings, dict):
        decision.add("settings or installer changed", "settings or installer changed")
        return decision
    if not installer_in_place or record.get("installer") != artefact_digest \
            or record.get("installer_sha256") != installer_digest:
        decision.add("installer changed", "settings or installer changed")
    wanted = setting_hashes(key, params)
    for name, label in SETTINGS:
        if not hmac.compare_digest(str(old_settings.get(name, "")), wanted[name]):
            if label + " changed" not in decision.reasons:
                decision.add(label + " changed", "settings or installer changed")
            decision.changed.append((name, name in SECRETS))
    # One reading of the agent's files and one systemctl call serve every
    # check below.
    files = agent_files()
    states = service_states()
    for name in drifted(record, files):
        decision.add("drift: " + name, "drift: " + name)
    inactive = [unit for unit, state in states.items() if state != "active"]
    if inactive:
        text = "not active: " + ", ".join(inactive)
        decision.add(text, text)
    if owed_restarts(record, states, files):
        decision.add("restart owed", "restart owed")
    if exports_now and exports_now["failing"]:
        text = "exports failing: " + ", ".join(exports_now["failing"])
        decision.add(text, text)
    text = renewal_reason(params, record, now, renew_before)
    if text:
        decision.add(text, text)
    return decision


def renewal_reason(params, record, now, renew_before):
    """Why an exchanged token is due for renewal, or ""."""
    if not params["api_key_id"] or params["token"]:
        return ""
    exp = jwt_expiry(environment_token())
    if exp is not None:
        if exp - now >= renew_before:
            return ""
        if exp <= now:
            return "exchanged token expired at %s" % utc(exp)
        return "exchanged token expires at %s (in %s)" % (utc(exp), time_left(exp - now))
    age = now - float(record.get("succeeded_at", 0))
    max_age = seconds(params["token_max_age"])
    if age >= max_age:
        return "exchanged token is %d s old (max %d s)" % (age, max_age)
    return ""


FILES_FILE = "files.json"
_PROXY_PASSWORD = re.compile(r"(://[^:@/\s]*:)[^@\s]*@")


def shown_text(path, text):
    """An agent's file as a diff may show it: the environment file with the
    token's value as ******** and the proxy's password as ***."""
    if path != ENVIRONMENT_FILE:
        return text
    lines = []
    for line in text.splitlines(True):
        if line.startswith("GATEWAY_TOKEN="):
            line = "GATEWAY_TOKEN=********" + ("\n" if line.endswith("\n") else "")
        elif line.startswith(("HTTPS_PROXY=", "https_proxy=")):
            line = _PROXY_PASSWORD.sub(r"\1***@", line)
        lines.append(line)
    return "".join(lines)


def read_shown(path):
    try:
        with open(path, "r", encoding="utf-8", errors="replace") as source:
            return shown_text(path, source.read())
    except OSError:
        return None


def keep_files(state_dir, params):
    """The agent's files as this successful run of the installer left them
    (the environment file masked, as shown_text does), kept root-only in
    the state folder: what a later --diff compares a drifted file with."""
    kept = {path: read_shown(path) for path in AGENT_FILES}
    text = json.dumps({path: value for path, value in kept.items() if value is not None}, sort_keys=True)
    write_private(os.path.join(state_dir, FILES_FILE), mask(text, params) + "\n")


def files_diff(params, decision, state_dir):
    """For --diff: each drifted file as the host has it against what the
    installer would write, which is what it wrote at the last successful
    run (same settings: the drift is the only change)."""
    names = [reason[len("drift: "):] for reason in decision.reasons if reason.startswith("drift: ")]
    kept = read_record(os.path.join(state_dir, FILES_FILE)) if names else {}
    diffs = []
    for path in AGENT_FILES:
        if short_name(path) not in names or not isinstance(kept.get(path), str):
            continue
        diffs.append({"before_header": "%s (on the host)" % path,
                      "after_header": "%s (as the installer writes it)" % path,
                      "before": mask(read_shown(path) or "", params), "after": kept[path]})
    return diffs


def settings_diff(params, decision, record, artefact_digest, architecture):
    before, after = [], []
    if "new host" in decision.reasons or "settings or installer changed" in decision.reasons:
        names = [(name, name in SECRETS) for name, _label in SETTINGS if params[name]]
    else:
        names = list(decision.changed)
        # A proxy is its address and its exceptions: either changed shows both.
        if any(name in ("https_proxy", "no_proxy") for name, _secret in names):
            names = [item for item in names if item[0] not in ("https_proxy", "no_proxy")] + [
                (name, False) for name in ("https_proxy", "no_proxy") if params[name]]
    if "installer changed" in decision.reasons:
        before.append("installer: sha256 %s" % (record.get("installer") or "unknown"))
    if "installer changed" in decision.reasons or "new host" in decision.reasons:
        after.append("installer: sha256 %s (%s)" % (artefact_digest, architecture))
    for name, secret in names:
        if "new host" not in decision.reasons:
            before.append("%s: (as at the last successful run)" % name)
        value = params[name]
        if name == "https_proxy":
            value = proxy_shown(value)
        after.append("%s: %s" % (name, "(changed, not shown)" if secret else value))
    return {"before_header": "last successful run", "after_header": "this play",
            "before": "".join(line + "\n" for line in before),
            "after": "".join(line + "\n" for line in after)}


def facts(result):
    """What later plays can use: the host's identity."""
    return {"talvorn_agent_entity_id": result["entity_id"],
            "talvorn_agent_reinstallation": result["reinstallation"]}


def installer_environment(params, environ):
    """The installer's environment: the session's, with the secrets, the
    release site and the proxy as the role gives them. A proxy the role
    gives replaces the session's in either spelling."""
    given = (("TALVORN_GATEWAY_TOKEN", params["token"]), ("TALVORN_API_KEY_SECRET", params["api_key_secret"]),
             ("TALVORN_RELEASE_URL", params["release_url"]), ("HTTPS_PROXY", params["https_proxy"]),
             ("NO_PROXY", params["no_proxy"]))
    dropped = {name for name, _value in given if name.startswith("TALVORN_")}
    dropped |= {spelling for name, value in given if name.endswith("PROXY") and value
                for spelling in (name, name.lower())}
    env = {k: v for k, v in environ.items() if k not in dropped}
    env.update((name, value) for name, value in given if value)
    return env


def host_report():
    """What the play's report shows of the host: the collector's version
    and when the token in force expires (a JWT's "exp"), never the token."""
    collector = collector_record()
    found = re.match(r"otelcol-contrib_([0-9][^_]*)_", collector["archive"] or "") if collector else None
    exp = jwt_expiry(environment_token())
    return {"collector_version": found.group(1) if found else "",
            "token_expires_at": utc(exp) if exp is not None else ""}


def file_identity(path):
    """What changes whenever the file's content may have: its size, inode,
    change time (which no program can set back) and modification time;
    None when it cannot be read."""
    try:
        found = os.stat(path)
    except OSError:
        return None
    return [found.st_size, found.st_ino, found.st_ctime_ns, found.st_mtime_ns]


def known_sha256(path, record):
    """The file's digest: the one the last successful run kept for it while
    the file is that very file still (see file_identity), or read anew. The
    installer and the package are the largest files a converged host would
    read on every play."""
    kept = record.get("identities", {}).get(path) if isinstance(record.get("identities"), dict) else None
    if isinstance(kept, dict) and kept.get("identity") is not None and kept.get("identity") == file_identity(path):
        return str(kept.get("sha256", ""))
    return file_sha256(path)


def identities(paths):
    """The identities and digests of `paths` for the record, read after the
    run: those known_sha256 will trust on the next plays. A file changed
    while it was read, or in the last two seconds (a change within the same
    tick of the file system's clock would leave its times as they were), is
    not kept: it is read anew next time."""
    kept = {}
    for path in paths:
        identity, digest = file_identity(path), file_sha256(path)
        if identity is not None and digest and identity == file_identity(path) \
                and identity[2] < time.time_ns() - 2 * 10**9:
            kept[path] = {"identity": identity, "sha256": digest}
    return kept


def installer_paths(params):
    """The files of the installer on the host: the package kept and the
    installer it installed, or the bare installer."""
    if params["source"] == "deb":
        return [params["deb_dest"], params["deb_installer"]]
    return [params["binary_dest"]]


def installer_state(params, record, artefact_digest):
    """The installer the host would run, its digest, and whether it is the
    one of `artefact_digest`."""
    if params["source"] == "deb":
        installer = params["deb_installer"]
        installer_digest = known_sha256(installer, record)
        # The package's installer changed on the host since it was installed
        # from this package: the package goes in again.
        altered = record.get("installer") == artefact_digest \
            and record.get("installer_sha256") != installer_digest
        return installer, installer_digest, known_sha256(params["deb_dest"], record) == artefact_digest \
            and installer_digest != "" and not altered
    installer = params["binary_dest"]
    installer_digest = known_sha256(installer, record)
    return installer, installer_digest, installer_digest == artefact_digest


def install(module, staged):
    """Puts the package or binary that the action staged on the host in
    place: the package kept at deb_dest and installed with apt-get, the
    binary at binary_dest."""
    params = module.params
    dest = params["deb_dest"] if params["source"] == "deb" else params["binary_dest"]
    os.makedirs(os.path.dirname(dest), mode=0o755, exist_ok=True)
    temp = dest + ".new"
    remove_file(temp)
    shutil.copyfile(staged, temp)
    os.chmod(temp, 0o644 if params["source"] == "deb" else 0o755)
    os.rename(temp, dest)
    if params["source"] == "deb":
        # apt-get rather than dpkg: it resolves the package's dependencies
        # from the host's sources; --reinstall puts a rebuilt package of the
        # same version in place.
        done = run(["apt-get", "install", "-y", "-q", "--reinstall", "--no-install-recommends", dest],
                   env=dict(os.environ, DEBIAN_FRONTEND="noninteractive"))
        if done.returncode != 0:
            last = (done.stderr.strip() or done.stdout.strip()).splitlines()[-1:] or [""]
            module.fail_json(changed=True, msg="apt-get install %s failed (status %d): %s" % (
                dest, done.returncode, last[0]))


def fact_program(state_dir):
    """The local fact's program: the collection's talvorn_agent_fact, with
    a shebang and the status file of `state_dir`."""
    # From the module's loader (a zip archive on the host, Ansible's own on
    # the control machine: text or bytes), as inspect.getsource would,
    # without loading inspect on every play.
    source = fact.__loader__.get_source(fact.__name__)
    if isinstance(source, bytes):
        source = source.decode("utf-8")
    default = 'STATUS_FILE = "/var/lib/talvorn-linux-agent/status.json"'
    return "#!/usr/bin/python3\n" + source.replace(
        default, "STATUS_FILE = %r" % os.path.join(state_dir, STATUS_FILE), 1)


def write_status(module, status_path, status):
    """The role's status of the host for its fact, and the fact program,
    each written only when it differs."""
    if module.check_mode:
        return
    text = json.dumps(status, sort_keys=True) + "\n"
    if read_text(status_path) != text:
        write_private(status_path, text)
    program = fact_program(os.path.dirname(status_path))
    if read_text(FACT_FILE) != program:
        os.makedirs(os.path.dirname(FACT_FILE), mode=0o755, exist_ok=True)
        write_private(FACT_FILE, program)
        os.chmod(FACT_FILE, 0o755)


def installer_error(completed):
    errors = [line for line in completed.stderr.splitlines() if line.startswith("[ERROR] ")]
    if errors:
        return errors[-1]
    last = (completed.stderr.strip().splitlines() or [""])[-1]
    return "talvorn-linux-agent exited with status %d: %s" % (completed.returncode, last)


def pick_installer(module):
    """The host's Debian architecture and the digest of its package or
    binary; fails the host when there is none."""
    params = module.params
    machine = os.uname().machine
    architecture = ARCHITECTURES.get(machine)
    if architecture is None:
        module.fail_json(changed=False, msg="talvorn-linux-agent has no build for this host's "
                         "architecture %s (only x86_64 and aarch64 hosts)" % machine)
    kind = "package" if params["source"] == "deb" else "binary"
    path = by_architecture(params["sources"]).get(architecture, "")
    if not path:
        module.fail_json(changed=False, msg="no talvorn-linux-agent %s for %s hosts: talvorn_agent_%s "
                         "names none" % (kind, architecture, params["source"]))
    artefact_digest = (params["digests"] or {}).get(path) or ""
    if not artefact_digest:
        module.fail_json(changed=False, msg="no talvorn-linux-agent %s for %s hosts on the control "
                         "machine: %s not found" % (kind, architecture, path))
    return architecture, artefact_digest


class Host:
    """What the module knows of the host for one call: its architecture and
    installer, the role's record of the last successful run and its key,
    the role's status, and the collector's exports now."""

    def __init__(self, module, now):
        params = module.params
        self.now = now
        self.architecture, self.artefact_digest = pick_installer(module)
        self.state_dir = params["state_dir"]
        self.record_path = os.path.join(self.state_dir, RECORD_FILE)
        self.status_path = os.path.join(self.state_dir, STATUS_FILE)
        self.key = read_key(self.state_dir)
        self.record = read_record(self.record_path) if self.key is not None else {}
        self.status = read_record(self.status_path)
        self.installer, self.installer_digest, self.installer_in_place = installer_state(
            params, self.record, self.artefact_digest)
        previous = self.status.get("exports")
        self.exports = fact.read_exports(previous if isinstance(previous, dict) else None, now)

    def status_seen(self, params, result, outcome, **changes):
        """The role's status after this look at the host: the one kept, with
        this play's look (its time and `outcome`: in place, deployed or
        failed) and the exports now."""
        status = dict(self.status) or dict(
            gateway=params["gateway"], ou=params["ou"], cluster_name=params["cluster_name"],
            installer_version="", token_expires_at=result["token_expires_at"] or None, last_run=None)
        status.update(changes)
        status["last_seen"] = {"time": utc(self.now), "result": outcome}
        status["exports"] = self.exports
        return status


def present(module):
    """state=present: decide, then leave the host alone, say what would
    run, have the installer put on the host, or run it and record it."""
    params = module.params
    now = int(time.time())
    renew_before = seconds(params["token_renew_before"])
    host = Host(module, now)
    if params["token"]:
        exp = jwt_expiry(params["token"])
        if exp is not None and exp - now < renew_before:
            module.fail_json(changed=False, msg=expiry_line(exp, now))
    decision = decide(params, host.record, host.key, host.artefact_digest, host.installer_digest,
                      host.installer_in_place, now, renew_before, host.exports)
    result = dict(changed=False, ran=False, needs_installer=False, architecture=host.architecture,
                  reason=decision.summary or "in place", reasons=decision.reasons, exit_status=0,
                  entity_id=entity_id(), reinstallation=False, backups=[], **host_report())
    result.update(exports_report(host.exports))
    if module._diff and decision.reasons:  # pylint: disable=protected-access
        result["diff"] = [settings_diff(params, decision, host.record, host.artefact_digest,
                                        host.architecture)] + files_diff(params, decision, host.state_dir)
    if not decision.reasons:
        result["msg"] = "talvorn-linux-agent in place on %s: entity ID %s, installer not run" % (
            params["host"], result["entity_id"])
        write_status(module, host.status_path, host.status_seen(params, result, "in place"))
        module.exit_json(ansible_facts=facts(result), **result)
    if module.check_mode:
        result["changed"] = True
        result["msg"] = "talvorn-linux-agent would run the installer on %s (%s): %s" % (
            params["host"], host.architecture, ", ".join(decision.reasons))
        module.exit_json(**result)
    if not host.installer_in_place:
        put_installer_in_place(module, host, result)
    result["backups"] = back_up_drift(module, decision)
    run_and_record(module, host, decision, result)


def exports_report(exports_now):
    """What the result says of the collector's exports: the signals whose
    exports fail and since when (empty when they are accepted or the
    collector's metrics could not be read)."""
    if not exports_now:
        return {"exports_failing": [], "exports_failing_since": {}}
    return {"exports_failing": exports_now["failing"], "exports_failing_since": exports_now["since"]}


def put_installer_in_place(module, host, result):
    """The installer of the host's architecture in place: asked of the
    action when it is not on the host yet, else installed from where the
    action put it."""
    params = module.params
    if not params["staged"]:
        result.update(needs_installer=True, msg="talvorn-linux-agent: the %s installer is to be put on %s" % (
            host.architecture, params["host"]))
        module.exit_json(**result)
    install(module, params["staged"])
    # Whatever the package held before, it is now the one of this play.
    host.installer, host.installer_digest, host.installer_in_place = installer_state(
        params, {}, host.artefact_digest)
    if not host.installer_in_place:
        module.fail_json(changed=True, msg="the installer on %s still differs from the %s %s after it was "
                         "put there" % (params["host"], host.architecture, params["source"]))


def back_up_drift(module, decision):
    """Each of the agent's files changed on the host since the last
    successful run, copied beside itself with a time stamp before the
    installer puts it back (as Ansible's backup option does); their names."""
    names = [reason[len("drift: "):] for reason in decision.reasons if reason.startswith("drift: ")]
    return [module.backup_local(path) for path in AGENT_FILES
            if short_name(path) in names and os.path.isfile(path)]


def installer_argv(installer, params):
    argv = [installer, "--gateway", params["gateway"], "--ou", params["ou"]]
    if params["cluster_name"]:
        argv += ["--cluster-name", params["cluster_name"]]
    if params["api_key_id"]:
        argv += ["--api-key-id", params["api_key_id"]]
    return argv


def run_and_record(module, host, decision, result):
    """Runs the installer; on success records the run (the fingerprint,
    the agent's files as it left them) and reports it, else fails the host
    with the installer's line."""
    params = module.params
    # Until this run succeeds, no fingerprint says the host is in place.
    remove_file(host.record_path)
    key = make_key(host.state_dir)
    status = dict(gateway=params["gateway"], ou=params["ou"], cluster_name=params["cluster_name"],
                  installer_version="", token_expires_at=None, last_run=host.status.get("last_run"))

    def failed(line):
        status["last_run"] = {"time": utc(int(time.time())), "result": "failed: " + line}
        write_status(module, host.status_path, host.status_seen(params, result, "failed", **status))
        # A failure says no more than its line, unless files were backed up
        # or the exports were failing.
        extra = dict(exports_report(host.exports), backups=result["backups"])
        module.fail_json(changed=False, msg=line, **{name: value for name, value in extra.items() if value})

    try:
        completed = run(installer_argv(host.installer, params), env=installer_environment(params, os.environ))
    except OSError as error:
        failed(mask("talvorn-linux-agent could not be run: %s" % error, params))
    strict = read_installer_output(module, completed, result, status)
    if completed.returncode != 0:
        failed(mask(installer_error(completed), params))
    if strict:
        failed(mask(strict[-1], params))
    write_private(host.record_path, json.dumps({
        "version": RECORD_VERSION, "installer": host.artefact_digest,
        "installer_sha256": file_sha256(host.installer), "settings": setting_hashes(key, params),
        "files": agent_files(), "inputs_recorded": all(os.path.exists(inputs_record(u)) for u in UNITS),
        "identities": identities(installer_paths(params)),
        "succeeded_at": int(time.time())}) + "\n")
    keep_files(host.state_dir, params)
    reinstallation = "(reinstallation)" in completed.stdout
    result.update(changed=True, ran=True, exit_status=0, reinstallation=reinstallation, **host_report())
    result["msg"] = "talvorn-linux-agent deployed on %s (%s): %s" % (
        params["host"], decision.summary,
        ("existing entity ID %s (reinstallation)" if reinstallation else "new entity ID %s")
        % result["entity_id"])
    status["last_run"] = {"time": utc(int(time.time())), "result": "deployed (%s)" % ", ".join(decision.reasons)}
    write_status(module, host.status_path, host.status_seen(params, result, "deployed", **status))
    module.exit_json(ansible_facts=facts(result), **result)


def read_installer_output(module, completed, result, status):
    """What the installer's output tells: its warnings (shown), the entity
    ID and the installer's version (kept), the token in force's expiry;
    returns the warnings that fail the host."""
    params = module.params
    lines = completed.stdout.splitlines()
    strict = [line for line in lines if line.startswith(STRICT_WARNINGS)]
    for line in lines:
        if line.startswith("Warning: ") and line not in strict:
            module.warn(mask(line, params))
    found = ENTITY_LINE.findall(completed.stdout)
    if found:
        result["entity_id"] = found[-1]
    version = VERSION_LINE.findall(completed.stdout)
    status["installer_version"] = version[-1] if version else ""
    exp = jwt_expiry(environment_token())
    status["token_expires_at"] = utc(exp) if exp is not None else None
    return strict


def absent(module):
    """state=absent: the agent off the host, as the installer's manual page
    says, then what the role brought; with purge, the identity and the
    account too."""
    params = module.params
    changed = remove_units(module)
    changed = remove_paths(module, list(AGENT_PATHS), tree=True) or changed
    changed = remove_paths(module, [SYSTEM_LINK, params["deb_dest"], params["binary_dest"], FACT_FILE]) or changed
    if params["deb_dest"] and not module.check_mode:
        try:
            os.rmdir(os.path.dirname(params["deb_dest"]))
        except OSError:
            pass
    if run(["dpkg-query", "-W", "-f=${Status}", PACKAGE]).stdout.endswith(" installed"):
        changed = True
        if not module.check_mode:
            must(module, ["dpkg", "--remove", PACKAGE])
    changed = remove_paths(module, [params["state_dir"]], tree=True) or changed
    if params["purge"]:
        changed = remove_paths(module, [DATA_DIR], tree=True) or changed
        if run(["getent", "passwd", ACCOUNT]).returncode == 0:
            changed = True
            if not module.check_mode:
                must(module, ["userdel", ACCOUNT])
    module.exit_json(changed=changed, msg="talvorn-linux-agent %s %s" % (
        "removed from" if changed else "not on", params["host"]))


def must(module, argv):
    """Runs `argv`; fails the host when it fails."""
    result = run(argv)
    if result.returncode != 0:
        module.fail_json(msg="%s failed (status %d): %s" % (
            " ".join(argv), result.returncode, (result.stderr or result.stdout).strip()))


def remove_units(module):
    """The three services stopped and disabled, their unit files and
    drop-in folders (the installer's confinement drop-ins, and any an
    administrator added) removed; whether there was any."""
    unit_files = [unit_file(unit) for unit in UNITS]
    present_units = [unit for unit, path in zip(UNITS, unit_files) if os.path.lexists(path)]
    drop_in_dirs = [path for path in (drop_in_dir(unit) for unit in UNITS) if os.path.lexists(path)]
    if not present_units and not drop_in_dirs:
        return False
    if not module.check_mode:
        if present_units:
            must(module, ["systemctl", "disable", "--now"] + present_units)
        for path in unit_files:
            remove_file(path)
        remove_paths(module, drop_in_dirs, tree=True)
        must(module, ["systemctl", "daemon-reload"])
    return True


def remove_paths(module, paths, tree=False):
    """Removes each of `paths` that is there (a folder with what it holds
    when `tree`); whether any was."""
    found = [path for path in paths if path and os.path.lexists(path)]
    if not module.check_mode:
        for path in found:
            if tree and os.path.isdir(path) and not os.path.islink(path):
                shutil.rmtree(path)
            else:
                remove_file(path)
    return bool(found)


def main():
    module = AnsibleModule(argument_spec=ARGUMENT_SPEC, supports_check_mode=True, **RULES)
    for name in ("gateway", "ou", "cluster_name", "token", "api_key_id", "api_key_secret",
                 "release_url", "https_proxy", "no_proxy"):
        module.params[name] = module.params[name] or ""
    # The proxy's password alone is as secret as the whole address.
    if proxy_password(module.params["https_proxy"]):
        module.no_log_values.add(proxy_password(module.params["https_proxy"]))
    for name in ("token_max_age", "token_renew_before"):
        if seconds(module.params[name]) is None:
            module.fail_json(msg="talvorn_agent_%s must be a number of seconds, or a number "
                             "followed by s, m, h or d: %r" % (name, module.params[name]))
    if module.params["state"] == "present":
        present(module)
    else:
        absent(module)


if __name__ == "__main__":
    main()
