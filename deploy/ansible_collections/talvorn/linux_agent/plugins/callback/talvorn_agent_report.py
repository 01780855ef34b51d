# -*- coding: utf-8 -*-
"""The play's report of the talvorn_agent role, on the control machine. It
reads the results the role's one task already brought back: no call on any
host."""

from __future__ import absolute_import, division, print_function

__metaclass__ = type

DOCUMENTATION = r"""
name: talvorn_agent_report
type: aggregate
short_description: What the talvorn_agent role did on a fleet, exceptions first
description:
  - At the end of the play, totals (hosts in place, changed and why, hosts whose exports fail,
    failed, unreachable, tokens expiring, hosts per collector version), then only the hosts that
    are not in place, those whose collector's exports fail first (with the failing signals and
    since when), each group in natural order of the hosts' names (web2 before web10); per host
    what happened (installed, settings applied and which, token renewed, failed with its
    message on one line, unreachable, a drifted file's backup), the collector's version (failed
    hosts' too, where the host says it) and the token's expiry.
  - Every host, in place or not, is in the JSON file when O(report_file) is set.
  - The role's variables C(talvorn_agent_report_expiry_within) and C(talvorn_agent_report_file),
    when a play sets them, override these options (the role's action hands them over).
version_added: "1.0.0"
author: talvorn-linux-agent maintainers (@talvorn)
requirements:
  - enabled in ansible.cfg (callbacks_enabled)
options:
  expiry_within:
    description:
      - The hosts whose token expires within this are counted and listed. Seconds, or a number
        followed by C(s), C(m), C(h) or C(d).
    type: str
    default: 7d
    env:
      - name: TALVORN_AGENT_REPORT_EXPIRY_WITHIN
    ini:
      - section: talvorn_agent_report
        key: expiry_within
  report_file:
    description: Where the report is also written as JSON, every host included; none when empty.
    type: path
    env:
      - name: TALVORN_AGENT_REPORT_FILE
    ini:
      - section: talvorn_agent_report
        key: report_file
"""

import calendar
import json
import re
import time

from ansible import context
from ansible.plugins.callback import CallbackBase
from ansible_collections.talvorn.linux_agent.plugins.module_utils import talvorn_agent as shared

INSTALLED = ("new host", "installer changed", "settings or installer changed")
_DIGITS = re.compile(r"(\d+)")


def natural_key(name):
    """A host's name as natural order sorts it: runs of digits by their
    value (h2 before h10), names of the same value (h02, h2) as text."""
    return [(0, int(part), "") if part.isdigit() else (1, 0, part) for part in _DIGITS.split(name) if part], name


def one_line(text):
    """A message of several lines (Ansible's argument validation gives one
    a line per error, after a line ending in ":") on one line: its lines
    joined with "; ", or with a space after a line ending in ":"."""
    parts = []
    for line in str(text).splitlines():
        line = line.strip()
        if line and parts and parts[-1].endswith(":"):
            parts[-1] += " " + line
        elif line:
            parts.append(line)
    return "; ".join(parts)


def what_happened(result, check):
    """One host's outcome, from the role's task result."""
    if result.get("failed"):
        return "failed: " + one_line(result.get("msg", ""))
    reasons = list(result.get("reasons") or [])
    if "reason" not in result:  # removal
        return "removed" if result.get("changed") else "nothing to remove"
    if not result.get("changed"):
        return "in place"
    if check:
        return "would run: " + ", ".join(reasons)
    if any(reason in INSTALLED for reason in reasons):
        what = "installed"
    elif reasons and all(reason.startswith("exchanged token") for reason in reasons):
        what = "token renewed"
    else:
        what = "settings applied (%s)" % ", ".join(reasons)
    if result.get("backups"):
        what += "; kept %s" % ", ".join(result["backups"])
    return what


def host_entry(name, result, check):
    """What the report keeps of one host."""
    return {"host": name, "what": what_happened(result, check),
            "reasons": list(result.get("reasons") or []) if result.get("changed") else [],
            "collector_version": result.get("collector_version", ""),
            "token_expires_at": result.get("token_expires_at", ""),
            "exports_failing": list(result.get("exports_failing") or []),
            "exports_failing_since": dict(result.get("exports_failing_since") or {}),
            "backups": list(result.get("backups") or [])}


def expiring(hosts, within, now):
    """The hosts whose token expires within `within` seconds of `now`, soonest first."""
    soon = []
    for host in hosts:
        when = host.get("token_expires_at")
        if when and calendar.timegm(time.strptime(when, "%Y-%m-%dT%H:%M:%SZ")) - now < within:
            soon.append(host)
    return sorted(soon, key=lambda host: host["token_expires_at"])


def versions(hosts):
    """How many hosts run each collector version (those whose version is
    known)."""
    counted = {}
    for host in hosts:
        if host["collector_version"]:
            counted[host["collector_version"]] = counted.get(host["collector_version"], 0) + 1
    return counted


def totals(hosts, soon):
    """The counts the report opens with, and how many hosts each reason changed."""
    counts = {"hosts": len(hosts), "in place": 0, "changed": 0, "exports failing": 0, "failed": 0,
              "unreachable": 0, "tokens expiring": len(soon)}
    why = {}
    for host in hosts:
        what = host["what"]
        if host["exports_failing"]:
            counts["exports failing"] += 1
        if what in ("in place", "nothing to remove"):
            counts["in place"] += 1
        elif what == "unreachable":
            counts["unreachable"] += 1
        elif what.startswith("failed: "):
            counts["failed"] += 1
        else:
            counts["changed"] += 1
            for reason in host["reasons"] or [what]:
                reason = "drift" if reason.startswith("drift: ") else reason
                why[reason] = why.get(reason, 0) + 1
    return counts, why


