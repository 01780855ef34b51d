#!/usr/bin/env bash
# A release that cannot run changes nothing that runs. On a host running
# collector 0.113.0: a release whose executable refuses every configuration
# (0.150.0, in `validate` too) fails the run with the collector's own words
# before anything is switched, the host exactly as it was and its collector
# never restarted; a release that validates but exits at once (0.151.0) is
# put back by the run, which fails naming both releases and showing the new
# one's last journal lines, and the host runs 0.113.0 again, as it was, and
# keeps exporting.
set -euo pipefail
# shellcheck source=lib/scenario.sh
source "$TALVORN_SOURCE_DIR/tests/e2e/lib/scenario.sh"

ou=8a7b6c5d-4e3f-4a2b-9c1d-0e9f8a7b6c5d
host="collector-put-back"
out=$(scenario_file "$host" install.out)
err=$(scenario_file "$host" install.err)

scenario_host "$host"
scenario_servers "$host" --release versions
scenario_install "$host" --gateway "$GATEWAY" --ou "$ou"
assert_eq 0 "$INSTALL_STATUS" "install of 0.113.0"
before=$(snapshot "$host")
record=$(host_exec "$host" cat /opt/otel-collector/otelcol-contrib.sha256)
pids=$(main_pids "$host")

# Refused in validate: the run stops there.
scenario_install "$host" TALVORN_COLLECTOR_VERSION=0.150.0 --gateway "$GATEWAY" --ou "$ou"
assert_eq 1 "$INSTALL_STATUS" "status with a refusing release"
assert_eq '[ERROR] Deployment failed: failed to validate config: collector 0.150.0 refused the configuration (exit status 1): Error: invalid configuration: service::pipelines::metrics: references receiver "hostmetrics" which is not configured' \
  "$(last_line "$err")" "error line of the refusing release"
assert_not_contains "$(cat "$out")" "Binary installed successfully" "a refused executable installed"
assert_not_contains "$(cat "$out")" "Generating configuration..." "the files written after a refusal"
assert_eq "$before" "$(snapshot "$host")" "the installer's files after a refusal"
assert_eq "$record" "$(host_exec "$host" cat /opt/otel-collector/otelcol-contrib.sha256)" "the record after a refusal"
assert_eq "$pids" "$(main_pids "$host")" "main processes after a refusal"
assert_eq "otelcol-contrib" "$(host_exec "$host" ls -A /opt/otel-collector/bin)" "the bin folder after a refusal"

# Exits at once: put back.
scenario_install "$host" TALVORN_COLLECTOR_VERSION=0.151.0 --gateway "$GATEWAY" --ou "$ou"
assert_eq 1 "$INSTALL_STATUS" "status with a release that exits at once"
assert_eq "[ERROR] Deployment failed: failed to verify installation: collector 0.151.0 did not become healthy (service is not active): collector 0.113.0 put back and restarted; collector 0.151.0's last journal lines are above" \
  "$(last_line "$err")" "error line of the release put back"
assert_contains "$(cat "$out")" "Restarted otel-collector (changed: otelcol-contrib, config.yaml)" \
  "the new release started"
assert_contains "$(cat "$out")" "The last lines of collector 0.151.0's journal:" "the journal's heading"
assert_contains "$(cat "$out")" "Error: cannot start pipelines: this release exits at once" \
  "the new release's own words among its journal lines"
assert_contains "$(cat "$out")" "Putting back collector 0.113.0..." "the put back announced"
assert_eq "active" "$(host_exec "$host" systemctl is-active otel-collector)" "the collector after the put back"
assert_eq "$before" "$(snapshot "$host")" "the installer's files after the put back"
assert_eq "$record" "$(host_exec "$host" cat /opt/otel-collector/otelcol-contrib.sha256)" "the record after the put back"
assert_eq "otelcol-contrib" "$(host_exec "$host" ls -A /opt/otel-collector/bin)" "the bin folder after the put back"
assert_eq "otelcol-contrib version 0.113.0" "$(host_exec "$host" /usr/local/bin/otelcol-contrib --version)" \
  "the release after the put back"
# The put-back collector exports.
OTLP_RECEIVED_FROM=$(wc -l <"$(scenario_file "$host" received.jsonl)")
export OTLP_RECEIVED_FROM
scenario_wait_otlp "$host" 150 metric system.cpu.utilization --resource "hostname=$host" --resource "ou=$ou"
scenario_wait_otlp "$host" 150 logs --resource "hostname=$host" --resource job=otel-journalctl-logs
unset OTLP_RECEIVED_FROM

# A rerun of the release it runs: nothing to change, nothing restarted.
pids=$(main_pids "$host")
scenario_install "$host" --gateway "$GATEWAY" --ou "$ou"
assert_eq 0 "$INSTALL_STATUS" "rerun of 0.113.0 after the put back"
assert_not_contains "$(cat "$out")" "Restarted" "restarts of the rerun after the put back"
assert_eq "$pids" "$(main_pids "$host")" "main processes of the rerun after the put back"
assert_eq "$before" "$(snapshot "$host")" "the installer's files after the rerun"
