#!/usr/bin/python3
"""Runs talvorn-linux-agent on the host only when the host is not already in
the wanted state, or takes the agent off the host.

state=present
    The host is in the wanted state ("converged") when all of these hold:
    the fingerprint of the last successful run equals the fingerprint of
    this one, the three services are active, and, for a host that gets its
    token by exchanging an API key pair, that run is younger than
    token_max_age seconds. Then the installer is not run and the result is
    "ok". Otherwise (or with force) the installer runs with the settings:
    gateway, OU and cluster name on its command line; the token, the API
    key secret and the release site in its environment
    (TALVORN_GATEWAY_TOKEN, TALVORN_API_KEY_SECRET, TALVORN_RELEASE_URL),
    so that no secret appears in any process's command line. The result is
    "changed".

    The fingerprint is an HMAC-SHA256, under a random key kept on the host,
    of the installer's SHA-256 digest and every setting, secrets included:
    it changes whenever one of them does, and reveals none of them. Key and
    fingerprint are root-only files (0600) in state_dir (0700). A run that
    fails, or whose test export was refused for its token, leaves no
    fingerprint, so that the next play runs the installer again.

    Returns: ran, reason, exit_status (not "rc", which Ansible would take
    for the module's own failure), stdout, stderr, strict_warning (the refused-
    token or token-required line, else ""), warnings_seen (the installer's
    other "Warning: " lines), entity_id (the host's, when known).

state=absent
    The removal procedure of the installer's manual page: the three
    services stopped and disabled, their unit files removed and systemd
    reloaded, /opt/otel-collector, /etc/otel-collector,
    /var/log/otel-collector and /usr/local/bin/otelcol-contrib removed;
    then what the role brought (the installer package or binary, the
    cached package, state_dir). The entity file and the account "otel" stay
    unless purge is set. "changed" only when something was there.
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

UNITS = ("otel-collector", "otel-custom-metrics", "otel-process-metrics")
UNIT_DIR = "/etc/systemd/system"
AGENT_PATHS = ("/opt/otel-collector", "/etc/otel-collector", "/var/log/otel-collector")
SYSTEM_LINK = "/usr/local/bin/otelcol-contrib"
DATA_DIR = "/var/lib/tvn-collector-agent"
ENTITY_FILE = DATA_DIR + "/entity_id"
ACCOUNT = "otel"
PACKAGE = "talvorn-linux-agent"
KEY_FILE = "fingerprint.key"
RECORD_FILE = "fingerprint"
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


def state_key(state_dir):
    """The host's fingerprint key, made on first use: 32 random bytes."""
    os.makedirs(state_dir, mode=0o700, exist_ok=True)
    os.chmod(state_dir, 0o700)
    path = os.path.join(state_dir, KEY_FILE)
    try:
        with open(path, "r", encoding="ascii") as source:
            key = bytes.fromhex(source.read().strip())
        if len(key) >= 32:
            return key
    except (FileNotFoundError, ValueError):
        pass
    key = os.urandom(32)
    write_private(path, key.hex() + "\n")
    return key


def file_sha256(path):
    digest = hashlib.sha256()
    with open(path, "rb") as source:
        for block in iter(lambda: source.read(1 << 20), b""):
            digest.update(block)
    return digest.hexdigest()


def fingerprint(key, params, installer_digest):
    settings = {name: params[name] or "" for name in (
        "gateway", "ou", "cluster_name", "token", "api_key_id", "api_key_secret", "release_url")}
    settings["installer_sha256"] = installer_digest
    message = json.dumps(settings, sort_keys=True, separators=(",", ":")).encode()
    return hmac.new(key, message, hashlib.sha256).hexdigest()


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


