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
#
# Then it runs the phases of FOOTPRINT_PHASES (default "installed") one
# after the other on that host, MINUTES (default 10) each. A phase starts
# from the collector as installed, makes its changes, starts the collector
# anew and times it until its health check answers (the start-up), then
# samples every 10 s: each service's resident memory (its processes' RSS
# together, and the collector's split as /proc/PID/status gives it:
# RssAnon, RssFile, RssShmem) and CPU time (its control group's cpu.stat),
# the host's process count, the size of the collector's storage folder and
# the machine's load. A phase is words joined with "+":
#   installed        the collector as installed
#   unscrubbed       the scrubbing processor (transform/secrets) taken out
#                    of every pipeline
#   GOMEMLIMIT=VALUE, GOGC=VALUE
#                    the Go runtime's memory limit or collection target in
#                    the collector's environment (a drop-in's Environment=)
# for instance FOOTPRINT_PHASES="installed unscrubbed GOMEMLIMIT=100MiB+GOGC=50".
#
# FOOTPRINT_COLLECTOR names a collector executable to run on the host in
# place of the one installed (a build of the whole contrib distribution:
# scripts/build-collector.sh --manifest bench/collector-contrib-VERSION.yaml);
# when it is another release than the installed one, the phases run the
# document the installer writes for that release (its golden copy,
# tests/golden/otel-config-VERSION.yaml: installed without a token or
# secret words, the host's document is that text).
#
# It prints, per phase: the start-up, per service the resident memory,
# peak and steady (the median of the second half), and CPU seconds per
# minute with its share of one core; the collector's anonymous and
# file-backed memory; what the gateway received per minute (the bytes on
# the wire per signal, gzip-compressed OTLP protobuf, and the OTLP JSON per
# kind); what the collector's own counters say it sent, failed to send and
# refused; the storage folder's size. At the start: the collector's
# release, its executable's size and the size of its download (the
# executable packed as a release archive, tar.gz). At the end: one line a
# phase, side by side.
#
#   sudo TALVORN_BINARY=build/talvorn-linux-agent bash bench/agent-footprint.sh [MINUTES]
#
# It is not a test: it measures and asserts nothing. The goals it is read
# against: the collector's steady memory at most a quarter of its unit's
# MemoryHigh= (150 MB; the tests' build keeps it, the whole contrib
# distribution does not: bench/README.md), the three services together at
# most 2% of one core; the scrubbing at most a tenth of the collector's CPU.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
export TALVORN_SOURCE_DIR=${TALVORN_SOURCE_DIR:-$(dirname "$here")}
: "${TALVORN_BINARY:?set TALVORN_BINARY to the built installer}"
TALVORN_BINARY=$(realpath "$TALVORN_BINARY")
minutes=${1:-10}
read -r -a phases <<<"${FOOTPRINT_PHASES:-installed}"
collector=${FOOTPRINT_COLLECTOR:+$(realpath "$FOOTPRINT_COLLECTOR")}
units=(otel-collector otel-custom-metrics otel-process-metrics prometheus-node-exporter)
config=/etc/otel-collector/config.yaml
storage=/var/lib/tvn-collector-agent/storage
dropin=/etc/systemd/system/otel-collector.service.d/footprint.conf

for phase in "${phases[@]}"; do
  IFS=+ read -r -a words <<<"$phase"
  for word in "${words[@]}"; do
    case $word in
      installed | unscrubbed | GOMEMLIMIT=?* | GOGC=?*) ;;
      *) echo "agent-footprint: unknown phase word: $word" >&2; exit 2 ;;
    esac
  done
done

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

# The collector the phases run, and the configuration they start from.
executable=$(host_exec "$host" readlink -f /opt/otel-collector/bin/otelcol-contrib)
installed_version=$(host_exec "$host" "$executable" --version | awk '{ print $NF }')
if [ -n "$collector" ]; then
  host_copy_in "$host" "$collector" "$executable.footprint" 0755
  host_exec "$host" mv -f "$executable.footprint" "$executable"
