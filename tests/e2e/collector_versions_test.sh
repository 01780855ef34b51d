#!/usr/bin/env bash
# One host from collector 0.113.0 to the newest release the tests build
# (0.166.0) and back, through TALVORN_COLLECTOR_VERSION: each change
# restarts the collector alone, on its release's executable and
# configuration, and the four kinds of telemetry (host metrics, the
# identity metric, the journal, the process records) reach the gateway
# with the host's identity; a rerun of the same release changes nothing
# and restarts nothing. A malformed or older value stops the run before
# anything is touched.
set -euo pipefail
# shellcheck source=lib/scenario.sh
source "$TALVORN_SOURCE_DIR/tests/e2e/lib/scenario.sh"

ou=5d3c2b1a-9e8f-4a7b-8c6d-1e2f3a4b5c6d
host="collector-versions"
out=$(scenario_file "$host" install.out)
err=$(scenario_file "$host" install.err)
newest=0.166.0

# The last run's units step, from its first line to its last.
units_step() {
  sed -n '/^Setting up systemd service\.\.\.$/,/^Systemd services created and started$/p' "$out"
}
# The release that the record names and the one the executable reports.
installed_release() {
  host_exec "$host" sed -n 's/^[0-9a-f]\{64\}  otelcol-contrib_\(.*\)_linux_amd64\.tar\.gz$/\1/p' \
    /opt/otel-collector/otelcol-contrib.sha256
  host_exec "$host" /usr/local/bin/otelcol-contrib --version
}

scenario_host "$host"
scenario_servers "$host" --release versions

# Refused before anything is touched, with the variable's name.
for value in 0.112.0 v0.166.0 0.166; do
  scenario_install "$host" "TALVORN_COLLECTOR_VERSION=$value" --gateway "$GATEWAY" --ou "$ou"
  assert_eq 1 "$INSTALL_STATUS" "status with TALVORN_COLLECTOR_VERSION=$value"
  assert_contains "$(cat "$err")" "[ERROR] Invalid TALVORN_COLLECTOR_VERSION \"$value\": " "error line for $value"
  assert_eq "" "$(cat "$out")" "output with TALVORN_COLLECTOR_VERSION=$value"
done
assert_eq "" "$(host_exec "$host" find /etc/otel-collector /opt/otel-collector /var/lib/tvn-collector-agent \
  /etc/systemd/system -name 'otel*' 2>/dev/null)" "files after the refused values"
assert_eq "" "$(cat "$(scenario_file "$host" mirror.jsonl)" 2>/dev/null)" "requests to the release site"

# The default: as without the variable, an empty value included.
scenario_install "$host" TALVORN_COLLECTOR_VERSION= --gateway "$GATEWAY" --ou "$ou"
assert_eq 0 "$INSTALL_STATUS" "install of the default release"
assert_eq "0.113.0
otelcol-contrib version 0.113.0" "$(installed_release)" "the default release"
assert_eq "$(cat "$TALVORN_SOURCE_DIR/tests/golden/otel-config.yaml")" \
  "$(host_exec "$host" cat /etc/otel-collector/config.yaml)" "the default release's configuration"
id=$(host_exec "$host" cat /var/lib/tvn-collector-agent/entity_id)
scenario_wait_four_kinds "$host" "$ou" "$id"
pids=$(main_pids "$host")

# To the newest: the collector alone restarts, on its configuration.
scenario_install "$host" "TALVORN_COLLECTOR_VERSION=$newest" --gateway "$GATEWAY" --ou "$ou"
assert_eq 0 "$INSTALL_STATUS" "install of $newest"
assert_eq "$SUCCESS_LINE" "$(last_line "$out")" "install of $newest: last line"
assert_contains "$(cat "$out")" $'Downloading OpenTelemetry Collector...\nInstalling binary...\nBinary installed successfully\n' \
  "install of $newest: the download"
assert_eq "Setting up systemd service...
Restarted otel-collector (changed: otelcol-contrib, config.yaml)
Systemd services created and started" "$(units_step)" "install of $newest: units step"
assert_eq "$(echo "$pids" | grep -v '^otel-collector ')" "$(main_pids "$host" | grep -v '^otel-collector ')" \
  "install of $newest: the helpers keep running"
assert_eq "$newest
otelcol-contrib version $newest" "$(installed_release)" "the newest release"
assert_eq "$(cat "$TALVORN_SOURCE_DIR/tests/golden/otel-config-$newest.yaml")" \
  "$(host_exec "$host" cat /etc/otel-collector/config.yaml)" "the newest release's configuration"
assert_contains "$(cat "$(scenario_file "$host" mirror.jsonl)")" \
  "/releases/download/v$newest/otelcol-contrib_${newest}_linux_amd64.tar.gz" "the newest release's archive fetched"
assert_eq "" "$(host_exec "$host" ls /opt/otel-collector/bin | grep -vx otelcol-contrib || true)" \
  "nothing kept beside the executable once the new release runs"
scenario_wait_four_kinds "$host" "$ou" "$id"
# The collector's own counters keep the names of 0.113.0.
metrics=$(host_exec "$host" curl -s http://localhost:8888/metrics)
assert_contains "$metrics" "otelcol_exporter_sent_metric_points{" "the sent-points counter's name"
assert_not_contains "$metrics" "otelcol_exporter_sent_metric_points_total" "a _total suffix"

# The same release again: nothing changes, nothing restarts.
before=$(snapshot "$host")
pids=$(main_pids "$host")
scenario_install "$host" "TALVORN_COLLECTOR_VERSION=$newest" --gateway "$GATEWAY" --ou "$ou"
assert_eq 0 "$INSTALL_STATUS" "rerun of $newest"
assert_contains "$(cat "$out")" "Collector $newest already installed from the archive the checksums file lists (SHA-256 unchanged)" \
  "rerun of $newest: the collector kept"
assert_eq "Setting up systemd service...
Systemd services created and started" "$(units_step)" "rerun of $newest: units step"
assert_eq "$before" "$(snapshot "$host")" "rerun of $newest: the installer's files"
assert_eq "$pids" "$(main_pids "$host")" "rerun of $newest: main processes"

# Back to 0.113.0, the default: the same as the way up.
scenario_install "$host" --gateway "$GATEWAY" --ou "$ou"
assert_eq 0 "$INSTALL_STATUS" "back to 0.113.0"
assert_eq "Setting up systemd service...
Restarted otel-collector (changed: otelcol-contrib, config.yaml)
Systemd services created and started" "$(units_step)" "back to 0.113.0: units step"
assert_eq "0.113.0
otelcol-contrib version 0.113.0" "$(installed_release)" "back to 0.113.0: the release"
assert_eq "$(cat "$TALVORN_SOURCE_DIR/tests/golden/otel-config.yaml")" \
  "$(host_exec "$host" cat /etc/otel-collector/config.yaml)" "back to 0.113.0: the configuration"
scenario_wait_four_kinds "$host" "$ou" "$id"
