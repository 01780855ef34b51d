#!/usr/bin/env bash
# The three installed units, with their confinement drop-ins, pass
# systemd's own check on a real systemd: `systemd-analyze verify` reports no
# error. Its warnings, if any, are shown.
set -euo pipefail
# shellcheck source=lib/scenario.sh
source "$TALVORN_SOURCE_DIR/tests/e2e/lib/scenario.sh"

host="units-verify"
scenario_host "$host"
scenario_servers "$host"
scenario_install "$host" --gateway "$GATEWAY" --ou 6e7f8a9b-0c1d-4e2f-8a3b-4c5d6e7f8a9b
assert_eq 0 "$INSTALL_STATUS" "installer status"

status=0
report=$(host_exec "$host" systemd-analyze verify /etc/systemd/system/otel-collector.service \
  /etc/systemd/system/otel-custom-metrics.service /etc/systemd/system/otel-process-metrics.service 2>&1) ||
  status=$?
echo "systemd-analyze verify reported:"
echo "${report:-(nothing)}"
assert_eq 0 "$status" "systemd-analyze verify status"
