#!/bin/bash
# fleet-rollout-bench.sh [--raise-inotify] [--incident all|half] [SIZE ...]
#
# For each fleet size (default: 3, 6, 12, 24, then 48), boots that many
# sandbox hosts (tests/e2e/lib: systemd-nspawn, each in its own network
# with its own release site and gateway) and, with the same inventory,
# ansible.cfg and forks (= the size):
#   - rolls the agent out with the Ansible collection's playbook, from the tree
#     (deploy/ansible/site.yml, which imports talvorn.linux_agent.site);
#   - then, RUNS times each (default 5), taking turns: the role's play on
#     the converged fleet and bench/ping.yml (one ping module call per
#     host, Ansible's own floor for a play that reaches every host), once
#     warm (each host's SSH connection still open from the play before)
#     and once cold (every connection closed first, as when an hourly run
#     starts).
# It prints the first rollout's wall time (and per host), the medians of
# the converged and the ping plays' wall times, their ratio and the median
# of the paired ratios (each converged play over the ping play run just
# before it), warm and cold, the load average (1 minute) at the start of the rollout and the
# mean at the start of the other plays, the memory the hosts' processes
# took after the rollout (proportional set size, per host), and the
# release-site requests and installer runs of the rollout and of all
# converged plays ("ROLLOUT/CONVERGED" columns). Every play's time and load
# go to a log, named at the start. The hosts go before the next size is
# booted; a size that fails (a host that does not boot) is reported and
# the next one is tried.
#
# With --incident all (or half), each size instead goes through a gateway
# incident: after the rollout, a converged play and a minute of exports
# accepted since its look, the gateways of every host (or of every other
# host) start refusing the hosts' token; once each of those hosts' collector
# counts refused exports, it runs, RUNS times each, taking turns: the ping
# play, the role's play in check mode and the role's play itself (which runs
# the installer on each refusing host, where it fails at its test export),
# and prints their medians, the first check-mode play's and the first
# play's times (the first look after the incident began), and how many
# hosts the first check-mode play named with exports failing (it should
# be every refusing host, and no other).
#
# Each booted host holds inotify instances of root's, and the kernel's
# limit per user (fs.inotify.max_user_instances, often 128) counts those
# of every host and program of the machine. Before booting, the script
# counts the instances in use and, when the largest size would pass the
# limit, says what to raise it to and stops; with --raise-inotify it
# raises the limit for its own run instead and puts the old value back at
# the end (unless someone else changed it meanwhile), saying so.
#
# Needs root, the build (cmake --build build) and the test packages
# (scripts/install-deps.sh). Environment: BUILD_DIR (default build), RUNS.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
source_dir=$(dirname "$here")
build_dir=$(cd "${BUILD_DIR:-$source_dir/build}" && pwd)
runs=${RUNS:-5}
# inotify instances a booted sandbox host adds (systemd, dbus, logind,
# agetty in the host, and around nspawn): 15 counted for a bookworm host;
# a margin for what the run itself starts.
inotify_per_host=16
inotify_margin=16
inotify_limit=/proc/sys/fs/inotify/max_user_instances

# inotify_in_use: the inotify instances open on the machine now, counted by
# their descriptors (an instance shared by two descriptors counts twice).
inotify_in_use() {
  find /proc/[0-9]*/fd -lname 'anon_inode:inotify' 2>/dev/null | grep -c . || true
}

# restore_inotify OLD RAISED: the limit back at OLD, unless another program
# changed it from RAISED meanwhile.
restore_inotify() {
  if [ "$(cat "$inotify_limit")" = "$2" ]; then
    echo "$1" >"$inotify_limit"
    echo "fs.inotify.max_user_instances put back to $1"
  else
    echo "fs.inotify.max_user_instances left at $(cat "$inotify_limit") (changed by another program during the run)"
  fi
}

