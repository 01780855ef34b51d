#!/usr/bin/env bash
# A release site that stops sending: the run fails with the stall error
# once the bound has passed (shortened here to 3 s through the test-only
# setting), extracts nothing, and leaves the installed executable and its
# link as they were; one that sends nothing at all fails the same way. A
# slow download that keeps moving is never cut, however long it takes.
set -euo pipefail
# shellcheck source=lib/scenario.sh
source "$TALVORN_SOURCE_DIR/tests/e2e/lib/scenario.sh"

ou=7e8f9a0b-1c2d-4e3f-8a4b-5c6d7e8f9a0b
host=stalled
installed() {
  host_exec "$host" sha256sum /opt/otel-collector/bin/otelcol-contrib
  host_exec "$host" stat -c '%i %a' /opt/otel-collector/bin/otelcol-contrib
  host_exec "$host" readlink /usr/local/bin/otelcol-contrib
}
# run_with_bound SECONDS: the installer with the stall bounds shortened,
# on a host that has no record of its collector, so that it downloads.
run_with_bound() {
  RUN_STATUS=0
  host_exec "$host" rm -f /opt/otel-collector/otelcol-contrib.sha256
  host_exec "$host" TALVORN_TEST_STALL_SECONDS="$1" talvorn-linux-agent --gateway "$GATEWAY" --ou "$ou" \
    >"$(scenario_file "$host" run.out)" 2>"$(scenario_file "$host" run.err)" || RUN_STATUS=$?
}

scenario_host "$host"
scenario_servers "$host"
scenario_install "$host" --gateway "$GATEWAY" --ou "$ou"
assert_eq 0 "$INSTALL_STATUS" "first install"
before=$(installed)

for mode in "stall 1000" "silent"; do
  echo "--- release site: $mode"
  scenario_mirror_mode "$host" "$mode"
  run_with_bound 3
  assert_eq 1 "$RUN_STATUS" "$mode: status"
  assert_eq "[ERROR] Deployment failed: failed to download binary: failed to download: no data received for 3 s" \
    "$(last_line "$(scenario_file "$host" run.err)")" "$mode: error line"
  assert_eq "Downloading OpenTelemetry Collector..." "$(last_line "$(scenario_file "$host" run.out)")" \
    "$mode: last line of the output"
  assert_eq "$before" "$(installed)" "$mode: executable and link"
  assert_eq "" "$(host_exec "$host" find /tmp /opt/otel-collector/bin -name 'otel-download-*' -o -name '.otelcol-contrib.*')" \
    "$mode: download folder or staging files"
done

echo "--- release site: throttled to 3 MB a second (the archive takes over 10 s), bound 2 s"
scenario_mirror_mode "$host" throttle 3000000
start=$SECONDS
run_with_bound 2
assert_eq 0 "$RUN_STATUS" "slow download: status"
assert_eq "$SUCCESS_LINE" "$(last_line "$(scenario_file "$host" run.out)")" "slow download: last line"
[ $((SECONDS - start)) -gt 4 ] || fail "the slow run took $((SECONDS - start)) s, not past twice the bound"
echo "the slow run took $((SECONDS - start)) s"
