#!/bin/bash
# process-logger-bench.sh [COUNT ...]
#
# For each COUNT of sleeping processes (default: 1000, then 10000), times
# side by side:
#   listing   the logger's own ps command alone, its output thrown away: the
#             floor, since no pass can cost less than the listing it reads;
#   pass      one pass of the logger (TVN_ONE_PASS=1) on a host without
#             docker;
#   +docker   the same pass with a docker program on PATH, which makes the
#             logger read every process's cgroup file (no process here is in
#             a container, so docker itself never runs);
#   literal   one pass of literal-process-logger.sh, the same logger written
#             with several programs started per process.
# The listing and the two passes run RUNS times each (default 7), taking
# turns, after one warm-up run each; the literal pass runs once, being a
# hundred times slower. Prints the medians of the wall and CPU times (user
# and system time of the command and everything it started) and the ratios
# pass/listing and literal/pass, and checks that the logger's and the
# literal pass's logs describe the same processes with the same members.
# Exits non-zero when they differ or when the logger writes to standard
# error.
#
# Runs itself inside a light sandbox (as root), so the logs it writes under
# /var/log and the processes it starts vanish with it.
# shellcheck disable=SC2317 # functions called by trap and by measure
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
source_dir=$(dirname "$here")
if [ "${TVN_IN_LIGHT_SANDBOX:-}" != 1 ]; then
  # The machine's limits, read outside the sandbox's own PID namespace.
  echo "machine: $(nproc) cores, load average $(cut -d ' ' -f 1-3 /proc/loadavg)," \
    "pid_max $(cat /proc/sys/kernel/pid_max), max user processes $(ulimit -u)," \
    "$(awk '/^MemAvailable/ { printf "%.1f GiB available", $2 / 1048576 }' /proc/meminfo)"
  exec "$source_dir/tests/sandbox/light-sandbox" bash "$here/process-logger-bench.sh" "$@"
fi

