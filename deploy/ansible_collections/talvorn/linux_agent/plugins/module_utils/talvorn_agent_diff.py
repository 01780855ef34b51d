# -*- coding: utf-8 -*-
"""What --diff shows, and what is kept of the agent's files: the settings
changed (never a secret's value), each drifted file against what the
installer writes, with the environment file's secrets masked, and the copy
of a drifted file kept before the installer puts it back."""

from __future__ import absolute_import, division, print_function

__metaclass__ = type

import json
import os
import re

from ansible.module_utils.six.moves.urllib.parse import urlsplit
from ansible_collections.talvorn.linux_agent.plugins.module_utils.talvorn_agent import (
    AGENT_FILES, ENVIRONMENT_FILE, short_name)
from ansible_collections.talvorn.linux_agent.plugins.module_utils.talvorn_agent_records import (
    FILES_FILE, SECRETS, SETTINGS, read_record, write_private)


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


def back_up_drift(module, decision):
    """Each of the agent's files changed on the host since the last
    successful run, copied beside itself with a time stamp before the
    installer puts it back (as Ansible's backup option does); their names."""
    names = [reason[len("drift: "):] for reason in decision.reasons if reason.startswith("drift: ")]
    return [module.backup_local(path) for path in AGENT_FILES
            if short_name(path) in names and os.path.isfile(path)]
