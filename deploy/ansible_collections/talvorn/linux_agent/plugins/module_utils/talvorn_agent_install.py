# -*- coding: utf-8 -*-
"""state=present: the decision carried out. The host left alone, or the
installer put in place and run with the role's settings, its outcome
recorded and reported."""

from __future__ import absolute_import, division, print_function

__metaclass__ = type

import json
import os
import re
import shutil
import time

from ansible_collections.talvorn.linux_agent.plugins.module_utils.talvorn_agent import (
    UNITS, file_sha256, inputs_record, jwt_expiry, run, seconds)
from ansible_collections.talvorn.linux_agent.plugins.module_utils.talvorn_agent_decision import (
    Host, agent_files, decide, entity_id, environment_token, expiry_line, exports_report, host_report, installer_paths,
    installer_state)
from ansible_collections.talvorn.linux_agent.plugins.module_utils.talvorn_agent_records import (
    RECORD_VERSION, identities, make_key, replace_file, setting_hashes, utc, write_private,
    write_status)


# The test export's outcomes that mean the gateway will refuse this host's
# telemetry: they fail the host.
STRICT_WARNINGS = (
    "Warning: Gateway refused this host's token ",
    "Warning: Gateway requires a token and none was given ",
)
VERSION_LINE = re.compile(r"^\[INFO\] Talvorn Linux Agent v(\S+)$", re.M)
ENTITY_LINE = re.compile(r"✓ (?:New entity ID generated|Existing entity ID found): (\S+)")


def drift():
    """The module_utils of the diff, the copies of drifted files and the
    masking of secrets, which only a host that is not in place needs: a
    converged host's look does not load them."""
    from ansible_collections.talvorn.linux_agent.plugins.module_utils import talvorn_agent_diff
    return talvorn_agent_diff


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
    decision = decide(module, params, host.record, host.key, host.artefact_digest, host.installer_digest,
                      host.installer_in_place, now, renew_before, host.exports)
    result = dict(changed=False, ran=False, needs_installer=False, architecture=host.architecture,
                  reason=decision.summary or "in place", reasons=decision.reasons, exit_status=0,
                  entity_id=entity_id(), reinstallation=False, backups=[], backups_removed=[], **host_report())
    result.update(exports_report(host.exports))
    if module._diff and decision.reasons:  # pylint: disable=protected-access
        diff = drift()
        result["diff"] = [diff.settings_diff(params, decision, host.record, host.artefact_digest,
                                             host.architecture)] + diff.files_diff(params, decision, host.state_dir)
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
    result["backups"], result["backups_removed"] = drift().back_up_drift(params, decision)
    run_and_record(module, host, decision, result)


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


def install(module, staged):
    """Puts the package or binary that the action staged on the host in
    place: the package kept at deb_dest and installed with apt-get, the
    binary at binary_dest."""
    params = module.params
    dest = params["deb_dest"] if params["source"] == "deb" else params["binary_dest"]
    os.makedirs(os.path.dirname(dest), mode=0o755, exist_ok=True)
    with open(staged, "rb") as source:
        replace_file(dest, lambda out: shutil.copyfileobj(source, out, 1 << 20),
                     0o644 if params["source"] == "deb" else 0o755)
    if params["source"] == "deb":
        # apt-get rather than dpkg: it resolves the package's dependencies
        # from the host's sources; --reinstall puts a rebuilt package of the
        # same version in place.
        done = run(module, ["apt-get", "install", "-y", "-q", "--reinstall", "--no-install-recommends", dest],
                   env=dict(os.environ, DEBIAN_FRONTEND="noninteractive"))
        if done.returncode != 0:
            last = (done.stderr.strip() or done.stdout.strip()).splitlines()[-1:] or [""]
            module.fail_json(changed=True, msg="apt-get install %s failed (status %d): %s" % (
                dest, done.returncode, last[0]))


def installer_argv(installer, params):
    argv = [installer, "--gateway", params["gateway"], "--ou", params["ou"]]
    if params["cluster_name"]:
        argv += ["--cluster-name", params["cluster_name"]]
    if params["api_key_id"]:
        argv += ["--api-key-id", params["api_key_id"]]
    return argv


