#!/usr/bin/env python3
"""Answers questions about what a test gateway received.

Two files tell it: REQUESTS, the front server's record of every request
(tests/servers/gateway_server.py --record: one JSON line per request, with
its headers and status), and RECEIVED, what the gateway collector accepted
(its file exporter: one OTLP JSON document a line, as the hosts' exports
decode; tests/collector/gateway.yaml).

  otlp_records.py REQUESTS RECEIVED metric NAME [--point K=V]... [--resource K=V]...
      Status 0 when the gateway received a data point of metric NAME with
      those point attributes, under a resource with those attributes;
      prints each match as one line.
  otlp_records.py REQUESTS RECEIVED logs [--resource K=V]... [--attribute K=V]...
                  [--body TEXT] [--min N]
      Status 0 when it received at least N (default 1) log records with
      those resource and record attributes (and, with --body, whose body
      holds TEXT: the journal's MESSAGE field, or the body text); prints
      the count.
  otlp_records.py REQUESTS RECEIVED metrics [--resource K=V]...
      The names of the metrics received under such a resource, one a line.
  otlp_records.py REQUESTS RECEIVED auth
      The Authorization header of each OTLP export, one distinct value a
      line, "(none)" for an export without one.
  otlp_records.py REQUESTS RECEIVED checks
      The installer's own requests to /v1/metrics, in arrival order, one
      line each: the reachability probe (a GET) and the test export (a POST
      whose body is exactly {}), as METHOD, Content-Type, Authorization (or
      "(none)"), the body in JSON and the status answered.
  otlp_records.py REQUESTS RECEIVED numbered PREFIX --upto N
      The journal lines "PREFIX 1" to "PREFIX N" (their MESSAGE): how many
      arrived, which did not, and which arrived more than once, and then
      whether under the same journal cursor (the same record sent twice,
      which the gateway can tell) or not; status 0 when every one arrived.
  otlp_records.py REQUESTS RECEIVED process-records LOG
      The process records of LOG (lines of the host's process log, as the
      logger wrote them), each known by its timestamp and process ID: how
      many arrived, which did not, how many more than once; status 0 when
      every one arrived.
  otlp_records.py REQUESTS RECEIVED volume --from T --to T
      What the exports between two times (seconds since the epoch, as the
      front server recorded them) weighed, one line per path: how many, and
      their bytes per minute as sent (compressed) and as the collector
      holds them (the OTLP message itself, uncompressed, as its queue keeps
      it), and the largest.
  otlp_records.py REQUESTS RECEIVED summary
      A short account for people: exports by kind and their answers, what
      arrived per kind, the resources, the identity metric, a journal line
      and a process record.

With OTLP_RECEIVED_FROM=N in the environment, the questions about what the
gateway collector accepted look only past the first N lines of RECEIVED.
"""

import base64
import collections
import gzip
import json
import os
import sys

OTLP_PATHS = ("/v1/metrics", "/v1/logs")


def scalar(value):
    for kind in ("stringValue", "intValue", "doubleValue", "boolValue"):
        if kind in value:
            return str(value[kind]) if kind != "boolValue" else str(value[kind]).lower()
    return json.dumps(value)


def attributes(items):
    return {item["key"]: scalar(item.get("value", {})) for item in items or []}


def json_lines(path, skip=0):
    """The JSON documents of a file, one a line, after the first `skip`
    lines; a line the writer has not finished yet (the last, without its
    newline) is left for later."""
    try:
        with open(path, encoding="utf-8") as source:
            text = source.read()
    except FileNotFoundError:
        return
    for line in text.split("\n")[skip:-1]:
        if line.strip():
            yield json.loads(line)


def received_documents(path):
    """What the gateway collector accepted; with OTLP_RECEIVED_FROM=N in the
    environment, only what it wrote after its first N lines."""
    return json_lines(path, int(os.environ.get("OTLP_RECEIVED_FROM") or 0))


def exports(path):
    """Yields each OTLP export request the front server recorded."""
    for request in json_lines(path):
        if request.get("method") == "POST" and request.get("path", "").split("?")[0] in OTLP_PATHS:
            yield request


def header(request, name):
    for key, value in request.get("headers", []):
        if key.lower() == name.lower():
            return value
    return None


def data_points(path):
    for document in received_documents(path):
        for resource_metrics in document.get("resourceMetrics", []):
            resource = attributes(resource_metrics.get("resource", {}).get("attributes"))
            for scope in resource_metrics.get("scopeMetrics", []):
                for metric in scope.get("metrics", []):
                    points = [
                        point
                        for kind in ("gauge", "sum", "histogram", "summary")
                        for point in metric.get(kind, {}).get("dataPoints", [])
                    ]
                    for point in points:
                        value = point.get("asDouble", point.get("asInt", point.get("sum", 0)))
                        yield metric["name"], resource, attributes(point.get("attributes")), float(
                            value
                        )


