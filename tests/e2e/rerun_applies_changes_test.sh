#!/usr/bin/env bash
# Reruns on a host whose services run: a rotated token and another
# organizational unit take effect at once (the collector and the identity
# responder are restarted, the logger is not), an identical rerun disturbs
# nothing and prints what the previous run printed without its restart
# lines, a changed logger program restarts the logger alone, and a rerun
# that fails restarts nothing and shows no token.
set -euo pipefail
# shellcheck source=lib/scenario.sh
source "$TALVORN_SOURCE_DIR/tests/e2e/lib/scenario.sh"

ou_1=0b7e2d4c-6a1f-4e3b-9c5d-2f8a1b3c4d5e
ou_2=7c9a1e3f-2b4d-4f6a-8e1c-3d5b7a9c1e2f
ou_3=4e6f8a0b-1c2d-4e3f-9a4b-5c6d7e8f9a0b
token_a=tok-A-kX3vQ9mR2pL7wZ5n
token_b=tok-B-Jh8sT4yU6iO1aE3r
token_c=tok-C-Wq2eR5tY8uI0oP4s
host="rerun"
logger=/opt/otel-collector/process-metrics-logger.sh
out=$(scenario_file "$host" install.out)
err=$(scenario_file "$host" install.err)

# The installer's output without what changes by itself from run to run:
# what `systemctl status` shows (times, process identifiers, the journal's
# last lines) and the collector's uptime in the health check's answer.
without_clock() {
  sed -e '/^Systemd Service Status$/,/^Useful Commands:$/{/^Systemd Service Status$/b;/^Useful Commands:$/b;d}' \
    -e 's/"uptime": *"[^"]*"/"uptime":""/' "$1"
}
# The last run's units step, from its first line to its last.
units_step() {
  sed -n '/^Setting up systemd service\.\.\.$/,/^Systemd services created and started$/p' "$out"
}
# The services whose main process is no longer the one in BEFORE (as
# main_pids prints it), on one line.
restarted_since() {
  { diff <(echo "$1") <(main_pids "$host") || true; } | sed -n 's/^> \([a-z-]*\) .*/\1/p' | xargs
}

scenario_host "$host"
scenario_servers "$host"

scenario_install "$host" --gateway "$GATEWAY" --ou "$ou_1" --token "$token_a"
assert_eq 0 "$INSTALL_STATUS" "first install status"
assert_not_contains "$(cat "$out")" "Restarted" "first install"
pids=$(main_pids "$host")
[[ $pids != *" 0"* ]] || fail "a service has no main process after the first install: $pids"

# A rotated token and another organizational unit.
scenario_install "$host" --gateway "$GATEWAY" --ou "$ou_2" --token "$token_b"
assert_eq 0 "$INSTALL_STATUS" "rerun with token B status"
assert_eq "$SUCCESS_LINE" "$(last_line "$out")" "rerun with token B: last line"
assert_eq "Setting up systemd service...
Restarted otel-custom-metrics (changed: otel-collector.env)
Restarted otel-collector (changed: otel-collector.env)
Systemd services created and started" "$(units_step)" "rerun with token B: units step"
assert_eq "otel-collector otel-custom-metrics" "$(restarted_since "$pids")" \
  "rerun with token B: restarted services"
rotated_out=$(cat "$out")
# Whatever the gateway receives from now on comes from the new collector.
mv "$(scenario_file "$host" gateway.jsonl)" "$(scenario_file "$host" gateway-token-a.jsonl)"
pids=$(main_pids "$host")
collector=$(host_exec "$host" systemctl show -p MainPID --value otel-collector)
assert_eq "GATEWAY_TOKEN=$token_b
OU=$ou_2" "$(host_exec "$host" cat "/proc/$collector/environ" | tr '\0' '\n' | grep -E '^(GATEWAY_TOKEN|OU)=' | sort)" \
  "the collector's environment"
id=$(host_exec "$host" cat /var/lib/tvn-collector-agent/entity_id)
host_wait "$host" 20 "curl -s http://localhost:9999/metrics | grep -qxF 'hostname{ou=\"$ou_2\",name=\"$host\",entity_id=\"$id\",agent_type=\"systemd\"} 1'" ||
  fail "the identity responder does not serve OU $ou_2"
scenario_wait_otlp "$host" 150 metric hostname --point "ou=$ou_2" --resource "ou=$ou_2"
assert_eq "Bearer $token_b" "$(scenario_otlp "$host" auth)" "Authorization of the exports after the rerun"

# The same again: nothing changes, nothing is restarted.
scenario_install "$host" --gateway "$GATEWAY" --ou "$ou_2" --token "$token_b"
assert_eq 0 "$INSTALL_STATUS" "identical rerun status"
assert_eq "$(without_clock <(echo "$rotated_out") | grep -v '^Restarted ')" "$(without_clock "$out")" \
  "identical rerun: the output of the previous run without its restart lines"
assert_eq "$pids" "$(main_pids "$host")" "identical rerun: main processes"

# An edited copy of the logger program: the installer puts its own back and
# restarts the logger alone.
host_sh "$host" "cp $logger /tmp/logger && echo '# edited' >>/tmp/logger && mv /tmp/logger $logger"
scenario_install "$host" --gateway "$GATEWAY" --ou "$ou_2" --token "$token_b"
assert_eq 0 "$INSTALL_STATUS" "logger rerun status"
assert_eq "Setting up systemd service...
Restarted otel-process-metrics (changed: process-metrics-logger.sh)
Systemd services created and started" "$(units_step)" "logger rerun: units step"
assert_eq "otel-process-metrics" "$(restarted_since "$pids")" "logger rerun: restarted services"
assert_not_contains "$(host_exec "$host" cat "$logger")" "# edited" "the installed logger program"
pids=$(main_pids "$host")

# A rerun that fails after it has written the new environment file: the
# services keep running as they were, and no output shows a token.
host_sh "$host" "rm $logger && mkdir $logger"
scenario_install "$host" --gateway "$GATEWAY" --ou "$ou_3" --token "$token_c"
assert_eq 1 "$INSTALL_STATUS" "failing rerun status"
assert_eq "[ERROR] Deployment failed: failed to generate config: failed to write process metrics script: open $logger: is a directory" \
  "$(last_line "$err")" "failing rerun: error"
assert_contains "$(host_exec "$host" cat /etc/otel-collector/otel-collector.env)" "GATEWAY_TOKEN=$token_c" \
  "failing rerun: the environment file it wrote"
assert_not_contains "$(cat "$out")" "Restarted" "failing rerun"
assert_eq "$pids" "$(main_pids "$host")" "failing rerun: main processes"
assert_contains "$(host_exec "$host" cat "/proc/$collector/environ" | tr '\0' '\n')" "GATEWAY_TOKEN=$token_b" \
  "failing rerun: the collector's token"
for token in "$token_a" "$token_b" "$token_c"; do
  assert_not_contains "$(cat "$out" "$err")" "$token" "a token in the output of the failing rerun"
done
