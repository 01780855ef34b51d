#!/usr/bin/env bash
# unit-exposure.sh: what systemd-analyze security makes of the three units.
#
# Boots a sandbox host (tests/e2e/lib, so it needs root and a built
# installer; nothing reaches the machine), installs the agent there against
# the test release site and gateway, and prints, for otel-collector,
# otel-custom-metrics and otel-process-metrics, the overall exposure level
# and the settings that weigh most in it (the checks that fail, largest
# exposure first), from the host's own systemd.
#
#   sudo TALVORN_BINARY=build/talvorn-linux-agent bash bench/unit-exposure.sh [TOP]
#
# TOP is how many settings to list per unit (default 3). It is not a test:
# it measures and asserts nothing.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
export TALVORN_SOURCE_DIR=${TALVORN_SOURCE_DIR:-$(dirname "$here")}
: "${TALVORN_BINARY:?set TALVORN_BINARY to the built installer}"
TALVORN_BINARY=$(realpath "$TALVORN_BINARY")
top=${1:-3}
# shellcheck source=/dev/null # the e2e library, checked with the e2e tests
source "$TALVORN_SOURCE_DIR/tests/e2e/lib/scenario.sh"

host=exposure
scenario_host "$host"
scenario_servers "$host"
scenario_install "$host" --gateway "$GATEWAY" --ou 00000000-0000-4000-8000-000000000000
[ "$INSTALL_STATUS" -eq 0 ] || { cat "$(scenario_file "$host" install.err)" >&2; exit 1; }

echo "systemd $(host_exec "$host" systemctl --version | head -n 1 | cut -d ' ' -f 2)"
for unit in otel-collector otel-custom-metrics otel-process-metrics; do
  report=$(host_exec "$host" systemd-analyze security --no-pager "$unit.service")
  grep -F 'Overall exposure level' <<<"$report" | sed 's/^→ *//'
  # Rows of failed checks ("✗ NAME DESCRIPTION EXPOSURE"), largest exposure
  # first.
  grep '^✗' <<<"$report" | awk '{ print $NF "\t" $0 }' | sort -t $'\t' -k1,1gr | cut -f 2- |
    head -n "$top" | sed 's/^/  /'
done
