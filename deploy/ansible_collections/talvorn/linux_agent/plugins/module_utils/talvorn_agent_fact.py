# -*- coding: utf-8 -*-
"""The host's local fact (ansible_local.talvorn_agent) and the reading of
the collector's own metrics that the module shares with it.

The module writes this very file, with a shebang, as the program
/etc/ansible/facts.d/talvorn_agent.fact, which Ansible's fact gathering runs
on the host; so it imports nothing but Python's standard library. It
reports the agent's state from the host itself: the role's status of the
last installer run and of the last play that looked at the host, the
services now, the collector's record, and whether the collector's exports
are being accepted, from the counters the collector keeps of its own work
(its Prometheus endpoint on localhost:8888) and, where they cannot tell,
the failed exports its journal holds. It prints no secret: the status
holds the token's expiry, never the token.
"""

from __future__ import absolute_import, division, print_function

__metaclass__ = type

import calendar
import json
import math
import re
import socket
import subprocess
import sys
import time

# The module rewrites this line when the role's state folder is elsewhere.
STATUS_FILE = "/var/lib/talvorn-linux-agent/status.json"
UNITS = ("otel-collector", "otel-custom-metrics", "otel-process-metrics")
COLLECTOR_RECORD = "/opt/otel-collector/otelcol-contrib.sha256"
ENTITY_FILE = "/var/lib/tvn-collector-agent/entity_id"
# The collector's own metrics (service.telemetry.metrics in its configuration,
# on 0.0.0.0): its IPv4 loopback address, which needs no name lookup (and
# no try of ::1 first, where it does not listen).
METRICS_HOST = "127.0.0.1"
METRICS_PORT = 8888

# Each signal as a report names it, and the suffix of the collector's
# counters of it (otelcol_exporter_sent_SUFFIX, ..._send_failed_SUFFIX,
# otelcol_receiver_accepted_SUFFIX, ..._refused_SUFFIX).
SIGNALS = (("metrics", "metric_points"), ("logs", "log_records"), ("traces", "spans"))
COUNTERS = (("sent", "otelcol_exporter_sent_"), ("failed", "otelcol_exporter_send_failed_"),
            ("accepted", "otelcol_receiver_accepted_"), ("refused", "otelcol_receiver_refused_"))
# The collector's uptime in seconds: so named up to 0.122.0; from 0.123.0
# on, a Prometheus reader without the settings that keep those names adds
# the unit and _total (otelcol_process_uptime_seconds_total), as it adds
# _total to every counter above.
UPTIME = "otelcol_process_uptime"
# The size of an exporter's sending queue, per signal (its data_type label):
# the batches waiting while the exporter tries one again, as it does for as
# long as the gateway stays away. At 0.113.0 it counts batches, and not
# those the exporter's consumers hold while they try them again.
QUEUE = "otelcol_exporter_queue_size"
_SUFFIXES = ("_seconds_total", "_total")
# How recent a failed export in the collector's journal must be for a
# signal whose exports both failed and were sent since the previous look
# to count as failing now: the agent's collector sends each signal's batch
# at least every 30 s, so an export after that failure would have come.
RECENT_SECONDS = 40
# How old the last retry of a signal's export in the journal may be for its
# exports to count as being retried now: the exporter tries a batch again at
# most 30 s after a failed try (45 s with the backoff's randomness), and a
# try that times out takes 30 s more.
RETRY_SECONDS = 80
# How far back a look reads the collector's journal at most.
JOURNAL_SECONDS = 86400
_SAMPLE = re.compile(r"^([a-zA-Z_:][a-zA-Z0-9_:]*)(?:\{([^}]*)\})?\s+(\S+)(?:\s+\S+)?$")
_VERSION_LABEL = re.compile(r'(?:^|,)service_version="([^"]*)"')
_DATA_TYPE_LABEL = re.compile(r'(?:^|,)data_type="([a-z]+)"')
# A line of the collector's journal (journalctl -o short-unix) telling of an
# export it gave up (counted among the failed), its signal named as
# 0.113.0 names it (data_type) or as later releases do (otelcol.signal).
_FAILED_EXPORT = re.compile(r"^(\d+(?:\.\d+)?) .*Exporting failed\..*Dropping data")
# A line telling of an export the collector will try again (not counted).
_RETRIED_EXPORT = re.compile(r"^(\d+(?:\.\d+)?) .*Exporting failed\. Will retry")
_LOGGED_SIGNAL = re.compile(r'"(?:data_type|otelcol\.signal)": ?"([a-z]+)"')