def why_run(module, record, wanted):
    """The reason to run the installer, or "" for a host in place."""
    params = module.params
    if params["force"]:
        return "forced"
    if not record.get("fingerprint"):
        return "no earlier successful run"
    if not hmac.compare_digest(str(record["fingerprint"]), wanted):
        return "settings or installer changed"
    inactive = inactive_services()
    if inactive:
        return "not active: " + ", ".join(inactive)
    exchanges = params["api_key_id"] and not params["token"]
    if exchanges:
        age = time.time() - float(record.get("succeeded_at", 0))
        max_age = seconds(params["token_max_age"])
        if age >= max_age:
            return "exchanged token is %d s old (max %d s)" % (age, max_age)
    return ""


def present(module):
    params = module.params
    installer = params["installer"]
    if not os.path.isfile(installer):
        # Reported by the role, whose task hides a module failure's text.
        module.exit_json(changed=False, ran=False, error="no installer at " + installer)
    state_dir = params["state_dir"]
    record_path = os.path.join(state_dir, RECORD_FILE)
    key = state_key(state_dir)
    wanted = fingerprint(key, params, file_sha256(installer))
    reason = why_run(module, read_record(record_path), wanted)
    result = dict(changed=False, ran=False, reason=reason, exit_status=0, stdout="", stderr="",
                  strict_warning="", warnings_seen=[], entity_id=entity_id())
    if not reason:
        result["reason"] = "in place"
        module.exit_json(**result)
    result["changed"] = True
    if module.check_mode:
        module.exit_json(**result)

    # Until this run succeeds, no fingerprint says the host is in place.
    remove_file(record_path)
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
    completed = run(argv, env=env)
    lines = completed.stdout.splitlines()
    strict = [line for line in lines if line.startswith(STRICT_WARNINGS)]
    result.update(ran=True, exit_status=completed.returncode, stdout=completed.stdout,
                  stderr=completed.stderr, strict_warning=strict[-1] if strict else "",
                  warnings_seen=[line for line in lines
                                 if line.startswith("Warning: ") and line not in strict])
    found = ENTITY_LINE.findall(completed.stdout)
    if found:
        result["entity_id"] = found[-1]
    if completed.returncode == 0 and not strict:
        write_private(record_path, json.dumps({"fingerprint": wanted,
                                               "succeeded_at": int(time.time())}) + "\n")
    module.exit_json(**result)


def absent(module):
    params = module.params
    changed = False
    check = module.check_mode

    def must(argv):
        result = run(argv)
        if result.returncode != 0:
            module.fail_json(msg="%s failed (status %d): %s" % (
                " ".join(argv), result.returncode, (result.stderr or result.stdout).strip()))

    unit_files = [os.path.join(UNIT_DIR, unit + ".service") for unit in UNITS]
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
    removable = [SYSTEM_LINK, params["deb_dest"]]
    if params["installer"]:
        removable.append(params["installer"])
    for path in removable:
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
    module.exit_json(changed=changed)


def main():
    module = AnsibleModule(
        argument_spec=dict(
            state=dict(type="str", default="present", choices=["present", "absent"]),
            installer=dict(type="path", default=""),
            deb_dest=dict(type="path", default=""),
            state_dir=dict(type="path", required=True),
            gateway=dict(type="str", default=""),
            ou=dict(type="str", default=""),
            cluster_name=dict(type="str", default=""),
            token=dict(type="str", default="", no_log=True),
            api_key_id=dict(type="str", default=""),
            api_key_secret=dict(type="str", default="", no_log=True),
            release_url=dict(type="str", default=""),
            force=dict(type="bool", default=False),
            token_max_age=dict(type="str", default="12h"),
            purge=dict(type="bool", default=False),
        ),
        supports_check_mode=True,
    )
    if seconds(module.params["token_max_age"]) is None:
        module.fail_json(msg="talvorn_agent_token_max_age must be a number of seconds, or a "
                         "number followed by s, m, h or d: %r" % module.params["token_max_age"])
    if module.params["state"] == "present":
        present(module)
    else:
        absent(module)


if __name__ == "__main__":
    main()
