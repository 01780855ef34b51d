#!/usr/bin/env bash
# A gateway that requires a bearer token, as a standard OTLP/HTTP receiver
# does: its 401 to the reachability probe still counts as reachable, and the
# test export that follows tells a wrong token from a missing one. Either
# is a warning only: the run ends with status 0 and the success line. Each
# run sends exactly one test export, with the token only when there is one,
# and never prints the token. The collector's exports with the wrong token
# are refused too: its journal and its own counters show it.
set -euo pipefail
# shellcheck source=lib/scenario.sh
source "$TALVORN_SOURCE_DIR/tests/e2e/lib/scenario.sh"

ou=6c1d2e3f-4a5b-4c6d-8e7f-9a0b1c2d3e4f
host="token-warnings"
wrong=tok-Wr0ng-5Lp9xQ

scenario_host "$host"
scenario_servers "$host" --token tok-R1ght-7Hq2 --require-auth
out=$(scenario_file "$host" install.out)

# gateway_check WARNING: the run succeeded and its gateway lines are the
# reachable line after 401 and WARNING.
gateway_check() {
  assert_eq 0 "$INSTALL_STATUS" "installer status"
  assert_eq "$SUCCESS_LINE" "$(last_line "$out")" "last line of the output"
  assert_contains "$(cat "$out")" "Testing connectivity to gateway collector...
401Gateway OTLP endpoint is reachable at https://$GATEWAY
$1
" "gateway check lines"
}

scenario_install "$host" --gateway "$GATEWAY" --ou "$ou" --token "$wrong"
gateway_check "Warning: Gateway refused this host's token (HTTP 401)"
assert_not_contains "$(cat "$out" "$(scenario_file "$host" install.err)")" "$wrong" "the token in the output"

# The collector's own exports are refused the same way by the gateway
# collector: its journal says so, and its own counters on port 8888 count
# the points it dropped, while nothing reaches the gateway's file.
host_wait "$host" 90 "journalctl -u otel-collector -o cat | grep -q 'Exporting failed. Dropping data.*HTTP Status Code 401'" ||
  fail "the collector logged no refused export"
failed_points=$(host_exec "$host" curl -fsS http://localhost:8888/metrics |
  awk '/^otelcol_exporter_send_failed_metric_points\{/ { n += $NF } END { print n + 0 }')
[ "$failed_points" -gt 0 ] || fail "no failed metric points counted on port 8888"
echo "the gateway refused the collector's exports: $failed_points metric points counted as failed"
assert_eq "" "$(scenario_otlp "$host" metrics || true)" "metrics the gateway accepted with a wrong token"

scenario_install "$host" --gateway "$GATEWAY" --ou "$ou"
gateway_check "Warning: Gateway requires a token and none was given (HTTP 401)"

assert_eq "GET (none) (none) \"\" 401
POST application/json Bearer $wrong \"{}\" 401
GET (none) (none) \"\" 401
POST application/json (none) \"{}\" 401" "$(scenario_otlp "$host" checks)" "probes and test exports"
