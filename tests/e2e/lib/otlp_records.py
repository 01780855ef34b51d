#!/usr/bin/env python3
"""Reads what a test gateway recorded (tests/servers/gateway_server.py
--record: one JSON line per request) and answers questions about the OTLP/HTTP
JSON exports in it.

  otlp_records.py FILE metric NAME [--point K=V]... [--resource K=V]...
      Status 0 when an export to /v1/metrics holds a data point of metric
      NAME with those point attributes, under a resource with those
      attributes; prints each match as one line.
  otlp_records.py FILE logs [--resource K=V]... [--attribute K=V]... [--min N]
      Status 0 when exports to /v1/logs hold at least N (default 1) log
      records with those resource and record attributes; prints the count.
  otlp_records.py FILE auth
      The Authorization header of each OTLP export, one distinct value a
      line, "(none)" for an export without one.
  otlp_records.py FILE checks
      The installer's own requests to /v1/metrics, in arrival order, one
      line each: the reachability probe (a GET) and the test export (a POST
      whose body is exactly {}), as METHOD, Content-Type, Authorization (or
      "(none)"), the body in JSON and the status answered.
  otlp_records.py FILE summary
      A short account for people: exports by kind, resources, the identity
      metric and a sample of the process records.
"""

import collections
import json
import sys

OTLP_PATHS = ("/v1/metrics", "/v1/logs")


def scalar(value):
    for kind in ("stringValue", "intValue", "doubleValue", "boolValue"):
        if kind in value:
            return str(value[kind]) if kind != "boolValue" else str(value[kind]).lower()
    return json.dumps(value)


def attributes(items):
    return {item["key"]: scalar(item.get("value", {})) for item in items or []}


def exports(path):
    """Yields (request, body) for each OTLP export recorded."""
    try:
        with open(path, encoding="utf-8") as source:
            lines = source.readlines()
    except FileNotFoundError:
        return
    for line in lines:
        request = json.loads(line)
        if request.get("method") != "POST" or request.get("path", "").split("?")[0] not in OTLP_PATHS:
            continue
        try:
            body = json.loads(request.get("body") or "null")
        except ValueError:
            body = None
        yield request, body


def header(request, name):
    for key, value in request.get("headers", []):
        if key.lower() == name.lower():
            return value
    return None


def data_points(path):
    for request, body in exports(path):
        if not isinstance(body, dict):
            continue
        for resource_metrics in body.get("resourceMetrics", []):
            resource = attributes(resource_metrics.get("resource", {}).get("attributes"))
            for scope in resource_metrics.get("scopeMetrics", []):
                for metric in scope.get("metrics", []):
                    for kind in ("gauge", "sum"):
                        for point in metric.get(kind, {}).get("dataPoints", []):
                            value = point.get("asDouble", point.get("asInt"))
                            yield metric["name"], resource, attributes(point.get("attributes")), value


def log_records(path):
    for request, body in exports(path):
        if not isinstance(body, dict):
            continue
        for resource_logs in body.get("resourceLogs", []):
            resource = attributes(resource_logs.get("resource", {}).get("attributes"))
            for scope in resource_logs.get("scopeLogs", []):
                for record in scope.get("logRecords", []):
                    yield resource, attributes(record.get("attributes")), record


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


def summary(path):
    counts = collections.Counter()
    auth = collections.Counter()
    for request, _ in exports(path):
        counts[request["path"]] += 1
        auth[header(request, "Authorization") or "(none)"] += 1
    if not counts:
        print("The gateway received nothing.")
        return
    print(f"{sum(counts.values())} exports reached the gateway: "
          + ", ".join(f"{n} to {p}" for p, n in sorted(counts.items())))
    for a, n in auth.items():
        if a == "(none)":
            print(f"{n} exports carried no Authorization header")
        else:
            print(f"{n} exports carried the host's {a.split(' ', 1)[0].lower()} token")
    identity = None
    metric_names = collections.Counter()
    for name, resource, point, value in data_points(path):
        metric_names[name] += 1
        if name == "hostname":
            identity = (resource, point, value)
    if identity:
        resource, point, value = identity
        print(f"Identity metric: hostname{{{format_attributes(point)}}} {value:g}")
        print(f"  on resource: {format_attributes(resource)}")
    others = [n for n in metric_names if n != "hostname"]
    if others:
        print("Other metrics: " + ", ".join(sorted(others)))
    jobs = collections.Counter()
    sample = None
    for resource, record_attributes, _ in log_records(path):
        jobs[resource.get("job", "(no job)")] += 1
        if resource.get("job") == "otel-process-metrics" and record_attributes.get("process_name"):
            sample = (resource, record_attributes)
    for job, n in sorted(jobs.items()):
        print(f"Log records of job {job}: {n}")
    if sample:
        resource, record_attributes = sample
        print(f"  on resource: {format_attributes(resource)}")
        shown = {k: record_attributes[k] for k in ("timestamp", "pid", "user", "process_name", "rss_kb")
                 if k in record_attributes}
        print(f"  a process record: {format_attributes(shown)}")


def main(argv):
    if len(argv) < 2:
        raise SystemExit(__doc__)
    path, command, args = argv[0], argv[1], list(argv[2:])
    if command == "metric":
        name = args.pop(0)
        options = parse_options(args, ["point", "resource"])
        found = 0
        for metric, resource, point, value in data_points(path):
            if metric == name and matches(point, pairs(options["point"])) \
                    and matches(resource, pairs(options["resource"])):
                found += 1
                print(f"{metric}{{{format_attributes(point)}}} {value} on {{{format_attributes(resource)}}}")
        return 0 if found else 1
    if command == "logs":
        options = parse_options(args, ["resource", "attribute"])
        count = sum(1 for resource, record, _ in log_records(path)
                    if matches(resource, pairs(options["resource"]))
                    and matches(record, pairs(options["attribute"])))
        print(count)
        return 0 if count >= int(options["min"][-1]) else 1
    if command == "auth":
        values = {header(request, "Authorization") or "(none)" for request, _ in exports(path)}
        for value in sorted(values):
            print(value)
        return 0 if values else 1
    if command == "checks":
        try:
            with open(path, encoding="utf-8") as source:
                requests = [json.loads(line) for line in source]
        except FileNotFoundError:
            requests = []
        for request in requests:
            if request.get("path", "").split("?")[0] != "/v1/metrics":
                continue
            if request.get("method") == "GET" or (request.get("method") == "POST" and request.get("body") == "{}"):
                print(request["method"], header(request, "Content-Type") or "(none)",
                      header(request, "Authorization") or "(none)", json.dumps(request.get("body", "")),
                      request.get("response"))
        return 0
    if command == "summary":
        summary(path)
        return 0
    raise SystemExit(f"otlp_records.py: unknown command {command}")


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
