#!/usr/bin/env bash
# A collector that accepts its configuration in `validate` and, started,
# exits at once: the installer reports "Service failed to start", shows the
# service's status and ends with status 1 and "service is not active".
set -euo pipefail
# shellcheck source=lib/scenario.sh
source "$TALVORN_SOURCE_DIR/tests/e2e/lib/scenario.sh"

host="collector-refuses"
scenario_host "$host"
scenario_servers "$host" --release exiting
scenario_install "$host" --gateway "$GATEWAY" --ou 2b3c4d5e-6f7a-4b8c-9d0e-1f2a3b4c5d6e
out=$(cat "$(scenario_file "$host" install.out)")

assert_eq 1 "$INSTALL_STATUS" "installer status"
assert_eq "[ERROR] Deployment failed: failed to verify installation: service is not active" \
  "$(last_line "$(scenario_file "$host" install.err)")" "error line"
assert_contains "$out" "Verifying systemd installation...
Service failed to start" "failure lines"
# The status shown is systemd's own: the unit restarting after its exit.
assert_contains "$out" "otel-collector.service - OpenTelemetry Collector" "status shown"
assert_contains "$out" "(code=exited, status=1/FAILURE)" "the collector's exit in the status"
assert_not_contains "$out" "Service is running" "success line"
assert_not_contains "$out" "$SUCCESS_LINE" "final success line"
