#!/usr/bin/env bash
# Two runs on one host: while one runs, a second fails at once, before it
# prints or touches anything, naming the first one's process ID; once the
# first is killed outright (SIGKILL), the next run is not blocked.
set -euo pipefail
# shellcheck source=lib/scenario.sh
source "$TALVORN_SOURCE_DIR/tests/e2e/lib/scenario.sh"

ou=2c3d4e5f-6a7b-4c8d-9e0f-1a2b3c4d5e6f
host=one-run
scenario_host "$host"
scenario_servers "$host"
# The first run stays in its download for several seconds.
scenario_mirror_mode "$host" throttle 1000
scenario_start "$host" --gateway "$GATEWAY" --ou "$ou"
first=$INSTALL_PID
scenario_wait_output "$host" 120 "Downloading OpenTelemetry Collector..."

second_out=$(scenario_file "$host" second.out)
second_err=$(scenario_file "$host" second.err)
status=0
host_exec "$host" talvorn-linux-agent --gateway "$GATEWAY" --ou "$ou" >"$second_out" 2>"$second_err" ||
  status=$?
assert_eq 1 "$status" "status of the second run"
assert_eq "" "$(cat "$second_out")" "output of the second run"
assert_eq "[ERROR] Deployment failed: another run of the installer is in progress (PID $first)" \
  "$(cat "$second_err")" "error of the second run"
assert_eq "$first" "$(host_exec "$host" pidof talvorn-linux-agent)" "the first run goes on"

host_exec "$host" kill -KILL "$first"
scenario_finish "$host"
[ "$INSTALL_STATUS" -ne 0 ] || fail "the killed run ended with status 0"
scenario_mirror_mode "$host"
scenario_install "$host" --gateway "$GATEWAY" --ou "$ou"
assert_eq 0 "$INSTALL_STATUS" "status of the run after the kill"
assert_eq "$SUCCESS_LINE" "$(last_line "$(scenario_file "$host" install.out)")" "its last line"