def read(path):
    """The file's text, or "" when it cannot be read."""
    try:
        with open(path, "r") as source:
            return source.read()
    except (IOError, OSError, UnicodeDecodeError):
        return ""


def metric_sums(text):
    """Each metric's value in Prometheus' text format, summed over its
    labels (every exporter, every receiver), named as 0.113.0 names it
    (without the unit and _total that later releases may add to the
    collector's own metrics), the sending queues' size summed per signal
    instead (as QUEUE:signal); and the collector's version, from the
    service_version label its metrics carry ("" when none does). Comments,
    and samples whose value is not a number, are left out."""
    sums, version = {}, ""
    for line in text.splitlines():
        found = _SAMPLE.match(line.strip())
        if not found:
            continue
        try:
            value = float(found.group(3))
        except ValueError:
            continue
        name = found.group(1)
        for suffix in _SUFFIXES:
            if name.endswith(suffix) and name.startswith("otelcol_"):
                name = name[:-len(suffix)]
                break
        labelled = _VERSION_LABEL.search(found.group(2) or "")
        queued = _DATA_TYPE_LABEL.search(found.group(2) or "") if name == QUEUE else None
        name = name + ":" + queued.group(1) if queued else name
        version = version or (labelled.group(1) if labelled else "")
        if not math.isnan(value):
            sums[name] = sums.get(name, 0.0) + value
    return sums, version


def export_counts(text):
    """The collector's counts per signal since it started (sent, failed,
    accepted, refused, each an int), the batches in its sending queue now
    per signal that has one ("queued"), its uptime in seconds and its
    version ("" when its metrics do not say), from its metrics text; None
    when the text holds no exporter counter nor queue at all (not the
    collector's, or the collector exports nothing yet)."""
    sums, version = metric_sums(text)
    if not any(name.startswith((COUNTERS[0][1], COUNTERS[1][1], QUEUE + ":")) for name in sums):
        return None
    signals = {}
    for signal, suffix in SIGNALS:
        signals[signal] = dict((count, int(sums.get(prefix + suffix, 0))) for count, prefix in COUNTERS)
    queued = dict((signal, int(sums[QUEUE + ":" + signal])) for signal, _suffix in SIGNALS
                  if QUEUE + ":" + signal in sums)
    return {"uptime": sums.get(UPTIME, 0.0), "version": version, "signals": signals, "queued": queued}


def _comparable(counts, previous):
    """Whether the previous look (exports()'s result) looked at the same
    collector process as `counts` did."""
    return bool(previous) and previous.get("uptime", 0) <= counts["uptime"] \
        and isinstance(previous.get("signals"), dict)


def _growth(now_counts, before):
    """How many of a signal's points were sent and how many failed since
    `before` (its counts at an earlier look of the same collector process;
    None, or counts higher than now: since the collector started)."""
    before = before or {}
    if now_counts["sent"] >= before.get("sent", 0):
        return now_counts["sent"] - before.get("sent", 0), now_counts["failed"] - before.get("failed", 0)
    return now_counts["sent"], now_counts["failed"]


def _was_failing(previous, signal):
    """Whether the previous look (of any collector process) found the
    signal's exports failing."""
    return bool(previous) and signal in (previous.get("failing") or [])


# What the counters say of a signal's exports (_verdict): failing, accepted,
# as the previous look found them, or the journal decides: some sent while
# some failed or wait (MIXED), or nothing exported at all for a while
# (STALLED).
FAILING, ACCEPTED, KEPT, MIXED, STALLED = "failing", "accepted", "kept", "mixed", "stalled"