def installer_environment(params, environ):
    """The installer's environment: the session's, with the secrets, the
    release site, the collector's release, the extra secret words and the
    proxy as the role gives them (the session's own TALVORN_ variables
    never). A proxy the role
    gives replaces the session's in either spelling."""
    given = (("TALVORN_GATEWAY_TOKEN", params["token"]), ("TALVORN_API_KEY_SECRET", params["api_key_secret"]),
             ("TALVORN_RELEASE_URL", params["release_url"]),
             ("TALVORN_COLLECTOR_VERSION", params["collector_version"]),
             ("TALVORN_SECRET_WORDS", params["secret_words"]),
             ("HTTPS_PROXY", params["https_proxy"]), ("NO_PROXY", params["no_proxy"]))
    dropped = {name for name, _value in given if name.startswith("TALVORN_")}
    dropped |= {spelling for name, value in given if name.endswith("PROXY") and value
                for spelling in (name, name.lower())}
    env = {k: v for k, v in environ.items() if k not in dropped}
    env.update((name, value) for name, value in given if value)
    return env


def installer_error(completed):
    errors = [line for line in completed.stderr.splitlines() if line.startswith("[ERROR] ")]
    if errors:
        return errors[-1]
    last = (completed.stderr.strip().splitlines() or [""])[-1]
    return "talvorn-linux-agent exited with status %d: %s" % (completed.returncode, last)


def run_and_record(module, host, decision, result):
    """Runs the installer; on success records the run (the fingerprint,
    the agent's files as it left them) and reports it, else fails the host
    with the installer's line."""
    params = module.params
    # Until this run succeeds, the record of the last successful run says
    # that this one failed, so that the next play runs the installer again.
    failed_run = {"time": utc(int(time.time())), "reasons": decision.reasons}
    if host.record:
        write_private(host.record_path, json.dumps(dict(host.record, failed=failed_run)) + "\n")
    key = make_key(host.state_dir)
    status = dict(gateway=params["gateway"], ou=params["ou"], cluster_name=params["cluster_name"],
                  installer_version="", token_expires_at=None, last_run=host.status.get("last_run"))

    def failed(line):
        status["last_run"] = {"time": utc(int(time.time())), "result": "failed: " + line}
        write_status(module, host.status_path, host.status_seen(params, result, "failed", **status))
        # A failure says no more than its line and the collector's version,
        # unless files were backed up or the exports were failing.
        extra = dict(exports_report(host.exports), backups=result["backups"],
                     backups_removed=result["backups_removed"],
                     collector_version=host_report()["collector_version"])
        module.fail_json(changed=False, msg=line, **{name: value for name, value in extra.items() if value})

    completed = run(module, installer_argv(host.installer, params), installer_environment(params, os.environ),
                    must_start=False)
    if completed is None:
        failed("talvorn-linux-agent could not be run: %s not found or not executable" % host.installer)
    strict = read_installer_output(module, completed, result, status)
    if completed.returncode != 0:
        failed(drift().mask(installer_error(completed), params))
    if strict:
        failed(drift().mask(strict[-1], params))
    write_private(host.record_path, json.dumps({
        "version": RECORD_VERSION, "installer": host.artefact_digest,
        "installer_sha256": file_sha256(host.installer), "settings": setting_hashes(key, params),
        "files": agent_files(), "inputs_recorded": all(os.path.exists(inputs_record(u)) for u in UNITS),
        "identities": identities(installer_paths(params)),
        "succeeded_at": int(time.time())}) + "\n")
    drift().keep_files(host.state_dir, params)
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
            module.warn(drift().mask(line, params))
    found = ENTITY_LINE.findall(completed.stdout)
    if found:
        result["entity_id"] = found[-1]
    version = VERSION_LINE.findall(completed.stdout)
    status["installer_version"] = version[-1] if version else ""
    exp = jwt_expiry(environment_token())
    status["token_expires_at"] = utc(exp) if exp is not None else None
    return strict


def facts(result):
    """What later plays can use: the host's identity."""
    return {"talvorn_agent_entity_id": result["entity_id"],
            "talvorn_agent_reinstallation": result["reinstallation"]}
