#!/bin/bash
# The process logger, run for one pass at a time (TVN_ONE_PASS=1) with the
# real ps and awk, or with stand-ins for ps and docker put first on PATH.
# shellcheck disable=SC2317 # the test functions are called by run_tests
set -u -o pipefail
# shellcheck source=tests/support/assert.sh
source "$(dirname "$0")/../support/assert.sh"

logger=$source_dir/internal/installer/scripts/process-metrics-logger.sh
log=/var/log/otel-collector/process-metrics.log
stand_ins=/usr/local/sbin
work=$(mktemp -d)
started=()

run_pass() {
  TVN_ONE_PASS=1 bash "$logger" 2> "$work/err"
  assert_eq "" "$(cat "$work/err")" "the pass's standard error"
}

# start_named NAME: starts a copy of sleep whose command name is NAME and
# sets REPLY to its pid.
start_named() {
  mkdir -p "$work/bin"
  [ -e "$work/bin/$1" ] || cp /bin/sleep "$work/bin/$1"
  "$work/bin/$1" 300 &
  started+=("$!")
  REPLY=$!
}

stop_started() {
  if (( ${#started[@]} )); then
    kill "${started[@]}" 2>/dev/null
    wait "${started[@]}" 2>/dev/null
  fi
  started=()
}

# The threads ps counts in PID: 1 in a copy of sleep, but one more on a host
# whose programs run under qemu's user-mode emulator (an arm64 host emulated
# on x86-64), which runs a thread of its own in every process.
threads_of() {
  ps -o nlwp= -p "$1" | tr -d ' '
}

# The record of PID in the log.
record_of() {
  awk -v key="\"pid\":$1," 'index($0, key) { print; exit }' "$log"
}

# Every line of the log must be a JSON object with the fifteen members in
# order and of their types, all with one UTC timestamp of the pass.
validate_log() {
  python3 - "$log" <<'PY'
import datetime, json, re, sys

members = [("timestamp", str), ("pid", int), ("ppid", int), ("user", str),
           ("cpu_percent", (int, float)), ("memory_percent", (int, float)),
           ("vsz_kb", int), ("rss_kb", int), ("tty", str), ("state", str),
           ("start_time", str), ("cpu_time", str), ("process_name", str),
           ("container", str), ("threads", int)]
problems = []
timestamps = set()
with open(sys.argv[1], "rb") as log:
    lines = log.read().split(b"\n")
if lines[-1] != b"":
    problems.append("the log does not end with a line feed")
for number, line in enumerate(lines[:-1], 1):
    try:
        record = json.loads(line.decode("utf-8"))
    except ValueError as error:
        problems.append(f"line {number} is not JSON ({error}): {line!r}")
        continue
    if [name for name, _ in members] != list(record):
        problems.append(f"line {number} has the members {list(record)}")
        continue
    for name, kind in members:
        if not isinstance(record[name], kind) or isinstance(record[name], bool):
            problems.append(f"line {number}: {name} is {record[name]!r}")
    timestamps.add(record["timestamp"])
if len(lines) < 2:
    problems.append("the log is empty")
if len(timestamps) > 1:
    problems.append(f"more than one timestamp: {sorted(timestamps)}")
for stamp in timestamps:
    if not re.fullmatch(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ", stamp):
        problems.append(f"timestamp {stamp!r}")
        continue
    taken = datetime.datetime.strptime(stamp, "%Y-%m-%dT%H:%M:%SZ").replace(tzinfo=datetime.timezone.utc)
    if abs((datetime.datetime.now(datetime.timezone.utc) - taken).total_seconds()) > 120:
        problems.append(f"timestamp {stamp} is not the time of the pass in UTC")
for problem in problems[:20]:
    print(problem)
sys.exit(1 if problems else 0)
PY
}

# install_stand_in NAME SCRIPT: puts a bash program named NAME first on PATH.
install_stand_in() {
  printf '#!/bin/bash\n%s\n' "$2" > "$stand_ins/$1"
  chmod 755 "$stand_ins/$1"
}

remove_stand_ins() {
  rm -f "$stand_ins/ps" "$stand_ins/docker"
}

test_records_are_json_with_members_in_order_for_hostile_names() {
  rm -rf /var/log/otel-collector
  # name given to the program | name recorded (the first word; ps shows a
  # control character as "?")
  local -a cases=(
    'quote"name|quote\"name'
    'back\slash|back\\slash'
    'two words|two'
    $'ctl\x01char|ctl?char'
    'Threads x|Threads'
    'café|café'
  )
  local entry name recorded pid
  local -a pids=() expected=()
  for entry in "${cases[@]}"; do
    name=${entry%%|*}
    recorded=${entry#*|}
    start_named "$name"
    pids+=("$REPLY")
    expected+=("$recorded")
  done
  python3 -c 'import threading, time
for _ in range(3):
    threading.Thread(target=time.sleep, args=(300,), daemon=True).start()
time.sleep(300)' &
  local threaded=$!
  started+=("$threaded")
  sleep 0.5

  TZ=Asia/Tokyo run_pass
  assert_true "the log directory is made and the log written" test -s "$log"
  local problems
  problems=$(validate_log) || fail "invalid records: $problems"

  local i listing fragment
  for i in "${!pids[@]}"; do
    pid=${pids[i]}
    read -r -a listing <<< "$(TZ=Asia/Tokyo ps -o user=,tty=,stat=,start=,time= -p "$pid")"
    # A process a moment old may show a few tenths of a percent of CPU (seen
    # in every run on sid's procps 4.0.7, and under load here): the value is
    # one decimal.
    fragment="\"pid\":$pid,\"ppid\":$$,\"user\":\"${listing[0]}\",\"cpu_percent\":[0-9]+\\.[0-9],\"memory_percent\":"
    assert_true "record of ${cases[i]%%|*} begins $fragment" \
      grep -qE "$fragment" <<< "$(record_of "$pid")"
    fragment="\"tty\":\"${listing[1]}\",\"state\":\"${listing[2]}\",\"start_time\":\"${listing[3]}\",\"cpu_time\":\"${listing[4]}\",\"process_name\":\"${expected[i]}\",\"container\":\"\",\"threads\":$(threads_of "$pid")}"
    assert_eq "$fragment" "$(record_of "$pid" | grep -oF "$fragment")" "record of ${cases[i]%%|*} ends"
  done
  assert_true "threads of a process with three threads more than sleep" \
    grep -qF "\"container\":\"\",\"threads\":$(( $(threads_of "${pids[0]}") + 3 ))}" <<< "$(record_of "$threaded")"
  stop_started
}

test_day_old_processes_and_raw_listing_values() {
  printf '%s\n' \
    '4000001       1 root      1.5  0.3 1234567 89012 ?        Ssl    23   Dec 04 1-02:03:04 dockerd         /usr/bin/dockerd -H fd://' \
    $'4000002 4000001 www-data  0.0  0.1  10000  2000 pts/0    S+      1 19:21:14 00:00:07 a\x01"b\\c\x7f  a"b\\c' \
    '4000003       1 nobody   12.5  4.0    500   400 tty1     R     104   Jan 01 00:10:00 Web Content     /usr/lib/firefox/firefox -contentproc' \
    > "$work/listing"
  install_stand_in ps "printf '%s\\n' \"\$*\" > '$work/ps-arguments'
cat '$work/listing'"
  rm -f "$log"
  run_pass
  remove_stand_ins
  assert_eq \
    "-eo pid,ppid,user,pcpu,pmem,vsz,rss,tty,stat,nlwp,start,time,comm,args --no-headers" \
    "$(cat "$work/ps-arguments")" "arguments of ps"
  local problems
  problems=$(validate_log) || fail "invalid records: $problems"
  local timestamp
  timestamp=$(head -c 36 "$log" | cut -d '"' -f 4)
  local expected
  expected=$(printf '%s\n' \
    '{"timestamp":"T","pid":4000001,"ppid":1,"user":"root","cpu_percent":1.5,"memory_percent":0.3,"vsz_kb":1234567,"rss_kb":89012,"tty":"?","state":"Ssl","start_time":"Dec 04","cpu_time":"1-02:03:04","process_name":"dockerd","container":"","threads":23}' \
    '{"timestamp":"T","pid":4000002,"ppid":4000001,"user":"www-data","cpu_percent":0.0,"memory_percent":0.1,"vsz_kb":10000,"rss_kb":2000,"tty":"pts/0","state":"S+","start_time":"19:21:14","cpu_time":"00:00:07","process_name":"a\u0001\"b\\c'$'\x7f''","container":"","threads":1}' \
    '{"timestamp":"T","pid":4000003,"ppid":1,"user":"nobody","cpu_percent":12.5,"memory_percent":4.0,"vsz_kb":500,"rss_kb":400,"tty":"tty1","state":"R","start_time":"Jan 01","cpu_time":"00:10:00","process_name":"Web","container":"","threads":104}')
  assert_eq "${expected//\"T\"/\"$timestamp\"}" "$(cat "$log")" "records"
}

test_container_image_is_asked_of_docker_once_per_container() {
  install_stand_in docker "printf '%s\\n' \"\$*\" >> '$work/docker-calls'
if [ \"\$*\" = 'inspect --format {{.Config.Image}} 0123abcdef4567' ]; then
  echo registry.example/shop:1.4
else
  echo 'Error: No such object' >&2
  echo '[]'
  exit 1
fi"
  rm -f "$work/docker-calls"
  # label | cgroup file | container recorded
  local -a cases=(
    $'in a container|12:pids:/docker/xyz\n4:memory:/docker/0123abcdef4567/x\n0::/docker/0123abcdef4567\n|registry.example/shop:1.4'
    $'same container|0::/system.slice/docker/0123abcdef4567\n|registry.example/shop:1.4'
    $'docker fails|0::/docker/feedbeef00\n|'
    $'no docker path|0::/system.slice/docker-0123abcdef4567.scope\n|'
  )
  local entry label cgroup recorded
  local -a pids=() mounts=()
  for entry in "${cases[@]}"; do
    label=${entry%%|*}
    cgroup=${entry#*|}
    cgroup=${cgroup%|*}
    start_named sleep
    pids+=("$REPLY")
    printf '%s' "$cgroup" > "$work/cgroup.$REPLY"
    mount --bind "$work/cgroup.$REPLY" "/proc/$REPLY/cgroup" && mounts+=("/proc/$REPLY/cgroup")
  done
  rm -f "$log"
  run_pass
  local i
  for i in "${!cases[@]}"; do
    label=${cases[i]%%|*}
    recorded=${cases[i]##*|}
    assert_true "$label: container \"$recorded\"" \
      grep -qF "\"container\":\"$recorded\",\"threads\":$(threads_of "${pids[i]}")}" <<< "$(record_of "${pids[i]}")"
  done
  assert_eq \
    "$(printf '%s\n' 'inspect --format {{.Config.Image}} 0123abcdef4567' 'inspect --format {{.Config.Image}} feedbeef00')" \
    "$(cat "$work/docker-calls")" "docker runs"

  # On a host without docker, a process in a container has none either.
  remove_stand_ins
  rm -f /usr/local/bin/docker
  assert_true "no docker on the host" test -z "$(command -v docker)"
  rm -f "$log"
  run_pass
  assert_true "docker missing: container \"\"" \
    grep -qF "\"container\":\"\",\"threads\":$(threads_of "${pids[0]}")}" <<< "$(record_of "${pids[0]}")"
  umount "${mounts[@]}"
  stop_started
}

test_log_larger_than_50_mib_after_a_pass_is_removed() {
  install_stand_in ps "echo '4000009 1 root 0.0 0.0 0 0 ? S 10:00:00 00:00:00 fixed fixed'"
  rm -f "$log" "$log.old"
  run_pass
  local record_size
  record_size=$(stat -c %s "$log")
  local -a cases=(
    # label | size before the pass | size after the pass, or "removed"
    "exactly 52428800 bytes stays|$((52428800 - record_size))|52428800"
    "one byte more is removed|$((52428800 - record_size + 1))|removed"
  )
  local entry label before after
  for entry in "${cases[@]}"; do
    IFS='|' read -r label before after <<< "$entry"
    rm -f "$log"
    truncate -s "$before" "$log"
    run_pass
    if [ "$after" = removed ]; then
      assert_true "$label: no log" test ! -e "$log"
    else
      assert_eq "$after" "$(stat -c %s "$log")" "$label: size"
    fi
    assert_true "$label: no .old file" test ! -e "$log.old"
  done
  remove_stand_ins
}

run_tests
status=$?
rm -rf "$work"
exit "$status"
