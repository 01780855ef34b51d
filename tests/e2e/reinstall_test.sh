#!/usr/bin/env bash
# A second install on the same host: the reinstallation line with the same
# identifier, every written file byte-identical, and the running services
# left alone (same main processes).
set -euo pipefail
# shellcheck source=lib/scenario.sh
source "$TALVORN_SOURCE_DIR/tests/e2e/lib/scenario.sh"

ou=8d1e4f6a-2c3b-4a5d-9e8f-0a1b2c3d4e5f
host="reinstall"

scenario_host "$host"
scenario_servers "$host"
scenario_install "$host" --gateway "$GATEWAY" --ou "$ou"
assert_eq 0 "$INSTALL_STATUS" "first install status"
id=$(host_exec "$host" cat /var/lib/tvn-collector-agent/entity_id)
before=$(snapshot "$host")
pids_before=$(main_pids "$host")
[[ $pids_before != *" 0"* ]] || fail "a service has no main process after the first install: $pids_before"

scenario_install "$host" --gateway "$GATEWAY" --ou "$ou"
out=$(scenario_file "$host" install.out)
assert_eq 0 "$INSTALL_STATUS" "second install status"
assert_eq "$SUCCESS_LINE" "$(last_line "$out")" "last line of the second install"
assert_contains "$(cat "$out")" "✓ Existing entity ID found: $id (reinstallation)" "reinstallation line"
assert_not_contains "$(cat "$out")" "New entity ID" "no new identifier"
assert_contains "$(cat "$out")" "User otel already exists" "the account is kept"
assert_eq "$before" "$(snapshot "$host")" "written files after the second install"
assert_eq "$pids_before" "$(main_pids "$host")" "main processes of the services"
for unit in $AGENT_UNITS; do
  assert_eq active "$(host_exec "$host" systemctl is-active "$unit")" "$unit active"
done
