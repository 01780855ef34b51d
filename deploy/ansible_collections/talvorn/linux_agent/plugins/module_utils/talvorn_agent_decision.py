# -*- coding: utf-8 -*-
"""Whether the installer must run on a host, and why: the record of the last
successful run against the installer, the settings, the agent's files, the
services and what they run with, the collector's exports and the token."""

from __future__ import absolute_import, division, print_function

__metaclass__ = type

import hmac
import os

from ansible_collections.talvorn.linux_agent.plugins.module_utils import talvorn_agent_fact as fact
from ansible_collections.talvorn.linux_agent.plugins.module_utils.talvorn_agent import (
    AGENT_FILES, ARCHITECTURES, COLLECTOR, COLLECTOR_RECORD, DEFAULT_COLLECTOR_VERSION, ENTITY_FILE,
    ENVIRONMENT_FILE, INPUTS, UNITS, by_architecture, collector_record, drop_in, environment_value, file_sha256, inputs_record, jwt_expiry, read_inputs_record,
    read_text, run, seconds, short_name)
from ansible_collections.talvorn.linux_agent.plugins.module_utils.talvorn_agent_records import (
    RECORD_FILE, RECORD_VERSION, SECRETS, SETTINGS, STATUS_FILE, known_sha256, read_key, read_record,
    setting_hashes, utc)

# The reason a host is retried after a failed run.
LAST_RUN_FAILED = "last run failed"


def service_states(module):
    result = run(module, ["systemctl", "is-active"] + list(UNITS))
    return dict(zip(UNITS, result.stdout.split() + [""] * len(UNITS)))


def logged_failures(module, since_epoch):
    """The failed exports the collector's journal holds from `since_epoch`
    on, given up and tried again (the fact program's parse_failures), or
    None when it cannot be read."""
    done = run(module, fact.journal_argv(since_epoch), must_start=False)
    return fact.parse_failures(done.stdout) if done is not None and done.returncode == 0 else None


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


def decide(module, params, record, key, artefact_digest, installer_digest, installer_in_place, now,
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
    # A run that failed since the last successful one kept that one's
    # record: the host is retried, and what differs from it says why.
    if isinstance(record.get("failed"), dict):
        decision.add(LAST_RUN_FAILED, LAST_RUN_FAILED)
    old_settings = record.get("settings")
    if record.get("version") != RECORD_VERSION or not isinstance(old_settings, dict):
        decision.add("settings or installer changed", "settings or installer changed")
        return decision
    if not installer_in_place or record.get("installer") != artefact_digest \
            or record.get("installer_sha256") != installer_digest:
        decision.add("installer changed", "settings or installer changed")
    wanted = setting_hashes(key, params)
    for name, label in SETTINGS:
        # A setting newer than the record, left empty, is as it was.
        if name not in old_settings and not params[name]:
            continue
        if not hmac.compare_digest(str(old_settings.get(name, "")), wanted[name]):
            if label + " changed" not in decision.reasons:
                decision.add(label + " changed", "settings or installer changed")
            decision.changed.append((name, name in SECRETS))
    text = collector_move(params)
    if text:
        decision.add(text, text)
    # One reading of the agent's files and one systemctl call serve every
    # check below.
    files = agent_files()
    states = service_states(module)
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


def running_collector_version():
    """The collector's version on the host, from the installer's record of
    it, or ""."""
    return fact.collector_version(read_text(COLLECTOR_RECORD))[0]


def wanted_collector_version(params):
    return params["collector_version"] or DEFAULT_COLLECTOR_VERSION


def collector_move(params):
    """'collector 0.113.0 -> 0.166.0' when the host's collector is not the
    wanted release, or "" (also when the host's version is unknown)."""
    running, wanted = running_collector_version(), wanted_collector_version(params)
    return "collector %s -> %s" % (running, wanted) if running and running != wanted else ""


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
        self.exports = fact.read_exports(previous if isinstance(previous, dict) else None, now,
                                         journal=lambda since: logged_failures(module, since))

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


def exports_report(exports_now):
    """What the result says of the collector's exports: the signals whose
    exports fail and since when (empty when they are accepted or the
    collector's metrics could not be read)."""
    if not exports_now:
        return {"exports_failing": [], "exports_failing_since": {}}
    return {"exports_failing": exports_now["failing"], "exports_failing_since": exports_now["since"]}


def host_report():
    """What the play's report shows of the host: the collector's version
    and when the token in force expires (a JWT's "exp"), never the token."""
    exp = jwt_expiry(environment_token())
    return {"collector_version": running_collector_version(),
            "token_expires_at": utc(exp) if exp is not None else ""}