def _verdict(counts, previous, signal):
    """What the counters say of the signal's exports since the previous look
    of the same collector process (or since it started)."""
    comparable = _comparable(counts, previous)
    before = previous["signals"] if comparable else {}
    sent, failed = _growth(counts["signals"][signal], before.get(signal))
    queued = counts.get("queued", {}).get(signal, 0)
    if sent > 0:
        return MIXED if failed > 0 or queued > 0 else ACCEPTED
    if failed > 0 or queued > 0:
        return FAILING
    # Nothing sent, failed nor queued: the exporter's consumers may hold
    # every batch while they try them again. Where the collector has a
    # queue for the signal and sent nothing at all for longer than it takes
    # to send a batch, the journal's retries tell.
    interval = counts["uptime"] - (previous.get("uptime", 0) if comparable else 0)
    stalled = interval >= RECENT_SECONDS and signal in counts.get("queued", {}) and not any(
        _growth(counts["signals"][name], before.get(name))[0] > 0 for name, _suffix in SIGNALS)
    return STALLED if stalled else KEPT


def _recent(logged, now, seconds):
    return bool(logged) and now - logged[1] <= seconds


def undecided(counts, previous):
    """The signals whose exports the counters alone cannot decide (some
    sent since the previous look, or since the collector started, while
    some failed or wait in the queue; or nothing exported at all for a
    while), or that fail now with no date kept: those the collector's
    journal decides or dates."""
    if counts is None:
        return []
    found = []
    for signal, _suffix in SIGNALS:
        verdict = _verdict(counts, previous, signal)
        kept = _was_failing(previous, signal) and (previous.get("since") or {}).get(signal)
        if verdict in (MIXED, STALLED) or (verdict == FAILING and not kept):
            found.append(signal)
    return found


def exports(counts, previous, now, failures=None, retries=None):
    """Whether the collector's exports are being accepted, per signal, at
    `now` (seconds since the epoch), from `counts` (as export_counts gives
    them), the `previous` look's result (this function's, kept by the
    role in its status), or None, and the collector's journal since the
    previous look of the same process (or since it started), as
    logged_failures gives it: `failures`, the exports it gave up, and
    `retries`, those it will try again; each None when the journal was not
    read.

    A signal is failing when exports of it failed, or wait in the sending
    queue, since the previous look of the same collector process and none
    was sent since; with no such look (the first, or the collector
    restarted since), when some failed or wait and none was ever sent. When
    some were sent as well, the journal decides: failing when its last
    failed export is at most RECENT_SECONDS old (an export after it would
    have come by then), or, with batches queued, its last retry at most
    RETRY_SECONDS old; else accepted (the queue drains). When none was
    sent, none failed and none waits since: failing when the collector
    sent nothing at all for RECENT_SECONDS or more and the journal's last
    retry of the signal is at most RETRY_SECONDS old (the exporter holds
    its batches while it tries them again), else as the previous look
    found it (a look soon after another: no export came between).
    "since" is when a failing signal's exports began to fail: kept from the
    previous look while they keep failing, else the journal's first failed
    or retried export of it, else when the counters last showed it not
    failing (the previous look, or the collector's start)."""
    if counts is None:
        return None
    comparable = _comparable(counts, previous)
    failures, retries = failures or {}, retries or {}
    failing, since = [], {}
    for signal, _suffix in SIGNALS:
        verdict = _verdict(counts, previous, signal)
        logged, retried = failures.get(signal), retries.get(signal)
        if verdict == MIXED:
            now_failing = _recent(logged, now, RECENT_SECONDS) or (
                counts.get("queued", {}).get(signal, 0) > 0 and _recent(retried, now, RETRY_SECONDS))
        elif verdict in (STALLED, KEPT):
            now_failing = (verdict == STALLED and _recent(retried, now, RETRY_SECONDS)) \
                or _was_failing(previous, signal)
        else:
            now_failing = verdict == FAILING
        if not now_failing:
            continue
        failing.append(signal)
        kept = (previous.get("since") or {}).get(signal) if _was_failing(previous, signal) else None
        first = min(when[0] for when in (logged, retried) if when) if logged or retried else None
        if kept:
            since[signal] = kept
        elif first is not None:
            since[signal] = utc(first)
        elif comparable:
            since[signal] = previous.get("time") or utc(now - counts["uptime"])
        else:
            since[signal] = utc(now - counts["uptime"])
    return {"time": utc(now), "uptime": counts["uptime"], "version": counts.get("version", ""),
            "signals": counts["signals"], "failing": failing, "since": since}


