#!/bin/bash
# fleet-rollout-bench.sh [SIZE ...]
#
# For each fleet size (default: 3, 6, 12, then 24), boots that many sandbox
# hosts (tests/e2e/lib: systemd-nspawn, each in its own network with its
# own release site and gateway) and, with the same inventory, ansible.cfg
# and forks (= the size):
#   - rolls the agent out with the Ansible role (deploy/ansible/site.yml);
#   - then, RUNS times each (default 3), taking turns: the role's play on
#     the converged fleet, and bench/ping.yml, one ping module call per
#     host, Ansible's own floor for a play that reaches every host.
# It prints the first rollout's wall time (and per host), the medians of
# the converged and the ping plays' wall times and their ratio, the load
# average (1 minute) while they ran, and the release-site requests and
# installer runs of the rollout and of all converged plays ("ROLLOUT/CONVERGED"
# columns). The hosts go
# before the next size is booted.
#
# Needs root, the build (cmake --build build) and the test packages
# (scripts/install-deps.sh). Environment: BUILD_DIR (default build), RUNS.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
source_dir=$(dirname "$here")
build_dir=$(cd "${BUILD_DIR:-$source_dir/build}" && pwd)
runs=${RUNS:-3}

if [ "${1:-}" != --one ]; then
  sizes=("$@")
  if (( ${#sizes[@]} == 0 )); then sizes=(3 6 12 24); fi
  echo "machine: $(nproc) cores, load average $(cut -d ' ' -f 1-3 /proc/loadavg)," \
    "$(awk '/^MemAvailable/ { printf "%.1f GiB available", $2 / 1048576 }' /proc/meminfo);" \
    "$runs runs of each converged and ping play, medians"
  printf '%-5s %10s %8s %11s %8s %6s %9s %9s %8s\n' hosts "rollout s" "s/host" "converged s" \
    "ping s" ratio "load avg" "requests" "installs"
  for size in "${sizes[@]}"; do
    # One process per size: its hosts and servers go with it.
    bash "$here/fleet-rollout-bench.sh" --one "$size"
  done
  exit 0
fi

size=$2
export TALVORN_SOURCE_DIR=$source_dir TALVORN_BUILD_DIR=$build_dir
export TALVORN_BINARY=$build_dir/talvorn-linux-agent
# shellcheck source=/dev/null # tests/e2e/lib/rollout.sh, checked on its own
source "$source_dir/tests/e2e/lib/rollout.sh" >/dev/null

rollout_package
hosts=()
for i in $(seq "$size"); do
  hosts+=("node$i")
  rollout_host "node$i" >/dev/null
  scenario_servers "node$i" --token "tok-node$i" >/dev/null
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

# play LABEL PLAYBOOK: runs one play on the whole fleet, as run_playbook
# does (same options, forks = the size); prints its wall time in seconds
# and appends the 1-minute load average at its start to $ROLLOUT/load.
play() {
  local label=$1 playbook=$2 started wall status=0
  cut -d ' ' -f 1 /proc/loadavg >>"$ROLLOUT/load"
  started=$(date +%s.%N)
  ansible-playbook -v -f "$size" -i "$ROLLOUT/inventory/hosts.yml" \
    --vault-password-file "$ROLLOUT/vault-pass" "$playbook" >"$ROLLOUT/$label.out" 2>&1 || status=$?
  wall=$(awk -v a="$started" -v b="$(date +%s.%N)" 'BEGIN { print b - a }')
  [ "$status" -eq 0 ] || { tail -n 40 "$ROLLOUT/$label.out" >&2; exit 1; }
  echo "$wall"
}

# deployed LABEL: the hosts on which the play ran the installer.
deployed() {
  grep -o 'talvorn-linux-agent deployed on [^ ]*' "$ROLLOUT/$1.out" | sort -u | grep -c . || true
}

median() {
  sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}

site=$source_dir/deploy/ansible/site.yml
before=$(all_requests)
rollout_wall=$(play rollout "$site")
rollout_requests=$(($(all_requests) - before))
rollout_installs=$(deployed rollout)

: >"$ROLLOUT/load"
before=$(all_requests)
converged=() ping=() installs=0
for run in $(seq "$runs"); do
  ping+=("$(play "ping$run" "$here/ping.yml")")
  converged+=("$(play "converged$run" "$site")")
  installs=$((installs + $(deployed "converged$run")))
done
converged_requests=$(($(all_requests) - before))
c=$(printf '%s\n' "${converged[@]}" | median)
p=$(printf '%s\n' "${ping[@]}" | median)
load=$(awk '{ s += $1 } END { printf "%.1f", s / NR }' "$ROLLOUT/load")
printf '%-5s %10.1f %8.2f %11.1f %8.1f %6.2f %9s %9s %8s\n' "$size" "$rollout_wall" \
  "$(awk -v a="$rollout_wall" -v n="$size" 'BEGIN { print a / n }')" "$c" "$p" \
  "$(awk -v a="$c" -v b="$p" 'BEGIN { print a / b }')" "$load" \
  "$rollout_requests/$converged_requests" "$rollout_installs/$installs"
