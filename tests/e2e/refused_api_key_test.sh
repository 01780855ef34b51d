#!/usr/bin/env bash
# An API key pair the gateway refuses: status 1 with the gateway's status
# and body in the error, and no configuration, environment file or unit
# written (the executable and the account, made before, stay).
set -euo pipefail
# shellcheck source=lib/scenario.sh
source "$TALVORN_SOURCE_DIR/tests/e2e/lib/scenario.sh"

host="refused-key"
scenario_host "$host"
scenario_servers "$host" --client-id fleet-installer-7 --client-secret right-secret --token a-token
scenario_install "$host" --gateway "$GATEWAY" --ou 9b8c7d6e-5f4a-4b3c-8d2e-1f0a9b8c7d6e \
  --api-key-id fleet-installer-7 --api-key-secret wrong-secret

assert_eq 1 "$INSTALL_STATUS" "installer status"
assert_eq '[ERROR] Deployment failed: failed to exchange API key for token: token exchange returned 401: {"error":"invalid API key"}' \
  "$(last_line "$(scenario_file "$host" install.err)")" "error line"
assert_eq "Exchanging API key for gateway token..." "$(last_line "$(scenario_file "$host" install.out)")" \
  "last line of the output"
assert_eq "" "$(host_exec "$host" find /etc/otel-collector /etc/systemd/system -name 'otel*' 2>/dev/null)" \
  "configuration and units written"
assert_eq "" "$(host_exec "$host" systemctl list-unit-files --no-legend 'otel-*')" "units known to systemd"
host_exec "$host" test -x /opt/otel-collector/bin/otelcol-contrib || fail "the executable installed before is gone"
host_exec "$host" id -u otel >/dev/null || fail "the account created before is gone"
