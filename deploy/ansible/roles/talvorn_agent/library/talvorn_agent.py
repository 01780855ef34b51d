#!/usr/bin/python3
"""Runs talvorn-linux-agent on the host only when the host is not already in
the wanted state, or takes the agent off the host. See DOCUMENTATION."""

import hashlib
import hmac
import json
import os
import re
import shutil
import subprocess
import time

from ansible.module_utils.basic import AnsibleModule
from ansible.module_utils.talvorn_agent import (
    ACCOUNT, AGENT_PATHS, ARCHITECTURES, ARGUMENT_SPEC, DATA_DIR, ENTITY_FILE, ENVIRONMENT_FILE,
    PACKAGE, RULES, SYSTEM_LINK, UNITS, by_architecture, file_sha256, jwt_expiry, unit_file)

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
    role copies the installer and calls it again.
  - What the last successful run was is kept in I(state_dir) (mode 0700) as
    C(fingerprint) (mode 0600), an HMAC-SHA256 of each setting under the
    random key in C(fingerprint.key) (mode 0600), the installer's digests
    and the time of the run. It reveals no setting and no secret. A failed
    run leaves no fingerprint, so the next play runs the installer again.
  - A token given directly, or an exchanged one found in the host's
    environment file, that is a JWT with a numeric C(exp) claim is read for
    that claim only; it is never verified, printed or returned.
  - In check mode nothing is written, started or fetched; the result says
    whether the installer would run and why. With C(--diff) the changed
    settings are named; secret values are never shown.
  - With I(state=absent), the removal of the installer's manual page (three
    services stopped and disabled, unit files removed, C(/opt/otel-collector),
    C(/etc/otel-collector), C(/var/log/otel-collector) and
    C(/usr/local/bin/otelcol-contrib) removed), then what the role brought.
    The entity file and the account C(otel) stay unless I(purge) is set.
version_added: "1.0.0"
author: talvorn-linux-agent maintainers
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
        computed once for the play; a path without one cannot be installed.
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
exit_status:
  description: The installer's exit status (0 when it did not run).
  returned: state=present
  type: int
"""

KEY_FILE = "fingerprint.key"
RECORD_FILE = "fingerprint"
RECORD_VERSION = 2
# The settings in the fingerprint, with the name a report gives them.
SETTINGS = (("gateway", "gateway"), ("ou", "OU"), ("cluster_name", "cluster name"),
            ("token", "token"), ("api_key_id", "API key"), ("api_key_secret", "API key"),
            ("release_url", "release URL"))
SECRETS = ("token", "api_key_secret")
# The test export's outcomes that mean the gateway will refuse this host's
# telemetry: they fail the host.
STRICT_WARNINGS = (
    "Warning: Gateway refused this host's token ",
    "Warning: Gateway requires a token and none was given ",
)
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
            for name, _ in SETTINGS}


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


def inactive_services():
    result = run(["systemctl", "is-active", *UNITS])
    states = result.stdout.split()
    return [unit for unit, state in zip(UNITS, states + [""] * len(UNITS)) if state != "active"]


def entity_id():
    try:
        with open(ENTITY_FILE, "r", encoding="utf-8", errors="replace") as source:
            return source.read().strip()
    except OSError:
        return ""


def seconds(text):
    """A duration: a number of seconds, or a number followed by s, m, h or d."""
    match = re.fullmatch(r"\s*(\d+)\s*([smhd]?)\s*", str(text))
    if not match:
        return None
    return int(match.group(1)) * {"": 1, "s": 1, "m": 60, "h": 3600, "d": 86400}[match.group(2)]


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
                    value = line[len("GATEWAY_TOKEN="):].rstrip("\n")
                    if len(value) >= 2 and value[0] == value[-1] == '"':
                        value = re.sub(r"\\(.)", r"\1", value[1:-1])
                    return value
    except OSError:
        pass
    return ""


def mask(text, params):
    for name in SECRETS:
        if params[name]:
            text = text.replace(params[name], "********")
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
           renew_before):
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
    inactive = inactive_services()
    if inactive:
        text = "not active: " + ", ".join(inactive)
        decision.add(text, text)
    if params["api_key_id"] and not params["token"]:
        exp = jwt_expiry(environment_token())
        if exp is not None:
            if exp - now < renew_before:
                text = ("exchanged token expired at %s" % utc(exp) if exp <= now else
                        "exchanged token expires at %s (in %s)" % (utc(exp), time_left(exp - now)))
                decision.add(text, text)
        else:
            age = now - float(record.get("succeeded_at", 0))
            max_age = seconds(params["token_max_age"])
            if age >= max_age:
                text = "exchanged token is %d s old (max %d s)" % (age, max_age)
                decision.add(text, text)
    return decision


def settings_diff(params, decision, record, artefact_digest, architecture):
    before, after = [], []
    if "new host" in decision.reasons or "settings or installer changed" in decision.reasons:
        names = [(name, name in SECRETS) for name, _ in SETTINGS if params[name]]
    else:
        names = decision.changed
    if "installer changed" in decision.reasons:
        before.append("installer: sha256 %s" % (record.get("installer") or "unknown"))
    if "installer changed" in decision.reasons or "new host" in decision.reasons:
        after.append("installer: sha256 %s (%s)" % (artefact_digest, architecture))
    for name, secret in names:
        if "new host" not in decision.reasons:
            before.append("%s: (as at the last successful run)" % name)
        after.append("%s: %s" % (name, "(changed, not shown)" if secret else params[name]))
    return {"before_header": "last successful run", "after_header": "this play",
            "before": "".join(line + "\n" for line in before),
            "after": "".join(line + "\n" for line in after)}


def facts(result):
    """What later plays can use: the host's identity."""
    return {"talvorn_agent_entity_id": result["entity_id"],
            "talvorn_agent_reinstallation": result["reinstallation"]}


