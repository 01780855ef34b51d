#!/usr/bin/env bash
# unit-exposure.sh: what systemd-analyze security makes of the three units,
# with their confinement drop-ins and without.
#
# For each Debian release named (default bookworm), boots a sandbox host of
# that release (tests/e2e/lib, so it needs root and a built installer;
# nothing reaches the machine), installs the agent there against the test
# release site and gateway, and prints, for otel-collector,
# otel-custom-metrics and otel-process-metrics, the overall exposure level
# as installed and the settings that weigh most in it (the checks that
# fail, largest exposure first), then the level of the unit file alone
# (the drop-ins moved aside for the measurement), all from the host's own
# systemd. Last, a table of the levels side by side.
#
#   sudo TALVORN_BINARY=build/talvorn-linux-agent bash bench/unit-exposure.sh [TOP] [RELEASE...]
#
# TOP is how many settings to list per unit (default 3). Bullseye's C
# library is too old for the default build: name the portable build
# (scripts/build-portable.sh) in TALVORN_PORTABLE_BINARY for it. It is not
# a test: it measures and asserts nothing.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
export TALVORN_SOURCE_DIR=${TALVORN_SOURCE_DIR:-$(dirname "$here")}
: "${TALVORN_BINARY:?set TALVORN_BINARY to the built installer}"
TALVORN_BINARY=$(realpath "$TALVORN_BINARY")
top=${1:-3}
[ $# -gt 0 ] && shift
releases=("${@:-bookworm}")
units=(otel-collector otel-custom-metrics otel-process-metrics)

# measure RELEASE: one host of RELEASE; prints the report, and one line
# "levels RELEASE SYSTEMD AFTER... BEFORE..." for the table.
measure() {
  local release=$1 host=exposure-$1 unit report version after=() before=()
  export SANDBOX_RELEASE=$release
  if [ "$release" = bullseye ]; then
    TALVORN_BINARY=$(realpath "${TALVORN_PORTABLE_BINARY:?bullseye needs TALVORN_PORTABLE_BINARY}")
  fi
  # shellcheck source=/dev/null # the e2e library, checked with the e2e tests
  source "$TALVORN_SOURCE_DIR/tests/e2e/lib/scenario.sh"
  scenario_host "$host"
  scenario_servers "$host"
  scenario_install "$host" --gateway "$GATEWAY" --ou 00000000-0000-4000-8000-000000000000
  [ "$INSTALL_STATUS" -eq 0 ] || { cat "$(scenario_file "$host" install.err)" >&2; exit 1; }

  version=$(host_exec "$host" systemctl --version | head -n 1 | cut -d ' ' -f 2)
  echo "$release: systemd $version"
  for unit in "${units[@]}"; do
    report=$(host_exec "$host" systemd-analyze security --no-pager "$unit.service")
    grep -F 'Overall exposure level' <<<"$report" | sed 's/^→ *//'
    after+=("$(grep -F 'Overall exposure level' <<<"$report" | awk '{ print $(NF-2) }')")
    # Rows of failed checks ("✗ NAME DESCRIPTION EXPOSURE"), largest
    # exposure first.
    grep '^✗' <<<"$report" | awk '{ print $NF "\t" $0 }' | sort -t $'\t' -k1,1gr | cut -f 2- |
      head -n "$top" | sed 's/^/  /'
  done
  for unit in "${units[@]}"; do
    host_exec "$host" mv "/etc/systemd/system/$unit.service.d" "/root/$unit.service.d"
  done
  host_exec "$host" systemctl daemon-reload
  for unit in "${units[@]}"; do
    report=$(host_exec "$host" systemd-analyze security --no-pager "$unit.service")
    before+=("$(grep -F 'Overall exposure level' <<<"$report" | awk '{ print $(NF-2) }')")
    echo "without its drop-in: $unit.service ${before[-1]}"
  done
  echo "levels $release $version ${after[*]} ${before[*]}" >>"$levels"
}

levels=$(mktemp)
trap 'rm -f "$levels"' EXIT
for release in "${releases[@]}"; do
  # Each release in a process of its own: the e2e library takes its release
  # when it is loaded.
  (measure "$release")
  echo
done
printf '%-9s %-8s %-22s %-22s %-22s\n' release systemd otel-collector otel-custom-metrics otel-process-metrics
while read -r _ release version a1 a2 a3 b1 b2 b3; do
  printf '%-9s %-8s %-22s %-22s %-22s\n' "$release" "$version" "$b1 -> $a1" "$b2 -> $a2" "$b3 -> $a3"
done <"$levels"