def log_records(path):
    for document in received_documents(path):
        for resource_logs in document.get("resourceLogs", []):
            resource = attributes(resource_logs.get("resource", {}).get("attributes"))
            for scope in resource_logs.get("scopeLogs", []):
                for record in scope.get("logRecords", []):
                    yield resource, attributes(record.get("attributes")), record


def body_text(record):
    """A log record's text: the journal's MESSAGE field of a body that is a
    map (as the journald receiver sends it), else the body's text."""
    body = record.get("body", {})
    for item in body.get("kvlistValue", {}).get("values", []):
        if item.get("key") == "MESSAGE":
            return scalar(item.get("value", {}))
    return scalar(body) if body else ""


def pairs(values):
    result = {}
    for text in values:
        key, _, value = text.partition("=")
        result[key] = value
    return result


def matches(actual, wanted):
    return all(actual.get(k) == v for k, v in wanted.items())


def parse_options(args, names):
    options = {name: [] for name in names}
    options["min"] = ["1"]
    while args:
        option = args.pop(0).lstrip("-")
        if option not in options or not args:
            raise SystemExit(f"otlp_records.py: bad option --{option}")
        options[option].append(args.pop(0))
    return options


def format_attributes(values):
    return ", ".join(f"{k}={v}" for k, v in values.items())


def summary(requests, received):
    counts = collections.Counter()
    answers = collections.Counter()
    auth = collections.Counter()
    for request in exports(requests):
        counts[request["path"]] += 1
        answers[request.get("response")] += 1
        auth[header(request, "Authorization") or "(none)"] += 1
    if not counts:
        print("The gateway received nothing.")
        return
    print(
        f"{sum(counts.values())} exports reached the gateway: "
        + ", ".join(f"{n} to {p}" for p, n in sorted(counts.items()))
        + "; answered "
        + ", ".join(f"{n} with {a}" for a, n in sorted(answers.items()))
    )
    for a, n in auth.items():
        if a == "(none)":
            print(f"{n} exports carried no Authorization header")
        else:
            print(f"{n} exports carried the host's {a.split(' ', 1)[0].lower()} token")
    identity = None
    metric_names = collections.Counter()
    resources = {}
    for name, resource, point, value in data_points(received):
        metric_names[name] += 1
        resources.setdefault(resource.get("job", "(no job)"), resource)
        if name == "hostname":
            identity = (resource, point, value)
    host = sorted(n for n in metric_names if n.startswith(("system.", "process.")))
    print(
        f"Host metrics: {sum(metric_names[n] for n in host)} data points of {len(host)} metrics: "
        + ", ".join(host)
    )
    if identity:
        resource, point, value = identity
        print(f"Identity metric: hostname{{{format_attributes(point)}}} {value:g}")
    jobs = collections.Counter()
    journal_line = process = None
    for resource, record_attributes, record in log_records(received):
        job = resource.get("job", "(no job)")
        jobs[job] += 1
        resources.setdefault(job, resource)
        if job == "otel-process-metrics" and record_attributes.get("process_name"):
            process = record_attributes
        elif job != "otel-process-metrics" and body_text(record):
            journal_line = body_text(record)
    for job, n in sorted(jobs.items()):
        print(f"Log records of job {job}: {n}")
    if journal_line:
        print(f"  a journal line: {journal_line}")
    if process:
        shown = {
            k: process[k]
            for k in ("timestamp", "pid", "user", "process_name", "rss_kb")
            if k in process
        }
        print(f"  a process record: {format_attributes(shown)}")
    for job, resource in sorted(resources.items()):
        print(f"Resource of job {job}: {format_attributes(resource)}")


def journal_field(record, key):
    for item in record.get("body", {}).get("kvlistValue", {}).get("values", []):
        if item.get("key") == key:
            return scalar(item.get("value", {}))
    return None


def account(label, expected, arrivals):
    """Prints how many of `expected` (keys) arrived, given `arrivals` (key ->
    list of what tells arrivals apart); returns the missing keys."""
    missing = [key for key in expected if key not in arrivals]
    twice = {key: seen for key, seen in arrivals.items() if key in expected and len(seen) > 1}
    alike = sum(1 for seen in twice.values() if len(set(seen)) == 1)
    print(
        f"{len(expected) - len(missing)} of {len(expected)} {label} arrived; "
        f"{len(twice)} more than once ({alike} of them the same record again)"
    )
    if missing:
        shown = ", ".join(str(key) for key in missing[:20])
        print(f"missing: {shown}{' ...' if len(missing) > 20 else ''}")
    return missing


