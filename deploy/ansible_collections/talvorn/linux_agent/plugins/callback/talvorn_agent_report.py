"""The play's report of the talvorn_agent role, on the control machine: one
table at the end, per host what happened, the collector's version and the
token's expiry, then the hosts whose token expires soon; the same as JSON
in talvorn_agent_report_file when it is set. It reads the results the
role's one task already brought back: no call on any host."""

import calendar
import json
import os
import time

from ansible import context
from ansible.plugins.callback import CallbackBase
from ansible.template import Templar
from ansible_collections.talvorn.linux_agent.plugins.module_utils import talvorn_agent as shared

DOCUMENTATION = r"""
name: talvorn_agent_report
type: aggregate
short_description: One table per play of what the talvorn_agent role did on each host
description:
  - At the end of the play, per host, what happened (in place, installed, settings applied and
    which, token renewed, failed with its line, unreachable), the collector's version and the
    token's expiry, then the hosts whose token expires within I(talvorn_agent_report_expiry_within)
    (default 7 days); as JSON too in I(talvorn_agent_report_file) when it is set.
requirements:
  - enabled in ansible.cfg (callbacks_enabled)
"""


INSTALLED = ("new host", "no earlier successful run", "installer changed", "settings or installer changed")


def what_happened(result, check):
    """One host's outcome, from the role's task result."""
    if result.get("failed"):
        return "failed: " + str(result.get("msg", "")).strip()
    reasons = list(result.get("reasons") or [])
    if "reason" not in result:  # removal
        return "removed" if result.get("changed") else "nothing to remove"
    if not result.get("changed"):
        return "in place"
    if check:
        return "would run: " + ", ".join(reasons)
    if any(reason in INSTALLED for reason in reasons):
        return "installed"
    if reasons and all(reason.startswith("exchanged token") for reason in reasons):
        return "token renewed"
    return "settings applied (%s)" % ", ".join(reasons)


def expiring(hosts, within, now):
    """The hosts whose token expires within `within` seconds of `now`, soonest first."""
    soon = []
    for host in hosts:
        when = host.get("token_expires_at")
        if when and calendar.timegm(time.strptime(when, "%Y-%m-%dT%H:%M:%SZ")) - now < within:
            soon.append(host)
    return sorted(soon, key=lambda host: host["token_expires_at"])


def table(hosts, soon, within_text):
    """The report's text: a column each for the host, the collector's
    version and the token's expiry, then what happened, which may be long."""
    rows = [("HOST", "COLLECTOR", "TOKEN EXPIRES", "WHAT HAPPENED")]
    rows += [(h["host"], h["collector_version"] or "-", h["token_expires_at"] or "-", h["what"]) for h in hosts]
    widths = [max(len(row[i]) for row in rows) for i in range(3)]
    lines = ["  ".join(cell.ljust(width) for cell, width in zip(row[:3], widths)) + "  " + row[3] for row in rows]
    if soon:
        lines.append("Tokens expiring within %s: %s" % (within_text, ", ".join(
            "%s (%s)" % (h["host"], h["token_expires_at"]) for h in soon)))
    else:
        lines.append("No token expires within %s." % within_text)
    return "\n".join(lines)


class CallbackModule(CallbackBase):
    CALLBACK_VERSION = 2.0
    CALLBACK_TYPE = "aggregate"
    CALLBACK_NAME = "talvorn_agent_report"
    CALLBACK_NEEDS_ENABLED = True

    def __init__(self):
        super().__init__()
        self._hosts = {}
        self._play = None
        self._host = None
        self._check = False

    def v2_playbook_on_play_start(self, play):
        self._report()
        self._play, self._host = play, None
        self._check = False

    def _settings(self):
        """talvorn_agent_report_expiry_within and talvorn_agent_report_file
        as the play sees them for one of its hosts."""
        settings = {"expiry_within": "7d", "file": ""}
        try:
            variables = self._play.get_variable_manager().get_vars(play=self._play, host=self._host)
            templar = Templar(loader=self._play._loader, variables=variables)
            for name in settings:
                value = variables.get("talvorn_agent_report_" + name)
                if value is not None:
                    settings[name] = str(templar.template(value))
        except Exception:  # pylint: disable=broad-except  # a report must not break the play
            pass
        return settings

    def _role_result(self, result, failed=False):
        if result._task.action.split(".")[-1] != "talvorn_agent":
            return
        answer = dict(result._result)
        if failed:
            answer["failed"] = True
        self._check = bool(context.CLIARGS.get("check"))
        self._host = self._host or result._host
        self._hosts[result._host.get_name()] = {
            "host": result._host.get_name(), "what": what_happened(answer, self._check),
            "collector_version": answer.get("collector_version", ""),
            "token_expires_at": answer.get("token_expires_at", "")}

    def v2_runner_on_ok(self, result):
        self._role_result(result)

    def v2_runner_on_failed(self, result, ignore_errors=False):
        self._role_result(result, failed=True)

    def v2_runner_on_unreachable(self, result):
        name = result._host.get_name()
        self._hosts[name] = {"host": name, "what": "unreachable", "collector_version": "", "token_expires_at": ""}

    def v2_playbook_on_stats(self, stats):
        self._report()

    def _report(self):
        if not self._hosts:
            return
        hosts = [self._hosts[name] for name in sorted(self._hosts)]
        settings = self._settings() if self._play is not None else {"expiry_within": "7d", "file": ""}
        within_text = settings["expiry_within"] or "7d"
        within = shared.seconds(within_text)
        if within is None:
            within, within_text = 7 * 86400, "7d"
        soon = expiring(hosts, within, time.time())
        self._display.display("\nTALVORN AGENT REPORT " + "*" * 58 + "\n" + table(hosts, soon, within_text) + "\n")
        path = settings["file"]
        if path:
            with open(path, "w", encoding="utf-8") as out:
                json.dump({"hosts": hosts, "expiring": [h["host"] for h in soon], "expiry_within": within_text},
                          out, indent=2)
                out.write("\n")
        self._hosts = {}
