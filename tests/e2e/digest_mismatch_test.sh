#!/usr/bin/env bash
# A release whose archive does not match the digest the release publishes:
# status 1 before anything is extracted; no executable, no link, no units,
# no services, no download folder left.
set -euo pipefail
# shellcheck source=lib/scenario.sh
source "$TALVORN_SOURCE_DIR/tests/e2e/lib/scenario.sh"

host="digest-mismatch"
scenario_host "$host"
scenario_servers "$host" --release mismatch
scenario_install "$host" --gateway "$GATEWAY" --ou 1a2b3c4d-5e6f-4a7b-8c9d-0e1f2a3b4c5d
out=$(scenario_file "$host" install.out)

assert_eq 1 "$INSTALL_STATUS" "installer status"
error=$(last_line "$(scenario_file "$host" install.err)")
assert_contains "$error" "[ERROR] Deployment failed: failed to download binary: " "error line"
assert_eq "Downloading OpenTelemetry Collector..." "$(last_line "$out")" "last line of the output"
assert_not_contains "$(cat "$out")" "Installing binary..." "extraction started"
mirror=$(scenario_file "$host" mirror.jsonl)
assert_contains "$(cat "$mirror")" "$RELEASE_PATH/otelcol-contrib_0.113.0_linux_amd64.tar.gz" "archive fetched"
assert_eq "" "$(host_exec "$host" find /opt /usr/local/bin /etc/systemd/system /tmp -name 'otel*')" \
  "executable, link, units or download folder"
assert_eq "" "$(host_exec "$host" systemctl list-units --all --no-legend 'otel-*')" "services"
