#!/usr/bin/env bash
# The sandbox-host harness itself: a host boots with systemd as PID 1 in its
# own network namespace, runs commands, keeps its writes to itself, survives
# a reboot, and leaves nothing on the machine after an orderly stop, a
# failing test, an interrupted test or a test killed outright, not even a
# process the test started beside its hosts; a kept host outlives its test
# and the reaping of others until it is removed.
set -euo pipefail
lib=${TALVORN_SOURCE_DIR:?}/tests/e2e/lib
# shellcheck source=lib/sandbox-host.sh
source "$lib/sandbox-host.sh"
# shellcheck source=../support/assert.sh
source "$TALVORN_SOURCE_DIR/tests/support/assert.sh"

# The live processes of process group $1, one "PID COMMAND" line each.
group_processes() {
  ps -e -o pgid=,pid=,stat=,args= | awk -v group="$1" '$1 == group && $3 !~ /^Z/ { $1 = ""; $3 = ""; print }'
}

# Everything a host could leave on the machine, for its scratch folder $1;
# given the process group $3 of the test that booted it, every process of
# that test too.
assert_nothing_left() {
  local dir=$1 label=$2 group=${3:-} hier leftovers
  leftovers=$(grep -l -s -F "$dir" /proc/[0-9]*/cmdline || true)
  assert_eq "" "$leftovers" "$label: processes of the host"
  [ -z "$group" ] || assert_eq "" "$(group_processes "$group")" "$label: processes of the test"
  assert_eq "" "$(grep -F "$dir" /proc/self/mountinfo || true)" "$label: mounts"
  assert_eq "" "$(grep -s -F "$dir" /proc/[0-9]*/mountinfo | head -1 || true)" "$label: mounts in any namespace"
  [ ! -e "$dir" ] || fail "$label: scratch folder $dir is left"
  for hier in /sys/fs/cgroup /sys/fs/cgroup/unified /sys/fs/cgroup/systemd; do
    [ -d "$hier" ] || continue
    assert_eq "" "$(find "$hier" -maxdepth 3 -type d -name "talvorn-host-${dir##*.}" 2>/dev/null)" \
      "$label: cgroup in $hier"
    [ ! -e "$hier/payload" ] || fail "$label: $hier/payload is left"
    [ ! -e "$hier/supervisor" ] || fail "$label: $hier/supervisor is left"
  done
}

# Runs a child test script in the background that boots a host, prints its
# scratch folder to file $1 and then does $2. Job control gives it its own
# process group, its ID the child's, and leaves SIGINT to it, as for a test
# run from a shell.
start_child() {
  local out=$1 then=$2
  set -m
  bash -c '
    set -euo pipefail
    source "$1/sandbox-host.sh"
    host_boot child
    host_scratch child
    '"$then" _ "$lib" >"$out" 2>&1 &
  set +m
}

# --- a host boots, runs commands, stays to itself
host_boot alpha
dir=$(host_scratch alpha)
assert_eq "alpha" "$(host_exec alpha hostname)" "host name"
assert_eq "systemd" "$(host_exec alpha ps -o comm= -p 1)" "PID 1"
assert_eq "running" "$(host_exec alpha systemctl is-system-running)" "system state"
assert_eq "cgroup2fs" "$(host_exec alpha stat -f -c %T /sys/fs/cgroup)" "pure cgroup v2 inside"
assert_eq "lo" "$(host_exec alpha ip -o link show | awk -F': ' '{ print $2 }')" "only a loopback"
assert_eq "piped" "$(echo piped | host_exec alpha cat)" "standard input passed through"
status=0; host_exec alpha sh -c 'exit 7' || status=$?
assert_eq 7 "$status" "a command's status comes back"
[ "$(readlink /proc/self/ns/net)" != "$(readlink "/proc/$(host_pid1 alpha)/ns/net")" ] ||
  fail "the host shares the machine's network namespace"

host_exec alpha sh -c 'echo written >/etc/written-inside'
base=$(cat "$dir/base")
[ ! -e "$base/etc/written-inside" ] || fail "a write inside the host reached the base image"
[ ! -e /etc/written-inside ] || fail "a write inside the host reached the machine"

# --- two hosts at once have separate ports
host_boot beta
host_net alpha python3 -m http.server --bind 127.0.0.1 18080 >/dev/null 2>&1 &
host_net beta python3 -m http.server --bind 127.0.0.1 18080 >/dev/null 2>&1 &
host_wait alpha 10 'curl -s -o /dev/null http://127.0.0.1:18080/'
host_wait beta 10 'curl -s -o /dev/null http://127.0.0.1:18080/'

# --- a reboot keeps what the host wrote and brings systemd back
host_reboot alpha
assert_eq "written" "$(host_exec alpha cat /etc/written-inside)" "a file across a reboot"
assert_eq "running" "$(host_exec alpha systemctl is-system-running)" "system state after reboot"

# --- an orderly stop leaves nothing, test servers included
beta_dir=$(host_scratch beta)
host_stop alpha
host_stop beta
assert_nothing_left "$dir" "stopped host"
assert_nothing_left "$beta_dir" "stopped host with a server"

# --- a failing test, an interrupted test and a killed test leave nothing
scratch=$(mktemp -d)
sandbox_at_exit "rm -rf '$scratch'"
for how in fail INT TERM KILL; do
  out="$scratch/$how"
  case $how in
    # A process of the test's own beside its host, which it never waits for.
    fail) start_child "$out" 'sleep 600 & host_exec child false' ;;
    *) start_child "$out" 'sleep 600 & wait $!' ;;
  esac
  child=$!
  for _ in $(seq 200); do
    [ -s "$out" ] && break
    sleep 0.1
  done
  child_dir=$(head -n 1 "$out")
  [[ $child_dir == /tmp/talvorn-host.* ]] || fail "$how: the child did not boot: $(cat "$out")"
  [ "$how" = fail ] || kill -"$how" "$child"
  status=0; { wait "$child"; } 2>/dev/null || status=$?
  [ "$status" -ne 0 ] || fail "$how: the child test ended with status 0"
  if [ "$how" = KILL ]; then
    # Nothing can run in the killed test; the next host boot reaps it, a
    # scenario work folder it owned and what is left in its process group,
    # but none of a test still running, nor one whose owner is being
    # written (an empty file) as it looks.
    [ -d "$child_dir" ] || fail "KILL: expected the host to outlive its test"
    assert_contains "$(group_processes "$child")" "sleep 600" "KILL: the test's own process before the reaping"
    killed_work=$(mktemp -d /tmp/talvorn-e2e.XXXXXX)
    echo "$child 0" >"$killed_work/owner"
    running_work=$(mktemp -d /tmp/talvorn-e2e.XXXXXX)
    sandbox_at_exit "rm -rf '$running_work'"
    sandbox_mark_owned "$running_work"
    starting_work=$(mktemp -d /tmp/talvorn-e2e.XXXXXX)
    sandbox_at_exit "rm -rf '$starting_work'"
    : >"$starting_work/owner"
    host_boot gamma
    host_stop gamma
    [ ! -e "$killed_work" ] || fail "KILL: the killed test's work folder is left"
    [ -d "$running_work" ] || fail "KILL: a running test's work folder was reaped"
    [ -d "$starting_work" ] || fail "KILL: a starting test's work folder was reaped"
  fi
  assert_nothing_left "$child_dir" "$how" "$child"
