#!/usr/bin/env bash
# The manual removal procedure of talvorn-linux-agent(8), run as the manual
# prints it on an installed sandbox host: afterwards no unit, file, process
# or port of the agent remains, the entity file is kept, and a new
# installation works and reports a reinstallation. Then the manual's
# clean-identity commands: a new installation gets a new entity ID and
# creates the account again.
set -euo pipefail
# shellcheck source=lib/scenario.sh
source "$TALVORN_SOURCE_DIR/tests/e2e/lib/scenario.sh"

# The example blocks (.EX ... .EE) of the REMOVAL section, as shell text.
removal_blocks=$(awk '
  /^\.SH / { in_section = ($2 == "REMOVAL") }
  in_section && /^\.EX/ { in_block = 1; next }
  in_section && /^\.EE/ { in_block = 0; print "#---"; next }
  in_section && in_block { print }
' "$TALVORN_SOURCE_DIR/docs/talvorn-linux-agent.8" | sed -e 's/\\-/-/g' -e 's/\\e/\\/g')
keep_identity=$(awk '/^#---$/ { exit } { print }' <<<"$removal_blocks")
clean_identity=$(awk 'found && /^#---$/ { exit } found { print } /^#---$/ { found = 1 }' <<<"$removal_blocks")
assert_contains "$keep_identity" "systemctl daemon-reload" "the manual's removal commands"
assert_contains "$clean_identity" "userdel otel" "the manual's clean-identity commands"

scenario_host node
scenario_servers node
install_agent() {
  scenario_install node --gateway "$GATEWAY" --ou 5a0c9e1e-7b1f-4d8a-9d0e-0a3c2f6b1e74
  assert_eq 0 "$INSTALL_STATUS" "installer status"
  assert_eq "$SUCCESS_LINE" "$(last_line "$(scenario_file node install.out)")" \
    "last line of the installation"
  assert_eq $'active\nactive\nactive' \
    "$(host_exec node systemctl is-active otel-collector otel-custom-metrics otel-process-metrics)" \
    "services after the installation"
}

# Nothing of the agent is left on the host but what the manual says it keeps.
assert_agent_gone() {
  local label=$1 path
  host_sh node "set -e"$'\n'"$2" >"$(scenario_file node removal.log)" 2>&1 ||
    { cat "$(scenario_file node removal.log)" >&2; fail "$label: the manual's commands failed"; }
  assert_eq "" "$(host_exec node systemctl list-units --all --plain --no-legend 'otel-*')" \
    "$label: units known to systemd"
  assert_eq "" "$(host_exec node systemctl list-unit-files --plain --no-legend 'otel-*')" \
    "$label: unit files known to systemd"
  assert_eq "" "$(host_exec node find /etc/systemd -name 'otel-*')" "$label: unit files and links"
  for path in /opt/otel-collector /etc/otel-collector /var/log/otel-collector \
      /var/lib/tvn-collector-agent/storage \
      /usr/local/bin/otelcol-contrib; do
    host_exec node test ! -e "$path" -a ! -L "$path" || fail "$label: $path is left"
  done
  assert_eq "" "$(host_exec node ps -e -o args= |
      grep -E 'otelcol|custom-metrics-server|process-metrics-logger|nc -l' || true)" \
    "$label: processes of the agent"
  assert_eq "" "$(host_exec node ss -H -ltn '( sport = :13133 or sport = :8888 or sport = :9999 )')" \
    "$label: listening ports"
}

install_agent
first_id=$(host_read node /var/lib/tvn-collector-agent/entity_id)

assert_agent_gone "after the removal" "$keep_identity"
assert_eq "$first_id" "$(host_read node /var/lib/tvn-collector-agent/entity_id)" "the kept entity file"
host_exec node id -u otel >/dev/null || fail "the kept account otel is gone"

install_agent
assert_contains "$(cat "$(scenario_file node install.out)")" \
  "✓ Existing entity ID found: $first_id (reinstallation)" "identity line after the removal"

assert_agent_gone "after the clean-identity removal" "$keep_identity"$'\n'"$clean_identity"
host_exec node test ! -e /var/lib/tvn-collector-agent || fail "the data directory is left"
! host_exec node id -u otel >/dev/null 2>&1 || fail "the account otel is left"

install_agent
log=$(cat "$(scenario_file node install.out)")
assert_contains "$log" "Created user: otel" "account after the clean-identity removal"
new_id=$(host_read node /var/lib/tvn-collector-agent/entity_id)
[ "$new_id" != "$first_id" ] || fail "the clean-identity removal kept entity ID $first_id"
assert_contains "$log" "✓ New entity ID generated: $new_id" "identity line after the clean-identity removal"
echo "manual removal: nothing left, identity kept; clean identity: new ID; reinstallations work"