def _logged(text, pattern):
    """The first and the last time (seconds since the epoch) of the journal
    lines that `pattern` matches, per signal; a line that names no signal
    counts for every one."""
    found = {}
    for line in text.splitlines():
        matched = pattern.match(line)
        if not matched:
            continue
        when = float(matched.group(1))
        named = _LOGGED_SIGNAL.search(line)
        for signal in [named.group(1)] if named else [signal for signal, _suffix in SIGNALS]:
            first, last = found.get(signal, (when, when))
            found[signal] = (min(first, when), max(last, when))
    return found


def parse_failures(text):
    """The first and the last time (seconds since the epoch) of the exports
    that the collector's journal (journalctl -o short-unix) says it gave
    up, per signal; and of those it says it will try again."""
    return _logged(text, _FAILED_EXPORT), _logged(text, _RETRIED_EXPORT)


def journal_argv(since_epoch):
    """The command that prints the collector's journal from `since_epoch`
    on (at most JOURNAL_SECONDS back), as parse_failures reads it."""
    return ["journalctl", "-q", "--no-pager", "-o", "short-unix", "-u", UNITS[0],
            "--since", "@%d" % int(max(since_epoch, time.time() - JOURNAL_SECONDS))]


def logged_failures(since_epoch, timeout=10):
    """parse_failures() of the collector's journal from `since_epoch` on
    (its exports given up and those tried again), or None when it cannot be
    read."""
    try:
        process = subprocess.Popen(journal_argv(since_epoch), stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                   stdin=subprocess.PIPE)
        out, _err = process.communicate(b"", timeout=timeout)
    except (IOError, OSError, subprocess.TimeoutExpired):
        return None
    if process.returncode != 0:
        return None
    return parse_failures(out.decode("utf-8", "replace"))


def http_get(host, port, path, timeout):
    """The body of the answer to an HTTP/1.0 GET of `path` when it is 200,
    else None. By hand on a socket, as the module reads the collector's
    metrics on every play and http.client (with the email and ssl modules it
    loads) would double the module's start."""
    connection = socket.create_connection((host, port), timeout=timeout)
    try:
        connection.sendall(("GET %s HTTP/1.0\r\nHost: %s\r\n\r\n" % (path, host)).encode("ascii"))
        chunks = []
        while True:
            chunk = connection.recv(1 << 16)
            if not chunk:
                break
            chunks.append(chunk)
    finally:
        connection.close()
    head, separator, body = b"".join(chunks).partition(b"\r\n\r\n")
    status = head.split(b"\r\n", 1)[0].split()
    return body if separator and len(status) > 1 and status[1] == b"200" else None


def read_counts(host=None, port=None, timeout=2):
    """export_counts() of the collector's metrics as its endpoint serves
    them now, or None when the endpoint does not answer with them."""
    try:
        body = http_get(host or METRICS_HOST, port or METRICS_PORT, "/metrics", timeout)
    except (IOError, OSError):
        return None
    return export_counts(body.decode("utf-8", "replace") if body is not None else "")


def read_exports(previous, now, host=None, port=None, journal=logged_failures):
    """exports() of the collector's metrics as its endpoint serves them now,
    or None when the endpoint does not answer with them. The collector's
    journal (`journal`, given the time from which to read it) is read only
    when the counters alone cannot decide or date a failing signal: never
    on a host whose exports are accepted; nothing waits for an export."""
    counts = read_counts(host, port)
    failures = retries = None
    if undecided(counts, previous):
        comparable = _comparable(counts, previous)
        start = now - counts["uptime"]
        if comparable:
            try:
                start = max(start, calendar.timegm(time.strptime(str(previous.get("time")), "%Y-%m-%dT%H:%M:%SZ")))
            except ValueError:
                pass
        failures, retries = journal(start) or (None, None)
    return exports(counts, previous, now, failures, retries)


def utc(epoch):
    return time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(epoch))