done

# --- a kept host outlives its test, with its folder and its own servers,
# and the reaping of other tests, until it is removed
kept_work=$(mktemp -d /tmp/talvorn-e2e.XXXXXX)
sandbox_at_exit "rm -rf '$kept_work'"
start_child "$scratch/keep" '
    echo kept-content >"'"$kept_work"'/file"
    host_net child python3 -m http.server --bind 127.0.0.1 18080 >/dev/null 2>&1 &
    host_wait child 10 "curl -s -o /dev/null http://127.0.0.1:18080/"
    sleep 600 &
    host_keep child "'"$kept_work"'"'
child=$!
wait "$child" || fail "keep: the child test failed: $(cat "$scratch/keep")"
kept_dir=$(head -n 1 "$scratch/keep")
assert_eq "$kept_dir child" "$(sandbox_kept_hosts | grep -F "$kept_dir")" "keep: listed as kept"
assert_eq "" "$(group_processes "$child" | grep -F 'sleep 600' || true)" "keep: the test's own process"
host_boot delta
host_stop delta
pid1=$(_sandbox_find_pid1 "$(cat "$kept_dir/nspawn.pid")") || fail "keep: the kept host is not running"
assert_eq "running" "$(nsenter -t "$pid1" -a -- env -i PATH="$SANDBOX_PATH" systemctl is-system-running)" \
  "keep: the kept host's state after another test's reaping"
nsenter -t "$pid1" -n -- curl -s -o /dev/null http://127.0.0.1:18080/ || fail "keep: its server is gone"
assert_eq "kept-content" "$(cat "$kept_work/file")" "keep: the folder kept with it"
sandbox_remove_kept "$kept_dir"
[ ! -e "$kept_work" ] || fail "keep: the folder kept with it is left after the removal"
assert_nothing_left "$kept_dir" "kept host removed" "$child"

echo "sandbox host harness: all checks passed"
