#!/usr/bin/env bash
# An API key pair the gateway refuses: status 1 with the gateway's status
# and body in the error, and no configuration, environment file or unit
# written, nor the executable, which waits in its staging place for the
# configuration's check (the account, made before, stays).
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
assert_eq "" "$(host_exec "$host" ls -A /opt/otel-collector/bin)" "the executable installed before its check"
assert_eq "" "$(host_exec "$host" find /usr/local/bin -name 'otelcol*')" "the collector's link"
host_exec "$host" id -u otel >/dev/null || fail "the account created before is gone"