def installer_error(completed):
    errors = [line for line in completed.stderr.splitlines() if line.startswith("[ERROR] ")]
    if errors:
        return errors[-1]
    last = (completed.stderr.strip().splitlines() or [""])[-1]
    return "talvorn-linux-agent exited with status %d: %s" % (completed.returncode, last)


def present(module):
    params = module.params
    host = params["host"]
    now = int(time.time())
    renew_before = seconds(params["token_renew_before"])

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

    if params["token"]:
        exp = jwt_expiry(params["token"])
        if exp is not None and exp - now < renew_before:
            module.fail_json(changed=False, msg=expiry_line(exp, now))

    state_dir = params["state_dir"]
    record_path = os.path.join(state_dir, RECORD_FILE)
    key = read_key(state_dir)
    record = read_record(record_path) if key is not None else {}

    if params["source"] == "deb":
        installer = params["deb_installer"]
        installer_digest = file_sha256(installer)
        # The package's installer changed on the host since it was installed
        # from this package: the package goes in again.
        altered = record.get("installer") == artefact_digest \
            and record.get("installer_sha256") != installer_digest
        installer_in_place = file_sha256(params["deb_dest"]) == artefact_digest \
            and installer_digest != "" and not altered
    else:
        installer = params["binary_dest"]
        installer_digest = file_sha256(installer)
        installer_in_place = installer_digest == artefact_digest
    decision = decide(params, record, key, artefact_digest, installer_digest, installer_in_place,
                      now, renew_before)
    result = dict(changed=False, ran=False, needs_installer=False, architecture=architecture,
                  reason=decision.summary or "in place", reasons=decision.reasons, exit_status=0,
                  entity_id=entity_id(), reinstallation=False)
    if module._diff and decision.reasons:
        result["diff"] = settings_diff(params, decision, record, artefact_digest, architecture)

    if not decision.reasons:
        result["msg"] = "talvorn-linux-agent in place on %s: entity ID %s, installer not run" % (
            host, result["entity_id"])
        module.exit_json(ansible_facts=facts(result), **result)
    if module.check_mode:
        result["changed"] = True
        result["msg"] = "talvorn-linux-agent would run the installer on %s (%s): %s" % (
            host, architecture, ", ".join(decision.reasons))
        module.exit_json(**result)
    if not installer_in_place:
        result.update(needs_installer=True,
                      msg="talvorn-linux-agent: the %s installer is to be put on %s" % (architecture, host))
        module.exit_json(**result)

    # Until this run succeeds, no fingerprint says the host is in place.
    remove_file(record_path)
    key = make_key(state_dir)
    argv = [installer, "--gateway", params["gateway"], "--ou", params["ou"]]
    if params["cluster_name"]:
        argv += ["--cluster-name", params["cluster_name"]]
    if params["api_key_id"]:
        argv += ["--api-key-id", params["api_key_id"]]
    env = {k: v for k, v in os.environ.items()
           if k not in ("TALVORN_GATEWAY_TOKEN", "TALVORN_API_KEY_SECRET", "TALVORN_RELEASE_URL")}
    for name, value in (("TALVORN_GATEWAY_TOKEN", params["token"]),
                        ("TALVORN_API_KEY_SECRET", params["api_key_secret"]),
                        ("TALVORN_RELEASE_URL", params["release_url"])):
        if value:
            env[name] = value
    try:
        completed = run(argv, env=env)
    except OSError as error:
        module.fail_json(changed=False, msg=mask("talvorn-linux-agent could not be run: %s" % error, params))
    lines = completed.stdout.splitlines()
    strict = [line for line in lines if line.startswith(STRICT_WARNINGS)]
    for line in lines:
        if line.startswith("Warning: ") and line not in strict:
            module.warn(mask(line, params))
    found = ENTITY_LINE.findall(completed.stdout)
    if found:
        result["entity_id"] = found[-1]
    if completed.returncode != 0:
        module.fail_json(changed=False, msg=mask(installer_error(completed), params))
    if strict:
        module.fail_json(changed=False, msg=mask(strict[-1], params))
    write_private(record_path, json.dumps({
        "version": RECORD_VERSION, "installer": artefact_digest,
        "installer_sha256": file_sha256(installer), "settings": setting_hashes(key, params),
        "succeeded_at": int(time.time())}) + "\n")
    reinstallation = "(reinstallation)" in completed.stdout
    result.update(changed=True, ran=True, exit_status=0, reinstallation=reinstallation)
    result["msg"] = "talvorn-linux-agent deployed on %s (%s): %s" % (
        host, decision.summary,
        ("existing entity ID %s (reinstallation)" if reinstallation else "new entity ID %s")
        % result["entity_id"])
    module.exit_json(ansible_facts=facts(result), **result)


