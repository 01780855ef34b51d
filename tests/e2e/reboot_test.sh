#!/usr/bin/env bash
# A reboot after the install: the enabled services come back by themselves,
# and the collector sends again.
set -euo pipefail
# shellcheck source=lib/scenario.sh
source "$TALVORN_SOURCE_DIR/tests/e2e/lib/scenario.sh"

ou=4c5d6e7f-8a9b-4c0d-8e1f-2a3b4c5d6e7f
host="reboot"
units="otel-collector otel-custom-metrics otel-process-metrics"
scenario_host "$host"
scenario_servers "$host"
scenario_install "$host" --gateway "$GATEWAY" --ou "$ou"
assert_eq 0 "$INSTALL_STATUS" "installer status"
boot_before=$(host_exec "$host" cat /proc/sys/kernel/random/boot_id)

host_reboot "$host"
[ "$boot_before" != "$(host_exec "$host" cat /proc/sys/kernel/random/boot_id)" ] || fail "the host did not reboot"
# A reboot gives the host a new network: the servers start again in it.
scenario_servers "$host"
for unit in $units; do
  host_wait "$host" 30 "systemctl is-active --quiet $unit" || fail "$unit did not come back"
  assert_eq enabled "$(host_exec "$host" systemctl is-enabled "$unit")" "$unit enabled"
done
host_wait "$host" 30 "curl -sf http://localhost:13133/" || fail "the health endpoint did not come back"
id=$(host_exec "$host" cat /var/lib/tvn-collector-agent/entity_id)
scenario_wait_otlp "$host" 150 metric hostname --point "entity_id=$id" --resource "hostname=$host"