if [ "${1:-}" != --one ]; then
  raise=0 incident=""
  while [ $# -gt 0 ]; do
    case $1 in
      --raise-inotify) raise=1; shift ;;
      --incident)
        case ${2:-} in
          all | half) incident=$2 ;;
          *) echo "fleet-rollout-bench: --incident takes all or half" >&2; exit 2 ;;
        esac
        shift 2
        ;;
      *) break ;;
    esac
  done
  sizes=("$@")
  if (( ${#sizes[@]} == 0 )); then sizes=(3 6 12 24 48); fi
  largest=$(printf '%s\n' "${sizes[@]}" | sort -n | tail -n 1)
  limit=$(cat "$inotify_limit")
  in_use=$(inotify_in_use)
  needed=$((in_use + largest * inotify_per_host + inotify_margin))
  if (( needed > limit )); then
    if (( ! raise )); then
      echo "fleet-rollout-bench: $largest hosts need about $needed inotify instances ($in_use in use now," \
        "$inotify_per_host per host), more than fs.inotify.max_user_instances ($limit): raise it first" \
        "(sysctl -w fs.inotify.max_user_instances=$needed), or run with --raise-inotify" >&2
      exit 1
    fi
    echo "$needed" >"$inotify_limit"
    trap 'restore_inotify "$limit" "$needed"' EXIT
    echo "fs.inotify.max_user_instances raised from $limit to $needed for this run" \
      "($in_use instances in use, $largest hosts at most)"
  fi
  log=$(mktemp /tmp/fleet-rollout-bench.XXXXXX.log)
  echo "machine: $(nproc) cores, load average $(cut -d ' ' -f 1-3 /proc/loadavg)," \
    "$(awk '/^MemAvailable/ { printf "%.1f GiB available", $2 / 1048576 }' /proc/meminfo);" \
    "$runs runs of each play warm and cold, medians; every play in $log"
  if [ -n "$incident" ]; then
    echo "incident: the gateways of $([ "$incident" = all ] && echo every host || echo every other host)" \
      "refuse the hosts' token; warm connections"
    printf '%-5s %8s %5s | %9s %7s %6s | %9s %7s %9s %7s %7s | %5s %7s\n' hosts refusing load converged ping \
      ratio "check 1st" median "play 1st" median ping load failing
    printf '%-5s %8s %5s | %-26s | %-43s |\n' "" "" "" "converged, before" "refused: check mode, play, ping"
  else
    printf '%-5s %9s %7s %5s | %9s %7s %6s %6s | %9s %7s %6s %6s | %5s %8s %9s %8s\n' hosts "rollout s" \
      "s/host" load "converged" ping ratio paired "converged" ping ratio paired load "MiB/host" requests installs
    printf '%-5s %9s %7s %5s | %-31s | %-31s |\n' "" "" "" "" "warm (connections open)" \
      "cold (connections closed)"
  fi
  for size in "${sizes[@]}"; do
    # One process per size: its hosts and servers go with it.
    status=0
    bash "$here/fleet-rollout-bench.sh" --one "$size" "$log" "$incident" || status=$?
    if (( status != 0 )); then
      printf '%-5s failed (status %s), its last step: %s\n' "$size" "$status" "$(tail -n 1 "$log")"
    fi
  done
  exit 0
fi

size=$2
log=$3
incident=${4:-}
export TALVORN_SOURCE_DIR=$source_dir TALVORN_BUILD_DIR=$build_dir
export TALVORN_BINARY=$build_dir/talvorn-linux-agent
# shellcheck source=/dev/null # tests/e2e/lib/rollout.sh, checked on its own
source "$source_dir/tests/e2e/lib/rollout.sh" >/dev/null
# Warm: a host's connection stays open between plays however long a play
# of a large fleet takes (ssh takes the first value given for an option,
# and these come before the inventory's).
export ANSIBLE_SSH_ARGS="$ANSIBLE_SSH_ARGS -o ControlPersist=600s"

rollout_package
hosts=()
for i in $(seq "$size"); do
  hosts+=("node$i")
  echo "$size boot node$i: $((i - 1)) hosts up, $(inotify_in_use) inotify instances in use," \
    "limit $(cat "$inotify_limit"), $(awk '/^MemAvailable/ { printf "%.1f GiB available", $2 / 1048576 }' \
    /proc/meminfo)" >>"$log"
  rollout_host "node$i" >/dev/null
  # The gateway's front server takes the exports itself: a collector
  # behind each host's gateway would cost the machine as much as the host.
  scenario_servers "node$i" --token "tok-node$i" --no-collector >/dev/null
done
rollout_inventory "${hosts[@]}" <<EOV
        talvorn_agent_source: deb
        talvorn_agent_deb: $ROLLOUT_DEB
        talvorn_agent_gateway: $GATEWAY
        talvorn_agent_ou: 0b6d8c52-3f1e-4d4a-9b55-2c7e1f0a9d31
        talvorn_agent_token: bench-token
EOV

# all_requests: the requests all release sites received so far.
all_requests() {
  local host total=0
  for host in "${hosts[@]}"; do total=$((total + $(mirror_requests "$host"))); done
  echo "$total"
}

# close_connections: every host's SSH connection closed.
close_connections() {
  local host
  for host in "${hosts[@]}"; do
    if [ -S "$ROLLOUT/ssh-$host" ]; then
      ssh -o ControlPath="$ROLLOUT/ssh-$host" -O exit "$host" 2>/dev/null || true
    fi
  done
}

# play LABEL PLAYBOOK [ARGS...]: runs one play on the whole fleet, as
# run_playbook does (same options, forks = the size); prints its wall time
# in seconds and logs it with the 1-minute load average at its start. A
# play that fails a host ends the run, unless PLAY_MAY_FAIL is set (status
# 2: some host failed).
play() {
  local label=$1 playbook=$2 started wall load status=0
  shift 2
  load=$(cut -d ' ' -f 1 /proc/loadavg)
  started=$(date +%s.%N)
  ansible-playbook -v -f "$size" -i "$ROLLOUT/inventory/hosts.yml" \
    --vault-password-file "$ROLLOUT/vault-pass" "$@" "$playbook" >"$ROLLOUT/$label.out" 2>&1 || status=$?
  wall=$(awk -v a="$started" -v b="$(date +%s.%N)" 'BEGIN { print b - a }')
  [ "$status" -eq 0 ] || { [ "$status" -eq 2 ] && [ -n "${PLAY_MAY_FAIL:-}" ]; } ||
    { tail -n 40 "$ROLLOUT/$label.out" >&2; exit 1; }
  echo "$size $label $wall $load" >>"$log"
  echo "$wall"
}

# deployed LABEL: the hosts on which the play ran the installer.
deployed() {
  grep -o 'talvorn-linux-agent deployed on [^ ]*' "$ROLLOUT/$1.out" | sort -u | grep -c . || true
}

median() {
  sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}

# paired_median CONVERGED... -- PING...: the median of each converged play's
# time over that of the ping play run just before it (the same run), which
# a load drifting during the run distorts less than a ratio of medians.
paired_median() {
  local -a converged=() ping=()
  local i
  while [ "$1" != -- ]; do converged+=("$1"); shift; done
  shift
  ping=("$@")
  for i in "${!converged[@]}"; do
    awk -v a="${converged[i]}" -v b="${ping[i]}" 'BEGIN { print a / b }'
  done | median
}

# hosts_memory: the proportional set size of every process of the hosts
# (each host's PID namespace), in MiB per host.
hosts_memory() {
  local host namespaces=()
  for host in "${hosts[@]}"; do namespaces+=("$(readlink "/proc/$(host_pid1 "$host")/ns/pid")"); done
  python3 - "$size" "${namespaces[@]}" <<'PY'
import os, sys
hosts, wanted = int(sys.argv[1]), set(sys.argv[2:])
total = 0
for pid in filter(str.isdigit, os.listdir("/proc")):
    try:
        if os.readlink(f"/proc/{pid}/ns/pid") not in wanted:
            continue
        with open(f"/proc/{pid}/smaps_rollup") as rollup:
            total += sum(int(line.split()[1]) for line in rollup if line.startswith("Pss:"))
    except OSError:
        continue
print(f"{total / 1024 / hosts:.0f}")
PY
}

# counter HOST NAME: the host's collector's own counter NAME (under either
# naming), summed over its exporters.
counter() {
  host_exec "$1" curl -fsS http://localhost:8888/metrics |
    awk -v name="$2" '{ sub(/\{.*/, "", $1) } $1 == name || $1 == name "_total" { n += $NF } END { printf "%d\n", n }'
}

# wait_counters NAME SECONDS HOST...: waits until each host's counter NAME
# has grown.
wait_counters() {
  local name=$1 deadline=$((SECONDS + $2)) host
  shift 2
  declare -A from=()
  for host in "$@"; do from[$host]=$(counter "$host" "$name"); done
  for host in "$@"; do
    until [ "$(counter "$host" "$name")" -gt "${from[$host]}" ]; do
      [ "$SECONDS" -lt "$deadline" ] || { echo "$size: $host's $name did not grow" >>"$log"; exit 1; }
      sleep 1
    done
  done
}

site=$source_dir/deploy/ansible/site.yml
if [ -n "$incident" ]; then
  play rollout "$site" >/dev/null
  wait_counters otelcol_exporter_sent_metric_points 120 "${hosts[@]}"
  converged=() ping=()
  for run in $(seq "$runs"); do
    ping+=("$(play "ping$run" "$here/ping.yml")")
    converged+=("$(play "converged$run" "$site")")
  done
  # Exports accepted after the last look, then refused: each refusing host's
  # counters grew both ways since.
  wait_counters otelcol_exporter_sent_metric_points 120 "${hosts[@]}"
  refusing=()
  for i in "${!hosts[@]}"; do
    if [ "$incident" = all ] || (( i % 2 == 0 )); then refusing+=("${hosts[i]}"); fi
  done
  for host in "${refusing[@]}"; do scenario_gateway_token "$host" "renewed-$host" >/dev/null; done
  wait_counters otelcol_exporter_send_failed_metric_points 120 "${refusing[@]}"
  incident_load=$(cut -d ' ' -f 1 /proc/loadavg)
  check=() failing=() incident_ping=()
  export PLAY_MAY_FAIL=1
  for run in $(seq "$runs"); do
    incident_ping+=("$(play "incident-ping$run" "$here/ping.yml")")
    check+=("$(play "incident-check$run" "$site" --check)")
    failing+=("$(play "incident-play$run" "$site")")
  done
  unset PLAY_MAY_FAIL
  cv=$(printf '%s\n' "${converged[@]}" | median)
  pv=$(printf '%s\n' "${ping[@]}" | median)
  load=$(awk -v n="$size" '$1 == n && $2 ~ /^(ping|converged|incident-)/ { s += $4; c++ } END { printf "%.1f", s / c }' "$log")
  named=$(grep -c 'would run the installer on .*: .*exports failing: metrics' "$ROLLOUT/incident-check1.out" || true)
  printf '%-5s %8s %5s | %9.2f %7.2f %6.2f | %9.2f %7.2f %9.2f %7.2f %7.2f | %5s %7s\n' \
    "$size" "${#refusing[@]}" "$incident_load" "$cv" "$pv" "$(awk -v a="$cv" -v b="$pv" 'BEGIN { print a / b }')" \
    "${check[0]}" "$(printf '%s\n' "${check[@]}" | median)" \
    "${failing[0]}" "$(printf '%s\n' "${failing[@]}" | median)" \
    "$(printf '%s\n' "${incident_ping[@]}" | median)" "$load" "$named"
  exit 0
fi
rollout_load=$(cut -d ' ' -f 1 /proc/loadavg)
before=$(all_requests)
rollout_wall=$(play rollout "$site")
rollout_requests=$(($(all_requests) - before))
rollout_installs=$(deployed rollout)
memory=$(hosts_memory)

before=$(all_requests)
warm_converged=() warm_ping=() cold_converged=() cold_ping=() installs=0
for run in $(seq "$runs"); do
  warm_ping+=("$(play "warm-ping$run" "$here/ping.yml")")
  warm_converged+=("$(play "warm-converged$run" "$site")")
  close_connections
  cold_ping+=("$(play "cold-ping$run" "$here/ping.yml")")
  close_connections
  cold_converged+=("$(play "cold-converged$run" "$site")")
  for label in warm cold; do installs=$((installs + $(deployed "$label-converged$run"))); done
done
converged_requests=$(($(all_requests) - before))
wc=$(printf '%s\n' "${warm_converged[@]}" | median)
wp=$(printf '%s\n' "${warm_ping[@]}" | median)
cc=$(printf '%s\n' "${cold_converged[@]}" | median)
cp=$(printf '%s\n' "${cold_ping[@]}" | median)
load=$(awk -v n="$size" '$1 == n && $2 ~ /^(warm|cold)-/ { s += $4; c++ } END { printf "%.1f", s / c }' "$log")
printf '%-5s %9.1f %7.2f %5.1f | %9.2f %7.2f %6.2f %6.2f | %9.2f %7.2f %6.2f %6.2f | %5s %8s %9s %8s\n' \
  "$size" "$rollout_wall" "$(awk -v a="$rollout_wall" -v n="$size" 'BEGIN { print a / n }')" "$rollout_load" \
  "$wc" "$wp" "$(awk -v a="$wc" -v b="$wp" 'BEGIN { print a / b }')" \
  "$(paired_median "${warm_converged[@]}" -- "${warm_ping[@]}")" \
  "$cc" "$cp" "$(awk -v a="$cc" -v b="$cp" 'BEGIN { print a / b }')" \
  "$(paired_median "${cold_converged[@]}" -- "${cold_ping[@]}")" \
  "$load" "$memory" "$rollout_requests/$converged_requests" "$rollout_installs/$installs"