# The installer's records on the host, read by the rules of the installer's
# internal/installer/inputs_record.h (the cases both readers are tested on:
# the collection's tests/unit/cases/host_record_cases.json).
EXECUTABLE_NAME = "bin/otelcol-contrib"
_HEX = frozenset("0123456789abcdef")
_ARCHIVE = re.compile(r"otelcol-contrib_([0-9][^_]*)_")


def find_checksum(text, name):
    """The digest that a text of sha256sum(1) lines gives for `name`: only
    lines naming exactly `name` count, split at their first two spaces; a
    malformed digest among them, two that differ, or none give None."""
    found, malformed = None, False
    for line in text.split("\n"):
        digest, sep, named = line.partition("  ")
        if not sep or named != name:
            continue
        if len(digest) != 64 or not _HEX.issuperset(digest):
            malformed = True
        elif found is None:
            found = digest
        elif found != digest:
            return None
    return None if malformed else found


def parse_inputs_record(text):
    """The digest per path of a service's inputs record: malformed lines
    left out (their inputs count as changed), the first line of a path
    counts."""
    digests = {}
    for line in text.split("\n"):
        if len(line) < 67 or line[64:66] != "  " or not _HEX.issuperset(line[:64]):
            continue
        digests.setdefault(line[66:], line[:64])
    return digests


def read_collector_record(text):
    """The collector record's archive (a release archive's name, the one
    the record gives a digest for), its digest and the executable's, each
    None when the record gives none; None for no record (`text` None)."""
    if text is None:
        return None
    archives = []
    for line in text.split("\n"):
        name = line.partition("  ")[2]
        if name != EXECUTABLE_NAME and _ARCHIVE.match(name) and name not in archives \
                and find_checksum(text, name):
            archives.append(name)
    archive = archives[0] if len(archives) == 1 else None
    return {"archive": archive, "archive_sha256": find_checksum(text, archive) if archive else None,
            "executable_sha256": find_checksum(text, EXECUTABLE_NAME)}


def collector_version(text):
    """The collector's version and its release archive's digest, from the
    installer's record of the collector (its text), or empty."""
    record = read_collector_record(text)
    if not record or not record["archive"]:
        return "", ""
    return _ARCHIVE.match(record["archive"]).group(1), record["archive_sha256"]


def service_states():
    try:
        process = subprocess.Popen(["systemctl", "is-active"] + list(UNITS), stdout=subprocess.PIPE,
                                   stderr=subprocess.PIPE, stdin=subprocess.PIPE)
        out = process.communicate(b"")[0].decode("utf-8", "replace")
    except (IOError, OSError):
        out = ""
    states = out.split()
    return dict(zip(UNITS, states + ["unknown"] * len(UNITS)))


def fact(status, states, record_text, entity_text, exports_now):
    """The fact, from the role's status (a mapping), the services' states,
    the collector's record, the entity file and the exports now. The
    collector's version is the installed one (its record); the running
    one, as its metrics say it, may differ while a restart is owed."""
    version, archive_sha256 = collector_version(record_text)
    return {
        "installer_version": status.get("installer_version", ""),
        "collector_version": version,
        "collector_running_version": (exports_now or {}).get("version", ""),
        "collector_archive_sha256": archive_sha256,
        "entity_id": entity_text.strip(),
        "gateway": status.get("gateway", ""),
        "ou": status.get("ou", ""),
        "cluster_name": status.get("cluster_name", ""),
        "services": states,
        "token_expires_at": status.get("token_expires_at"),
        "last_run": status.get("last_run"),
        "last_seen": status.get("last_seen"),
        "exports": exports_now,
    }


def main():
    try:
        status = json.loads(read(STATUS_FILE) or "{}")
    except ValueError:
        status = {}
    if not isinstance(status, dict):
        status = {}
    previous = status.get("exports") if isinstance(status.get("exports"), dict) else None
    sys.stdout.write(json.dumps(fact(status, service_states(), read(COLLECTOR_RECORD), read(ENTITY_FILE),
                                     read_exports(previous, time.time())), indent=1, sort_keys=True) + "\n")


if __name__ == "__main__":
    main()