fi
version=$(host_exec "$host" "$executable" --version | awk '{ print $NF }')
base_config=$SCENARIO_WORK/config.yaml
host_read "$host" "$config" >"$base_config"
# Another release runs the document the installer writes for it: without a
# token or words of the administrator's, as installed here, its golden copy.
if [ "$version" != "$installed_version" ]; then
  golden=$TALVORN_SOURCE_DIR/tests/golden/otel-config-$version.yaml
  if [ ! -f "$golden" ]; then
    echo "agent-footprint: no configuration known for collector $version (no $golden)" >&2
    exit 1
  fi
  cp "$golden" "$base_config"
fi
packed=$SCENARIO_WORK/archive
mkdir -p "$packed"
if [ -n "$collector" ]; then cp "$collector" "$packed/otelcol-contrib"; else host_read "$host" "$executable" >"$packed/otelcol-contrib"; fi
executable_bytes=$(stat -c %s "$packed/otelcol-contrib")
archive_bytes=$(tar -C "$packed" -cf - otelcol-contrib | gzip -n | wc -c)
rm -rf "$packed"
echo "collector $version (installed: $installed_version)${collector:+, from $collector}:" \
  "executable $((executable_bytes / 1000000)) MB, download (tar.gz) $((archive_bytes / 1000000)) MB"
if [ -n "$collector" ] && [ -f "$(dirname "$(dirname "$collector")")/manifest.yaml" ]; then
  echo "  built from $(grep -c 'gomod:' "$(dirname "$(dirname "$collector")")/manifest.yaml") components"
fi

