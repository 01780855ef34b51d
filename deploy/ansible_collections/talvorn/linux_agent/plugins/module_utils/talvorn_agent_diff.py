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
import time

from ansible.module_utils.six.moves.urllib.parse import urlsplit
from ansible_collections.talvorn.linux_agent.plugins.module_utils.talvorn_agent import (
    AGENT_FILES, ENVIRONMENT_FILE, short_name)
from ansible_collections.talvorn.linux_agent.plugins.module_utils.talvorn_agent_records import (
    FILES_FILE, SECRETS, SETTINGS, read_record, remove_file, replace_file, write_private)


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
    for reason in decision.reasons:
        if reason.startswith("collector ") and " -> " in reason:
            running, wanted = reason[len("collector "):].split(" -> ", 1)
            before.append("collector: %s" % running)
            after.append("collector: %s" % wanted)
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


# How many copies of each drifted file are kept, the newest.
KEPT_COPIES = 3
# A kept copy's name after its file's, as Ansible's backup option names
# one: FILE.PID.YYYY-MM-DD@HH:MM:SS~.
_COPY_SUFFIX = re.compile(r"\.\d+\.(\d{4}-\d\d-\d\d@\d\d:\d\d:\d\d)~\Z")


def masked_text(path, text, params):
    """An agent's file as a copy or a diff may hold it: shown_text, and no
    secret of the role's settings anywhere in it."""
    return mask(shown_text(path, text), params)


def kept_copies(path):
    """The copies kept of `path` beside it, oldest first."""
    folder, name = os.path.split(path)
    try:
        entries = os.listdir(folder)
    except OSError:
        return []
    found = [(match.group(1), entry) for entry, match in
             ((entry, _COPY_SUFFIX.match(entry[len(name):])) for entry in entries if entry.startswith(name + "."))
             if match]
    return [os.path.join(folder, entry) for _stamp, entry in sorted(found)]


def keep_copy(path, params, now):
    """A copy of `path` beside it, root-only, its secrets masked
    (masked_text); its name, or None when the file cannot be read."""
    try:
        with open(path, "rb") as source:
            text = source.read().decode("utf-8", "surrogateescape")
    except OSError:
        return None
    copy = "%s.%d.%s~" % (path, os.getpid(), time.strftime("%Y-%m-%d@%H:%M:%S", time.localtime(now)))
    data = masked_text(path, text, params).encode("utf-8", "surrogateescape")
    replace_file(copy, lambda out: out.write(data), 0o600)
    return copy


def tidy_copies(path, params):
    """The copies of `path` beyond the newest KEPT_COPIES removed, and any
    one left that still holds a secret (kept before copies were masked)
    masked in place; the names of those removed."""
    copies = kept_copies(path)
    removed = copies[:-KEPT_COPIES]
    for copy in removed:
        remove_file(copy)
    for copy in copies[-KEPT_COPIES:]:
        try:
            with open(copy, "rb") as source:
                text = source.read().decode("utf-8", "surrogateescape")
        except OSError:
            continue
        data = masked_text(path, text, params).encode("utf-8", "surrogateescape")
        if data != text.encode("utf-8", "surrogateescape"):
            replace_file(copy, lambda out, data=data: out.write(data), 0o600)
    return removed


def back_up_drift(params, decision, now=None):
    """Each of the agent's files changed on the host since the last
    successful run, copied beside itself with a time stamp before the
    installer puts it back (keep_copy: masked, root-only), then only the
    newest KEPT_COPIES of its copies kept (tidy_copies); the names of the
    copies made and of those removed."""
    now = time.time() if now is None else now
    names = [reason[len("drift: "):] for reason in decision.reasons if reason.startswith("drift: ")]
    made, removed = [], []
    for path in AGENT_FILES:
        if short_name(path) not in names or not os.path.isfile(path):
            continue
        copy = keep_copy(path, params, now)
        if copy:
            made.append(copy)
        removed += tidy_copies(path, params)
    return made, removed