counts=("$@")
if (( ${#counts[@]} == 0 )); then counts=(1000 10000); fi
runs=${RUNS:-7}
# LITERAL=0 leaves the literal pass (and the comparison of records) out,
# which at 10,000 processes takes tens of minutes.
with_literal=${LITERAL:-1}
logger=$source_dir/internal/installer/scripts/process-metrics-logger.sh
literal=$here/literal-process-logger.sh
log=/var/log/otel-collector/process-metrics.log
work=$(mktemp -d)
bash=$(command -v bash)

# The listing exactly as the logger runs it.
listing=$(grep -o 'ps -eo [a-z,]* --no-headers' "$logger")
read -r -a listing <<< "$listing"

# A PATH without docker: every folder of PATH that holds a docker program is
# replaced by a folder of links to all its other programs. And the same PATH
# with a docker program first on it, one that fails like a docker without
# its daemon.
no_docker_path=
IFS=: read -r -a path_dirs <<< "$PATH"
for dir in "${path_dirs[@]}"; do
  if [ -e "$dir/docker" ]; then
    mirror=$work/path/${#no_docker_path}
    mkdir -p "$mirror"
    ln -s "$dir"/* "$mirror"/
    rm "$mirror/docker"
    dir=$mirror
  fi
  no_docker_path+=${no_docker_path:+:}$dir
done
mkdir "$work/docker"
printf '#!/bin/sh\necho "Cannot connect to the Docker daemon" >&2\nexit 1\n' > "$work/docker/docker"
chmod 755 "$work/docker/docker"
docker_path=$work/docker:$no_docker_path

echo "awk: $(readlink -f "$(command -v awk)"); $(ps --version)"

# Sleeping processes, forked by one perl process that then waits for them
# all, with their pids in $work/sleepers.N. Forking without exec keeps a
# process at about 200 KiB of its own memory.
forkers=()
start_sleepers() {
  local count=$1 file=$work/sleepers.${#forkers[@]}
  perl -e '
    my ($count, $file) = @ARGV;
    my @pids;
    for (1 .. $count) {
      my $pid = fork;
      if (!defined $pid) { warn "fork failed after " . @pids . " processes: $!\n"; last }
      if ($pid == 0) { sleep; exit 0 }
      push @pids, $pid;
    }
    open my $out, ">", "$file.part" or die "$file.part: $!\n";
    print $out "@pids\n";
    close $out;
    rename "$file.part", $file or die "$file: $!\n";
    1 while wait != -1;
  ' "$count" "$file" &
  forkers+=("$!")
  while [ ! -e "$file" ]; do
    kill -0 "${forkers[-1]}" 2>/dev/null || { echo "the sleeping processes could not be started" >&2; exit 1; }
    sleep 0.1
  done
}

stop_sleepers() {
  local file
  for file in "$work"/sleepers.*; do
    [ -e "$file" ] || continue
    # shellcheck disable=SC2046 # one pid a word
    kill $(cat "$file") 2>/dev/null || true
  done
  wait "${forkers[@]}" 2>/dev/null || true
  forkers=()
  rm -f "$work"/sleepers.*
}
trap 'stop_sleepers; rm -rf "$work"' EXIT

# measure NAME COMMAND [ARG...]: runs COMMAND in the background and waits
# for it, its output in $work/NAME.out and its error output in
# $work/NAME.err, its pid and that of the shell that started it in
# $work/NAME.pids, its log in $work/NAME.log, and appends "wall cpu" in
# seconds to $work/NAME.times.
measure() {
  local name=$1 pid wall user system
  shift
  local TIMEFORMAT='%3R %3U %3S'
  rm -f "$log"
  if ! read -r wall user system < <(
    { time {
        "$@" > "$work/$name.out" 2> "$work/$name.err" &
        pid=$!
        echo "$pid $BASHPID" > "$work/$name.pids"
        wait "$pid"
      }; } 2>&1); then
    echo "$name: no time was measured" >&2
    exit 1
  fi
  echo "$wall $(awk -v u="$user" -v s="$system" 'BEGIN { printf "%.3f", u + s }')" >> "$work/$name.times"
  if [ -e "$log" ]; then mv "$log" "$work/$name.log"; fi
}

floor() { LC_ALL=C.UTF-8 "${listing[@]}" > /dev/null; }
pass() { PATH=$no_docker_path TVN_ONE_PASS=1 "$bash" "$logger"; }
pass_with_docker() { PATH=$docker_path TVN_ONE_PASS=1 "$bash" "$logger"; }
literal_pass() { TVN_ONE_PASS=1 "$bash" "$literal"; }

# compare: checks that the logger's and the literal pass's logs hold the
# same processes (the two passes' own programs aside) with the same members
# (every member but the timestamp for the sleeping processes, which stand
# still).
compare() {
  cat "$work"/sleepers.* > "$work/sleepers"
  python3 - "$work" <<'PY'
import json, sys

work = sys.argv[1]
sleepers = {int(p) for p in open(f"{work}/sleepers").read().split()}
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
    # Leave out the pass's own processes: the logger, the shell that
    # started it, and their descendants.
    own = {int(p) for p in open(f"{work}/{name}.pids").read().split()}
    grew = True
    while grew:
        grew = False
        for pid, record in records.items():
            if pid not in own and record["ppid"] in own:
                own.add(pid)
                grew = True
    return {p: r for p, r in records.items() if p not in own}, bad

logger, logger_bad = load("pass")
literal, literal_bad = load("literal")
problems = []
if logger_bad:
    problems.append(f"logger: {logger_bad} lines are not records")
if literal_bad:
    problems.append(f"literal: {literal_bad} lines are not records")
if set(logger) != set(literal):
    problems.append(f"pids only in the logger's log: {sorted(set(logger) - set(literal))}, "
                    f"only in the literal pass's: {sorted(set(literal) - set(logger))}")
missing = sleepers - set(logger)
if missing:
    problems.append(f"{len(missing)} sleeping processes missing from the logger's log")
for pid in sorted(set(logger) & set(literal)):
    keys = members[1:] if pid in sleepers else stable
    for key in keys:
        if logger[pid][key] != literal[pid][key]:
            problems.append(f"pid {pid} {key}: {logger[pid][key]!r} != {literal[pid][key]!r}")
for problem in problems[:20]:
    print("DIFFERENT:", problem)
print(f"records compared: {len(set(logger) & set(literal))} processes "
      f"({len(sleepers & set(logger))} sleeping, every member but the timestamp)")
sys.exit(1 if problems else 0)
PY
}

# summary passes|literal: prints the medians and ratios of the listing and
# the passes, or the literal pass's time and its ratio to a pass, from
# $work/{floor,pass,docker,literal}.times.
summary() {
  awk -v runs="$runs" -v part="$1" '
    function median(values, n,    i, j, t) {
      for (i = 2; i <= n; i++)
        for (j = i; j > 1 && values[j - 1] > values[j]; j--) {
          t = values[j]; values[j] = values[j - 1]; values[j - 1] = t
        }
      return n % 2 ? values[(n + 1) / 2] : (values[n / 2] + values[n / 2 + 1]) / 2
    }
    # Of two commands timed in turns, the median of the ratios of their
    # runs, pair by pair: steadier than the ratio of the medians when the
    # machine speeds up or slows down during the runs.
    function pair_ratio(a, b, column,    i, ratios) {
      for (i = 1; i <= runs; i++) ratios[i] = times[a, i, column] / times[b, i, column]
      return median(ratios, runs)
    }
    function medians(name,    column, values, i) {
      for (column = 1; column <= 2; column++) {
        for (i = 1; i <= count[name]; i++) values[i] = times[name, i, column]
        med[name, column] = median(values, count[name])
      }
    }
    function row(label, name) {
      medians(name)
      printf "%-24s %9.3f %9.3f\n", label, med[name, 1], med[name, 2]
    }
    {
      name = FILENAME; sub(/.*\//, "", name); sub(/\.times$/, "", name)
      times[name, FNR, 1] = $1
      times[name, FNR, 2] = $2
      count[name] = FNR
    }
    END {
      if (part == "passes") {
        printf "%-24s %9s %9s\n", "", "wall s", "cpu s"
        row("listing (floor)", "floor")
        row("pass", "pass")
        row("pass, docker on PATH", "docker")
        printf "%-24s %9.2f %9.2f\n", "pass / floor", pair_ratio("pass", "floor", 1), pair_ratio("pass", "floor", 2)
        printf "%-24s %9.2f %9.2f\n", "pass, docker / floor", pair_ratio("docker", "floor", 1), pair_ratio("docker", "floor", 2)
      } else {
        medians("pass")
        row("literal pass (1 run)", "literal")
        printf "%-24s %9.0f %9.0f\n", "literal / pass", med["literal", 1] / med["pass", 1], med["literal", 2] / med["pass", 2]
      }
    }' "$work"/*.times
}

status=0
started=0
for count in "${counts[@]}"; do
  if (( count > started )); then
    echo "starting $(( count - started )) sleeping processes..."
    start_sleepers $(( count - started ))
  fi
  started=$(cat "$work"/sleepers.* | wc -w)
  total=$(ps -e --no-headers | wc -l)
  rm -f "$work"/*.times

  measure warmup floor
  measure warmup pass
  rm "$work/warmup.times"
  for (( run = 0; run < runs; run++ )); do
    measure floor floor
    measure pass pass
    measure docker pass_with_docker
  done
  for name in pass docker; do
    if [ -s "$work/$name.err" ]; then
      echo "the logger wrote to standard error:" >&2
      cat "$work/$name.err" >&2
      status=1
    fi
  done
  echo
  echo "$started sleeping processes, $total on the host; median of $runs runs, taking turns"
  summary passes
  if [ "$with_literal" = 1 ]; then
    echo "one literal pass..."
    measure literal literal_pass
    summary literal
    compare || status=1
  fi
  echo
done
exit "$status"