# phase_prepare PHASE: the collector as installed, then the phase's
# changes; started anew. Prints the start-up in milliseconds.
phase_prepare() {
  local phase=$1 word document environment=() started
  document=$(cat "$base_config")
  IFS=+ read -r -a words <<<"$phase"
  for word in "${words[@]}"; do
    case $word in
      unscrubbed)
        grep -q 'transform/secrets' <<<"$document" ||
          sandbox_die "no scrubbing processor (transform/secrets) in the configuration"
        document=$(sed -E '/^ *processors: \[/ { s#transform/secrets(, )?##; s#, \]#]# }' <<<"$document")
        ;;
      GOMEMLIMIT=* | GOGC=*) environment+=("Environment=$word") ;;
    esac
  done
  host_exec "$host" systemctl stop otel-collector
  host_copy_in "$host" /dev/stdin "$config" <<<"$document"
  if [ ${#environment[@]} -gt 0 ]; then
    printf '%s\n' "[Service]" "${environment[@]}" | host_copy_in "$host" /dev/stdin "$dropin"
  else
    host_exec "$host" rm -f "$dropin"
  fi
  host_exec "$host" systemctl daemon-reload
  # shellcheck disable=SC2016 # expanded inside the host
  started='start=$(date +%s%N); systemctl start otel-collector
    for _ in $(seq 2400); do
      if curl -fs -o /dev/null http://127.0.0.1:13133/; then
        echo $(( ($(date +%s%N) - start) / 1000000 )); exit 0
      fi
      sleep 0.05
    done
    exit 1'
  host_sh "$host" "$started" ||
    { host_exec "$host" journalctl --no-pager -n 30 -u otel-collector >&2; sandbox_die "phase $phase: the collector did not become healthy"; }
}

samples=$SCENARIO_WORK/samples.txt
phases_file=$SCENARIO_WORK/phases.txt
counters=$SCENARIO_WORK/counters
mkdir -p "$counters"
# sample: one line per service, "PHASE SECONDS UNIT RSS_KB ANON_KB FILE_KB
# SHMEM_KB CPU_USEC", then "PHASE SECONDS processes N", "PHASE SECONDS
# storage BYTES" (-1: no folder) and "PHASE SECONDS load LOAD1".
# shellcheck disable=SC2016 # expanded inside the host
sample_script='
phase=$1 now=$2 storage=$3; shift 3
for unit in "$@"; do
  cg=/sys/fs/cgroup/system.slice/$unit.service
  set -- 0 0 0 0
  for pid in $(cat "$cg/cgroup.procs" 2>/dev/null); do
    set -- $(awk -v r="$1" -v a="$2" -v f="$3" -v s="$4" "
      /^VmRSS:/ { r += \$2 } /^RssAnon:/ { a += \$2 } /^RssFile:/ { f += \$2 } /^RssShmem:/ { s += \$2 }
      END { print r, a, f, s }" /proc/$pid/status 2>/dev/null || echo "$@")
  done
  echo "$phase $now $unit $* $(awk "/^usage_usec/ { print \$2 }" "$cg/cpu.stat")"
done
echo "$phase $now processes $(ls -d /proc/[0-9]* | wc -l)"
if [ -d "$storage" ]; then echo "$phase $now storage $(du -sb "$storage" | cut -f1)"; else echo "$phase $now storage -1"; fi
echo "$phase $now load $(cut -d" " -f1 /proc/loadavg)"'
gateway_lines() { wc -l <"$(scenario_file "$host" "$1")"; }
echo "sampling every 10 s, $minutes min a phase: ${phases[*]}"
seen=" "
for phase in "${phases[@]}"; do
  # A phase named again (to see the load's drift) is told apart: PHASE#2.
  label=$phase
  for n in $(seq 2 99); do
    [[ $seen == *" $label "* ]] || break
    label=$phase#$n
  done
  seen+="$label "
  startup=$(phase_prepare "$phase")
  wire_from=$(gateway_lines gateway.jsonl)
  received_from=$(gateway_lines received.jsonl)
  started=$SECONDS
  echo "phase $label: healthy after $startup ms; load $(cut -d' ' -f1-3 /proc/loadavg)"
  while [ $((SECONDS - started)) -le $((minutes * 60)) ]; do
    host_exec "$host" bash -c "$sample_script" sample "$label" "$((SECONDS - started))" "$storage" \
      "${units[@]}" >>"$samples"
    sleep 10
  done
  host_exec "$host" curl -fsS http://127.0.0.1:8888/metrics >"$counters/$label" || : >"$counters/$label"
  echo "$label $startup $wire_from $(gateway_lines gateway.jsonl) $received_from $(gateway_lines received.jsonl)" >>"$phases_file"
done

"$SERVER_PYTHON" - "$samples" "$phases_file" "$counters" "$(scenario_file "$host" gateway.jsonl)" \
  "$(scenario_file "$host" received.jsonl)" <<'PY'
import collections, json, os, re, statistics, sys

samples, phases_file, counters, wire, received = sys.argv[1:]
COLLECTOR, EXPORTER = "otel-collector", "prometheus-node-exporter"
rows = collections.defaultdict(lambda: collections.defaultdict(list))
cpu = collections.defaultdict(lambda: collections.defaultdict(list))
extra = collections.defaultdict(lambda: collections.defaultdict(list))
for line in open(samples):
    phase, seconds, unit, *values = line.split()
    if unit in ("processes", "storage", "load"):
        extra[phase][unit].append(float(values[0]))
        continue
    rows[phase][unit].append([int(v) for v in values[:4]])
    cpu[phase][unit].append((int(seconds), int(values[4])))
wire_lines = open(wire).readlines()
received_lines = open(received).readlines()


def per_minute(points):
    (t0, u0), (t1, u1) = points[0], points[-1]
    return (u1 - u0) / 1e6 / ((t1 - t0) / 60) if t1 > t0 else 0.0


def steady(values):
    return statistics.median(values[len(values) // 2:]) / 1024


def counter_sums(path):
    """The collector's own counters, summed per name (with or without _total)."""
    sums = collections.Counter()
    for line in open(path):
        found = re.match(r"(otelcol_[a-z_]+?)(?:_total)?(?:\{[^}]*\})? ([0-9.e+]+)$", line)
        if found:
            sums[found.group(1)] += float(found.group(2))
    return sums


def mib(value):
    return f"{value:.1f}"


summary = []
for line in open(phases_file):
    phase, startup, wire_from, wire_to, received_from, received_to = line.split()
    print(f"\n== phase {phase}: healthy after {int(startup) / 1000:.2f} s")
    processes, load = extra[phase]["processes"], extra[phase]["load"]
    print(f"host processes: {int(min(processes))} to {int(max(processes))}; "
          f"machine load average {min(load):.1f} to {max(load):.1f} (median {statistics.median(load):.1f})")
    print(f"{'service':28} {'RSS peak':>9} {'RSS steady':>11} {'CPU s/min':>10} {'of a core':>10}")
    agent_rss = agent_cpu = 0.0
    for unit, values in rows[phase].items():
        peak = max(v[0] for v in values) / 1024
        rss = steady([v[0] for v in values])
        seconds = per_minute(cpu[phase][unit])
        if unit != EXPORTER:
            agent_rss += rss
            agent_cpu += seconds
        print(f"{unit:28} {peak:7.1f} MB {rss:8.1f} MB {seconds:10.2f} {seconds / 60:9.2%}")
    print(f"{'the agent (three services)':28} {'':9} {agent_rss:8.1f} MB {agent_cpu:10.2f} {agent_cpu / 60:9.2%}")
    mine = rows[phase][COLLECTOR]
    anon, file, shmem = (steady([v[i] for v in mine]) for i in (1, 2, 3))
    print(f"the collector's resident memory, steady: {anon:.1f} MB anonymous, {file:.1f} MB file-backed, "
          f"{shmem:.1f} MB shared memory")

    wire_bytes, times = collections.Counter(), []
    for text in wire_lines[int(wire_from):int(wire_to)]:
        request = json.loads(text)
        if request["method"] == "POST" and request["path"] in ("/v1/metrics", "/v1/logs"):
            wire_bytes[request["path"]] += request["body_length"]
            times.append(request["time"])
    span = (max(times) - min(times)) / 60 if len(times) > 1 else 1
    json_bytes = collections.Counter()
    for text in received_lines[int(received_from):int(received_to)]:
        if not text.endswith("\n"):
            continue
        document = json.loads(text)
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
    print(f"the gateway received, per minute over {span:.1f} min:")
    for path, total in sorted(wire_bytes.items()):
        print(f"  {path:28} {total / span / 1024:8.1f} KiB on the wire")
    for kind, total in sorted(json_bytes.items()):
        print(f"  {kind:28} {total / span / 1024:8.1f} KiB as OTLP JSON")
    daily = sum(wire_bytes.values()) / span * 1440
    print(f"a fleet of 1,000 such hosts: {daily * 1000 / 1024 ** 3:.1f} GiB a day on the wire "
          f"({daily / 1024 ** 2:.1f} MiB a host)")

    sums = counter_sums(os.path.join(counters, phase))
    sent = {k: v for k, v in sums.items() if "_sent_" in k}
    lost = {k: v for k, v in sums.items() if re.search(r"(failed|refused|dropped)", k) and v}
    print("the collector's own counters since its start: "
          + ", ".join(f"{k.removeprefix('otelcol_exporter_')} {v:.0f}" for k, v in sorted(sent.items())))
    print("  failed, refused or dropped: "
          + (", ".join(f"{k.removeprefix('otelcol_')} {v:.0f}" for k, v in sorted(lost.items())) or "none"))
    sizes = [s for s in extra[phase]["storage"] if s >= 0]
    print("storage folder: " + (f"{sizes[0] / 1024:.0f} KiB at the start, {sizes[-1] / 1024:.0f} KiB at the end, "
                                f"{max(sizes) / 1024:.0f} KiB at most" if sizes else "none on this host"))
    collector_cpu = per_minute(cpu[phase][COLLECTOR])
    summary.append((phase, anon, file, steady([v[0] for v in mine]), collector_cpu, int(startup) / 1000,
                    sum(wire_bytes.values()) / span / 1024, sum(lost.values()),
                    (sizes[-1] / 1024 if sizes else None), statistics.median(load)))

print("\nthe collector, phase by phase (steady resident memory in MB; CPU s a minute; wire KiB a minute):")
print(f"{'phase':34} {'anon':>6} {'file':>6} {'RSS':>6} {'CPU':>6} {'vs 1st':>7} {'start s':>8} "
      f"{'wire':>7} {'lost':>5} {'storage':>9} {'load':>5}")
first_cpu = summary[0][4] if summary else 0
for phase, anon, file, rss, seconds, startup, wire_kib, lost, size, load in summary:
    ratio = f"{seconds / first_cpu - 1:+.0%}" if first_cpu else "-"
    stored = f"{size:.0f} KiB" if size is not None else "-"
    print(f"{phase:34} {mib(anon):>6} {mib(file):>6} {mib(rss):>6} {seconds:6.2f} {ratio:>7} {startup:8.2f} "
          f"{wire_kib:7.1f} {lost:5.0f} {stored:>9} {load:5.1f}")
PY
