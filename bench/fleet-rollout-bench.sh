#!/bin/bash
# fleet-rollout-bench.sh [SIZE ...]
#
# For each fleet size (default: 3, then 6, then 12), boots that many
# sandbox hosts (tests/e2e/lib: systemd-nspawn, each in its own network
# with its own release site and gateway), rolls the agent out to all of
# them with the Ansible role (deploy/ansible/site.yml, forks = the size),
# then runs the play again on the converged fleet, and prints for each run:
# the wall time of ansible-playbook, the requests that reached the release
# sites, and how many times the installer ran. The hosts go before the next
# size is booted.
#
# Needs root, the build (cmake --build build) and the test packages
# (scripts/install-deps.sh). Environment: BUILD_DIR (default build).
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
source_dir=$(dirname "$here")
build_dir=$(cd "${BUILD_DIR:-$source_dir/build}" && pwd)
sizes=("$@")
if (( ${#sizes[@]} == 0 )); then sizes=(3 6 12); fi

if [ "${1:-}" != --one ]; then
  echo "machine: $(nproc) cores, load average $(cut -d ' ' -f 1-3 /proc/loadavg)," \
    "$(awk '/^MemAvailable/ { printf "%.1f GiB available", $2 / 1048576 }' /proc/meminfo)"
  printf '%-6s %-9s %8s %14s %15s\n' hosts run "wall s" "release reqs" "installer runs"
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

# measure LABEL: one play on the whole fleet, and its figures.
measure() {
  local label=$1 started requests=0 after=0 host runs wall
  for host in "${hosts[@]}"; do requests=$((requests + $(mirror_requests "$host"))); done
  started=$(date +%s.%N)
  run_playbook "$label" -f "$size" >/dev/null
  wall=$(awk -v a="$started" -v b="$(date +%s.%N)" 'BEGIN { print b - a }')
  [ "$PLAYBOOK_STATUS" -eq 0 ] || { tail -n 40 "$ROLLOUT/$label.out" >&2; exit 1; }
  for host in "${hosts[@]}"; do after=$((after + $(mirror_requests "$host"))); done
  runs=$(grep -c 'talvorn-linux-agent deployed on ' "$ROLLOUT/$label.out" || true)
  printf '%-6s %-9s %8.1f %14d %15d\n' "$size" "$label" "$wall" "$((after - requests))" "$runs"
}
measure rollout
measure converged
