#!/bin/bash
# process-logger-bench.sh [N]
#
# Starts N throwaway processes (default 1000), then times one pass of the
# process logger and one pass of the per-process baseline
# (literal-process-logger.sh), checks that both logs describe the same
# processes with the same members, and prints both times and their ratio.
# Runs itself inside a light sandbox (as root), so the logs it writes under
# /var/log and the processes it starts vanish with it.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
source_dir=$(dirname "$here")
if [ "${TVN_IN_LIGHT_SANDBOX:-}" != 1 ]; then
  exec "$source_dir/tests/sandbox/light-sandbox" bash "$here/process-logger-bench.sh" "$@"
fi

count=${1:-1000}
logger=$source_dir/internal/installer/scripts/process-metrics-logger.sh
baseline=$here/literal-process-logger.sh
log=/var/log/otel-collector/process-metrics.log
work=$(mktemp -d)

echo "starting $count throwaway processes..."
throwaway=()
for (( i = 0; i < count; i++ )); do
  sleep 3600 &
  throwaway+=("$!")
done
printf '%s\n' "${throwaway[@]}" > "$work/throwaway"
total=$(ps -e --no-headers | wc -l)
echo "processes on the host: $total"

# Runs one pass of the logger $1 and leaves its log in $2, its pid in $2.pid
# and "wall user system" seconds in $2.time.
one_pass() {
  local script=$1 out=$2 pid
  rm -f "$log"
  local TIMEFORMAT='%R %U %S'
  { time {
      TVN_ONE_PASS=1 bash "$script" &
      pid=$!
      wait "$pid"
    }; } 2> "$out.time"
  echo "$pid" > "$out.pid"
  mv "$log" "$out"
}

echo "one pass of the logger..."
one_pass "$logger" "$work/logger.log"
echo "one pass of the baseline..."
one_pass "$baseline" "$work/baseline.log"

kill "${throwaway[@]}" 2>/dev/null || true
wait 2>/dev/null || true

same=0
python3 - "$work" <<'PY' || same=$?
import json, sys

work = sys.argv[1]
throwaway = {int(p) for p in open(f"{work}/throwaway").read().split()}
members = ["timestamp", "pid", "ppid", "user", "cpu_percent", "memory_percent",
           "vsz_kb", "rss_kb", "tty", "state", "start_time", "cpu_time",
           "process_name", "container", "threads"]
# Members that may change between two passes for a process that is not idle.
stable = ["pid", "ppid", "user", "tty", "start_time", "process_name", "container"]

def load(name):
    records, bad = {}, 0
    for line in open(f"{work}/{name}.log", encoding="utf-8", errors="replace"):
        try:
            record = json.loads(line)
        except ValueError:
            bad += 1
            continue
        if list(record) != members:
            bad += 1
            continue
        records[record["pid"]] = record
    # Leave out the pass's own processes: the logger and its descendants.
    own = {int(open(f"{work}/{name}.log.pid").read())}
    grew = True
    while grew:
        grew = False
        for pid, record in records.items():
            if pid not in own and record["ppid"] in own:
                own.add(pid)
                grew = True
    return {p: r for p, r in records.items() if p not in own}, bad

logger, logger_bad = load("logger")
baseline, baseline_bad = load("baseline")
problems = []
if logger_bad:
    problems.append(f"logger: {logger_bad} lines are not records")
if baseline_bad:
    problems.append(f"baseline: {baseline_bad} lines are not records")
if set(logger) != set(baseline):
    problems.append(f"pids only in the logger's log: {sorted(set(logger) - set(baseline))}, "
                    f"only in the baseline's: {sorted(set(baseline) - set(logger))}")
missing = throwaway - set(logger)
if missing:
    problems.append(f"{len(missing)} throwaway processes missing from the logger's log")
for pid in sorted(set(logger) & set(baseline)):
    keys = members[1:] if pid in throwaway else stable
    for key in keys:
        if logger[pid][key] != baseline[pid][key]:
            problems.append(f"pid {pid} {key}: {logger[pid][key]!r} != {baseline[pid][key]!r}")
for problem in problems[:20]:
    print("DIFFERENT:", problem)
print(f"records compared: {len(set(logger) & set(baseline))} processes "
      f"({len(throwaway & set(logger))} throwaway, every member but the timestamp)")
sys.exit(1 if problems else 0)
PY

read -r logger_wall logger_user logger_sys < "$work/logger.log.time"
read -r baseline_wall baseline_user baseline_sys < "$work/baseline.log.time"
awk -v n="$count" -v total="$total" \
    -v lw="$logger_wall" -v lu="$logger_user" -v ls="$logger_sys" -v lr="$(wc -l < "$work/logger.log")" \
    -v bw="$baseline_wall" -v bu="$baseline_user" -v bs="$baseline_sys" -v br="$(wc -l < "$work/baseline.log")" '
  BEGIN {
    printf "N = %d throwaway processes (%d on the host)\n", n, total
    printf "logger:   wall %.3f s, cpu %.3f s, %d records\n", lw, lu + ls, lr
    printf "baseline: wall %.3f s, cpu %.3f s, %d records\n", bw, bu + bs, br
    printf "ratio of wall times (logger / baseline): 1/%.0f\n", bw / lw
  }'
rm -rf "$work"
exit "$same"
