#!/usr/bin/env bash
# agent-footprint.sh [MINUTES]: what the agent costs a host, beside what
# Debian's prometheus-node-exporter costs the same host.
#
# Boots a sandbox host (tests/e2e/lib, so it needs root, a built installer
# and the collector build; nothing reaches the machine), installs the agent
# there against the test release site and the gateway collector, installs
# Debian's prometheus-node-exporter on the same host (its package fetched
# on this machine with apt-get download) and scrapes it every 30 s from
# outside the host, as the agent's host metrics are collected every 30 s.
# Then for MINUTES (default 10) it samples every 10 s: each service's
# resident memory (its processes' RSS together) and CPU time (its control
# group's cpu.stat), and the host's process count. At the end it prints:
#   - per service: resident memory, peak and steady (the median of the
#     second half), and CPU seconds per minute with its share of one core;
#   - the three agent services together against the node exporter;
#   - what the gateway received per minute: the bytes on the wire per
#     signal (gzip-compressed OTLP protobuf, as the collector sends it) and
#     the OTLP JSON bytes per kind (host metrics, the identity metric,
#     journal records, process records), and what a fleet of 1,000 such
#     hosts sends a day.
#
#   sudo TALVORN_BINARY=build/talvorn-linux-agent bash bench/agent-footprint.sh [MINUTES]
#
# It is not a test: it measures and asserts nothing. The goals it is read
# against: the collector's steady memory at most a quarter of its unit's
# MemoryHigh= (150 MB), the three services together at most 2% of one core.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
export TALVORN_SOURCE_DIR=${TALVORN_SOURCE_DIR:-$(dirname "$here")}
: "${TALVORN_BINARY:?set TALVORN_BINARY to the built installer}"
TALVORN_BINARY=$(realpath "$TALVORN_BINARY")
minutes=${1:-10}
units=(otel-collector otel-custom-metrics otel-process-metrics prometheus-node-exporter)

# shellcheck source=/dev/null # the e2e library, checked with the e2e tests
source "$TALVORN_SOURCE_DIR/tests/e2e/lib/scenario.sh"
host=footprint
scenario_host "$host"
scenario_servers "$host"
scenario_install "$host" --gateway "$GATEWAY" --ou 00000000-0000-4000-8000-000000000000
[ "$INSTALL_STATUS" -eq 0 ] || { cat "$(scenario_file "$host" install.err)" >&2; exit 1; }

packages=$SCENARIO_WORK/packages
mkdir -p "$packages"
(cd "$packages" && apt-get download prometheus-node-exporter >/dev/null 2>&1) ||
  sandbox_die "apt-get download prometheus-node-exporter failed"
deb=$(echo "$packages"/prometheus-node-exporter_*.deb)
host_copy_in "$host" "$deb" /root/node-exporter.deb
host_exec "$host" dpkg -i /root/node-exporter.deb >"$SCENARIO_WORK/dpkg.log" 2>&1 ||
  { cat "$SCENARIO_WORK/dpkg.log" >&2; sandbox_die "dpkg could not install the node exporter"; }
host_wait "$host" 30 "curl -fsS -o /dev/null http://127.0.0.1:9100/metrics" ||
  sandbox_die "the node exporter does not answer"
host_net "$host" bash -c 'while sleep 30; do curl -fsS -o /dev/null http://127.0.0.1:9100/metrics; done' &
disown
echo "agent and $(basename "$deb" .deb) running on $host; sampling every 10 s for $minutes min"

samples=$SCENARIO_WORK/samples.txt
# sample: one line per service, "SECONDS UNIT RSS_KB CPU_USEC", and one
# "SECONDS processes N".
# shellcheck disable=SC2016 # expanded inside the host
sample_script='
now=$1; shift
for unit in "$@"; do
  cg=/sys/fs/cgroup/system.slice/$unit.service
  rss=0
  for pid in $(cat "$cg/cgroup.procs" 2>/dev/null); do
    kb=$(awk "/^VmRSS:/ { print \$2 }" /proc/$pid/status 2>/dev/null)
    rss=$((rss + ${kb:-0}))
  done
  echo "$now $unit $rss $(awk "/^usage_usec/ { print \$2 }" "$cg/cpu.stat")"