def numbered(received, prefix, upto):
    arrivals = collections.defaultdict(list)
    for _, _, record in log_records(received):
        text = body_text(record)
        if text.startswith(prefix + " "):
            number = text[len(prefix) + 1 :].strip()
            if number.isdigit():
                arrivals[int(number)].append(journal_field(record, "__CURSOR"))
    return not account("numbered lines", list(range(1, upto + 1)), arrivals)


def process_records(received, log):
    def key(values):
        return values.get("timestamp"), int(float(values.get("pid", "-1")))

    expected = []
    with open(log, encoding="utf-8") as source:
        for line in source:
            if line.strip():
                values = json.loads(line)
                expected.append(key({k: str(v) for k, v in values.items()}))
    arrivals = collections.defaultdict(list)
    for resource, record_attributes, record in log_records(received):
        if resource.get("job") == "otel-process-metrics" and "pid" in record_attributes:
            arrivals[key(record_attributes)].append(json.dumps(record_attributes, sort_keys=True))
    return not account("process records", expected, arrivals)


def volume(requests, start, end):
    totals = collections.defaultdict(lambda: [0, 0, 0, 0])
    for request in exports(requests):
        if not start <= request.get("time", 0) <= end:
            continue
        body = base64.b64decode(request.get("body_base64", ""))
        message = gzip.decompress(body) if header(request, "Content-Encoding") == "gzip" else body
        total = totals[request["path"]]
        total[0] += 1
        total[1] += len(body)
        total[2] += len(message)
        total[3] = max(total[3], len(message))
    minutes = (end - start) / 60
    for path, (count, sent, held, largest) in sorted(totals.items()):
        print(
            f"{path}: {count} exports in {minutes:.1f} min,"
            f" {sent / minutes / 1024:.1f} KiB a minute sent,"
            f" {held / minutes / 1024:.1f} KiB a minute uncompressed,"
            f" the largest {largest / 1024:.1f} KiB"
        )


def main(argv):
    if len(argv) < 3:
        raise SystemExit(__doc__)
    requests, received, command, args = argv[0], argv[1], argv[2], list(argv[3:])
    if command == "metric":
        name = args.pop(0)
        options = parse_options(args, ["point", "resource"])
        found = 0
        for metric, resource, point, value in data_points(received):
            if (
                metric == name
                and matches(point, pairs(options["point"]))
                and matches(resource, pairs(options["resource"]))
            ):
                found += 1
                shown = f"{metric}{{{format_attributes(point)}}} {value:g}"
                print(f"{shown} on {{{format_attributes(resource)}}}")
        return 0 if found else 1
    if command == "metrics":
        options = parse_options(args, ["resource"])
        names = {
            metric
            for metric, resource, _, _ in data_points(received)
            if matches(resource, pairs(options["resource"]))
        }
        for name in sorted(names):
            print(name)
        return 0 if names else 1
    if command == "logs":
        options = parse_options(args, ["resource", "attribute", "body"])
        count = sum(
            1
            for resource, record_attributes, record in log_records(received)
            if matches(resource, pairs(options["resource"]))
            and matches(record_attributes, pairs(options["attribute"]))
            and all(text in body_text(record) for text in options["body"])
        )
        print(count)
        return 0 if count >= int(options["min"][-1]) else 1
    if command == "auth":
        values = {header(request, "Authorization") or "(none)" for request in exports(requests)}
        for value in sorted(values):
            print(value)
        return 0 if values else 1
    if command == "checks":
        for request in json_lines(requests):
            if request.get("path", "").split("?")[0] != "/v1/metrics":
                continue
            if request.get("method") == "GET" or (
                request.get("method") == "POST" and request.get("body") == "{}"
            ):
                print(
                    request["method"],
                    header(request, "Content-Type") or "(none)",
                    header(request, "Authorization") or "(none)",
                    json.dumps(request.get("body", "")),
                    request.get("response"),
                )
        return 0
    if command == "numbered":
        prefix = args.pop(0)
        options = parse_options(args, ["upto"])
        return 0 if numbered(received, prefix, int(options["upto"][-1])) else 1
    if command == "process-records":
        return 0 if process_records(received, args[0]) else 1
    if command == "volume":
        options = parse_options(args, ["from", "to"])
        volume(requests, float(options["from"][-1]), float(options["to"][-1]))
        return 0
    if command == "summary":
        summary(requests, received)
        return 0
    raise SystemExit(f"otlp_records.py: unknown command {command}")


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