def exceptions(hosts):
    """The hosts not in place: those whose exports fail first, then in
    natural order of their names."""
    shown = [host for host in hosts if host["exports_failing"] or host["what"] not in ("in place", "nothing to remove")]
    return sorted(shown, key=lambda host: (not host["exports_failing"], natural_key(host["host"])))


def table(hosts, soon, within_text):
    """The report's text: the totals, then a line per host not in place
    (the host, the collector's version, the token's expiry, its exports
    when they fail, then what happened, which may be long), then the
    tokens expiring soon."""
    counts, why = totals(hosts, soon)
    running = versions(hosts)
    lines = ["%d hosts: %d in place, %d changed%s, %d with exports failing, %d failed, %d unreachable, "
             "%d with a token expiring within %s%s" % (
                 counts["hosts"], counts["in place"], counts["changed"],
                 " (%s)" % ", ".join("%s: %d" % item for item in sorted(why.items())) if why else "",
                 counts["exports failing"], counts["failed"], counts["unreachable"], counts["tokens expiring"],
                 within_text, "; collector %s" % ", ".join(
                     "%s: %d" % (version, running[version]) for version in sorted(running, key=natural_key))
                 if running else "")]
    shown = exceptions(hosts)
    if shown:
        rows = [("HOST", "COLLECTOR", "TOKEN EXPIRES", "WHAT HAPPENED")]
        for host in shown:
            what = host["what"]
            if host["exports_failing"]:
                what = "exports failing: %s; %s" % (", ".join(
                    "%s since %s" % (signal, host["exports_failing_since"].get(signal, "?"))
                    for signal in host["exports_failing"]), what)
            rows.append((host["host"], host["collector_version"] or "-", host["token_expires_at"] or "-", what))
        widths = [max(len(row[i]) for row in rows) for i in range(3)]
        lines += ["  ".join(cell.ljust(width) for cell, width in zip(row[:3], widths)) + "  " + row[3]
                  for row in rows]
    if soon:
        lines.append("Tokens expiring within %s: %s" % (within_text, ", ".join(
            "%s (%s)" % (h["host"], h["token_expires_at"]) for h in soon)))
    return "\n".join(lines)


class CallbackModule(CallbackBase):
    CALLBACK_VERSION = 2.0
    CALLBACK_TYPE = "aggregate"
    CALLBACK_NAME = "talvorn.linux_agent.talvorn_agent_report"
    CALLBACK_NEEDS_ENABLED = True

    def __init__(self, *args, **kwargs):
        super(CallbackModule, self).__init__(*args, **kwargs)
        self._hosts = {}
        self._play_settings = {}
        self._play_id = None

    def v2_playbook_on_play_start(self, play):
        # A play in batches (serial) starts again for each batch, as a copy
        # of itself with the same id: its report covers every batch.
        play_id = getattr(play, "_uuid", None)
        if play_id is None or play_id != self._play_id:
            self._report()
            self._play_settings = {}
        self._play_id = play_id

    def settings(self):
        """The expiry window and the report file: the options, unless the
        play's role variables (from the role's results) say otherwise."""
        within = self._play_settings.get("expiry_within") or self.get_option("expiry_within") or "7d"
        path = self._play_settings.get("report_file")
        if path is None:
            path = self.get_option("report_file") or ""
        return str(within), str(path)

    def _role_result(self, result, failed=False):
        if result._task.action.split(".")[-1] != "talvorn_agent":
            return
        answer = dict(result._result)
        if failed:
            answer["failed"] = True
        for name, value in (answer.get("report_settings") or {}).items():
            self._play_settings[name] = value
        name = result._host.get_name()
        self._hosts[name] = host_entry(name, answer, bool(context.CLIARGS.get("check")))

    def v2_runner_on_ok(self, result):
        self._role_result(result)

    def v2_runner_on_failed(self, result, ignore_errors=False):
        self._role_result(result, failed=True)

    def v2_runner_on_unreachable(self, result):
        name = result._host.get_name()
        self._hosts[name] = host_entry(name, {"failed": False}, False)
        self._hosts[name]["what"] = "unreachable"

    def v2_playbook_on_stats(self, stats):
        self._report()

    def _report(self):
        if not self._hosts:
            return
        hosts = [self._hosts[name] for name in sorted(self._hosts, key=natural_key)]
        within_text, path = self.settings()
        within = shared.seconds(within_text)
        if within is None:
            within, within_text = 7 * 86400, "7d"
        soon = expiring(hosts, within, time.time())
        self._display.display("\nTALVORN AGENT REPORT " + "*" * 58 + "\n" + table(hosts, soon, within_text) + "\n")
        if path:
            counts, why = totals(hosts, soon)
            with open(path, "w") as out:
                json.dump({"totals": dict(counts, changed_by=why, collector_versions=versions(hosts)),
                           "hosts": hosts,
                           "exports_failing": [h["host"] for h in exceptions(hosts) if h["exports_failing"]],
                           "expiring": [h["host"] for h in soon], "expiry_within": within_text}, out, indent=2)
                out.write("\n")
        self._hosts = {}