def absent(module):
    params = module.params
    changed = False
    check = module.check_mode

    def must(argv):
        result = run(argv)
        if result.returncode != 0:
            module.fail_json(msg="%s failed (status %d): %s" % (
                " ".join(argv), result.returncode, (result.stderr or result.stdout).strip()))

    unit_files = [unit_file(unit) for unit in UNITS]
    present_units = [unit for unit, path in zip(UNITS, unit_files) if os.path.lexists(path)]
    if present_units:
        changed = True
        if not check:
            must(["systemctl", "disable", "--now", *present_units])
            for path in unit_files:
                remove_file(path)
            must(["systemctl", "daemon-reload"])
    for path in AGENT_PATHS:
        if os.path.lexists(path):
            changed = True
            if not check:
                shutil.rmtree(path)
    for path in (SYSTEM_LINK, params["deb_dest"], params["binary_dest"]):
        if path and os.path.lexists(path):
            changed = True
            if not check:
                remove_file(path)
    if params["deb_dest"] and not check:
        try:
            os.rmdir(os.path.dirname(params["deb_dest"]))
        except OSError:
            pass
    if run(["dpkg-query", "-W", "-f=${Status}", PACKAGE]).stdout.endswith(" installed"):
        changed = True
        if not check:
            must(["dpkg", "--remove", PACKAGE])
    if os.path.lexists(params["state_dir"]):
        changed = True
        if not check:
            shutil.rmtree(params["state_dir"])
    if params["purge"]:
        if os.path.lexists(DATA_DIR):
            changed = True
            if not check:
                shutil.rmtree(DATA_DIR)
        if run(["getent", "passwd", ACCOUNT]).returncode == 0:
            changed = True
            if not check:
                must(["userdel", ACCOUNT])
    module.exit_json(changed=changed, msg="talvorn-linux-agent %s %s" % (
        "removed from" if changed else "not on", params["host"]))


def main():
    module = AnsibleModule(argument_spec=ARGUMENT_SPEC, supports_check_mode=True, **RULES)
    for name in ("gateway", "ou", "cluster_name", "token", "api_key_id", "api_key_secret",
                 "release_url"):
        module.params[name] = module.params[name] or ""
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