done
echo "$now processes $(ls -d /proc/[0-9]* | wc -l)"'
started=$SECONDS
wire_from=$(wc -l <"$(scenario_file "$host" gateway.jsonl)")
received_from=$(wc -l <"$(scenario_file "$host" received.jsonl)")
while [ $((SECONDS - started)) -le $((minutes * 60)) ]; do
  host_exec "$host" bash -c "$sample_script" sample "$((SECONDS - started))" "${units[@]}" >>"$samples"
  sleep 10
done

"$SERVER_PYTHON" - "$samples" "$(scenario_file "$host" gateway.jsonl)" "$wire_from" \
  "$(scenario_file "$host" received.jsonl)" "$received_from" <<'PY'
import collections, json, statistics, sys

samples, wire, wire_from, received, received_from = sys.argv[1:]
rss = collections.defaultdict(list)
cpu = collections.defaultdict(list)
processes = []
for line in open(samples):
    seconds, unit, *values = line.split()
    if unit == "processes":
        processes.append(int(values[0]))
        continue
    rss[unit].append(int(values[0]))
    cpu[unit].append((int(seconds), int(values[1])))

def per_minute(points):
    (t0, u0), (t1, u1) = points[0], points[-1]
    return (u1 - u0) / 1e6 / ((t1 - t0) / 60) if t1 > t0 else 0.0

print(f"\nhost processes: {min(processes)} to {max(processes)}")
print(f"{'service':28} {'RSS peak':>9} {'RSS steady':>11} {'CPU s/min':>10} {'of a core':>10}")
agent_rss = agent_cpu = 0.0
rows = {}
for unit in rss:
    steady = statistics.median(rss[unit][len(rss[unit]) // 2:]) / 1024
    peak = max(rss[unit]) / 1024
    seconds = per_minute(cpu[unit])
    rows[unit] = (peak, steady, seconds)
    if unit != "prometheus-node-exporter":
        agent_rss += steady
        agent_cpu += seconds
    print(f"{unit:28} {peak:7.1f} MB {steady:8.1f} MB {seconds:10.2f} {seconds / 60:9.2%}")
print(f"{'the agent (three services)':28} {'':9} {agent_rss:8.1f} MB {agent_cpu:10.2f} {agent_cpu / 60:9.2%}")

# The wire: what the front server took for the gateway collector.
wire_bytes = collections.Counter()
times = []
for number, line in enumerate(open(wire)):
    if number < int(wire_from):
        continue
    request = json.loads(line)
    if request["method"] == "POST" and request["path"] in ("/v1/metrics", "/v1/logs"):
        wire_bytes[request["path"]] += request["body_length"]
        times.append(request["time"])
span = (max(times) - min(times)) / 60 if len(times) > 1 else 1
json_bytes = collections.Counter()
for number, line in enumerate(open(received)):
    if number < int(received_from) or not line.endswith("\n"):
        continue
    document = json.loads(line)
    for resource in document.get("resourceMetrics", []):
        for scope in resource.get("scopeMetrics", []):
            for metric in scope.get("metrics", []):
                kind = "identity metric" if metric["name"] == "hostname" else "host metrics"
                if "prometheus" in scope.get("scope", {}).get("name", "") and metric["name"] != "hostname":
                    kind = "identity scrape's own"
                json_bytes[kind] += len(json.dumps(metric))
    for resource in document.get("resourceLogs", []):
        job = next((a["value"].get("stringValue") for a in resource["resource"].get("attributes", [])
                    if a["key"] == "job"), "")
        kind = "process records" if job == "otel-process-metrics" else "journal records"
        json_bytes[kind] += len(json.dumps(resource))
print(f"\nthe gateway received, per minute over {span:.1f} min:")
for path, total in sorted(wire_bytes.items()):
    print(f"  {path:28} {total / span / 1024:8.1f} KiB on the wire")
for kind, total in sorted(json_bytes.items()):
    print(f"  {kind:28} {total / span / 1024:8.1f} KiB as OTLP JSON")
daily = sum(wire_bytes.values()) / span * 1440
print(f"a fleet of 1,000 such hosts: {daily * 1000 / 1024 ** 3:.1f} GiB a day on the wire "
      f"({daily / 1024 ** 2:.1f} MiB a host)")
PY
