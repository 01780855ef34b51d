#!/usr/bin/env bash
# A first install on a fresh host: the success line last, the gateway
# reachable and accepting the one test export (sent without a token), the
# three services active and enabled, every file with its mode and owner, the
# identity metric on port 9999, the process log growing with JSON lines, and
# the gateway receiving the identity metric and process records stamped with
# the host's name, organizational unit and entity identifier.
set -euo pipefail
# shellcheck source=lib/scenario.sh
source "$TALVORN_SOURCE_DIR/tests/e2e/lib/scenario.sh"

ou=3f6c2a8e-5b1d-4c7a-9e2f-8d4b6a1c0e93
host="first-install"
scenario_host "$host"
scenario_servers "$host"
scenario_install "$host" --gateway "$GATEWAY" --ou "$ou"
out=$(scenario_file "$host" install.out)

assert_eq 0 "$INSTALL_STATUS" "installer status"
assert_eq "$SUCCESS_LINE" "$(last_line "$out")" "last line of the output"
id=$(host_exec "$host" cat /var/lib/tvn-collector-agent/entity_id)
[[ $id =~ ^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$ ]] ||
  fail "entity identifier is not a random lowercase UUID: $id"
assert_contains "$(cat "$out")" "✓ New entity ID generated: $id" "identity line"
assert_contains "$(cat "$out")" "  Entity ID: $id" "configuration summary"
assert_contains "$(cat "$out")" "Testing connectivity to gateway collector...
200Gateway OTLP endpoint is reachable at https://$GATEWAY
Gateway accepted a test export from this host
" "gateway check lines"
assert_eq "GET (none) (none) \"\" 200
POST application/json (none) \"{}\" 200" "$(scenario_otlp "$host" checks)" "the probe and the test export"

for unit in otel-collector otel-custom-metrics otel-process-metrics; do
  assert_eq active "$(host_exec "$host" systemctl is-active "$unit")" "$unit active"
  assert_eq enabled "$(host_exec "$host" systemctl is-enabled "$unit")" "$unit enabled"
done

# Type, mode, owner and group of everything the installer leaves.
expected="directory 750 root:root /etc/otel-collector
regular file 640 root:root /etc/otel-collector/otel-collector.env
regular file 644 root:root /etc/otel-collector/config.yaml
regular file 644 root:root /etc/systemd/system/otel-collector.service
regular file 644 root:root /etc/systemd/system/otel-custom-metrics.service
regular file 644 root:root /etc/systemd/system/otel-process-metrics.service
directory 755 root:root /etc/systemd/system/otel-collector.service.d
regular file 644 root:root /etc/systemd/system/otel-collector.service.d/confinement.conf
directory 755 root:root /etc/systemd/system/otel-custom-metrics.service.d
regular file 644 root:root /etc/systemd/system/otel-custom-metrics.service.d/confinement.conf
directory 755 root:root /etc/systemd/system/otel-process-metrics.service.d
regular file 644 root:root /etc/systemd/system/otel-process-metrics.service.d/confinement.conf
directory 755 root:root /opt/otel-collector/bin
regular file 755 root:root /opt/otel-collector/bin/otelcol-contrib
regular file 755 root:root /opt/otel-collector/custom-metrics-server.sh
regular file 755 root:root /opt/otel-collector/process-metrics-logger.sh
directory 755 root:root /opt/otel-collector/libexec
regular file 755 root:root /opt/otel-collector/libexec/journalctl
symbolic link 777 root:root /usr/local/bin/otelcol-contrib
directory 750 otel:otel /var/lib/tvn-collector-agent
regular file 640 root:root /var/lib/tvn-collector-agent/entity_id
directory 700 root:root /var/lib/tvn-collector-agent/storage
directory 755 root:root /var/log/otel-collector"
paths=$(awk '{ print $NF }' <<<"$expected")
# shellcheck disable=SC2086 # one argument per path
assert_eq "$expected" "$(host_exec "$host" stat -c '%F %a %U:%G %n' $paths)" "files, modes and owners"
assert_eq /opt/otel-collector/bin/otelcol-contrib "$(host_exec "$host" readlink /usr/local/bin/otelcol-contrib)" \
  "link target"
assert_eq "$(tar -xzOf "$(scenario_release working)$RELEASE_PATH/otelcol-contrib_0.113.0_linux_amd64.tar.gz" otelcol-contrib | sha256sum)" \
  "$(host_exec "$host" cat /opt/otel-collector/bin/otelcol-contrib | sha256sum)" "installed executable"
assert_eq "$(printf '%s\n' "$id" | sha256sum)" \
  "$(host_exec "$host" cat /var/lib/tvn-collector-agent/entity_id | sha256sum)" \
  "entity file: the identifier and one line feed"
assert_eq 37 "$(host_exec "$host" stat -c %s /var/lib/tvn-collector-agent/entity_id)" "entity file size"
assert_eq "GATEWAY_OTLP_ENDPOINT=https://$GATEWAY
HOSTNAME=$host
K8S_CLUSTER_NAME=default-cluster
OU=$ou
ENTITY_ID=$id" "$(host_exec "$host" cat /etc/otel-collector/otel-collector.env)" "environment file"
assert_eq "otel:/bin/false" "$(host_exec "$host" getent passwd otel | cut -d: -f1,7)" "service account"
home=$(host_exec "$host" getent passwd otel | cut -d: -f6)
host_exec "$host" test ! -e "$home" || fail "a home folder $home was created for otel"
assert_contains " $(host_exec "$host" id -nG otel) " " systemd-journal " "otel's journal group"

# The identity responder serves one connection at a time, and the collector
# scrapes it too: retry a refused connection.
host_wait "$host" 20 "curl -s http://localhost:9999/metrics | grep -qxF 'hostname{ou=\"$ou\",name=\"$host\",entity_id=\"$id\",agent_type=\"systemd\"} 1'"

# The process log grows pass after pass (every 30 s), one JSON object a line.
log=/var/log/otel-collector/process-metrics.log
host_wait "$host" 20 "test -s $log"
first=$(host_sh "$host" "wc -l <$log")
host_wait "$host" 60 "[ \$(wc -l <$log) -gt $first ]"
host_exec "$host" python3 -c '
import json, sys
keys = ["timestamp", "pid", "ppid", "user", "cpu_percent", "memory_percent", "vsz_kb", "rss_kb",
        "tty", "state", "start_time", "cpu_time", "process_name", "container", "threads"]
lines = open(sys.argv[1]).read().splitlines()
for number, line in enumerate(lines, 1):
    record = json.loads(line)
    if list(record) != keys:
        sys.exit(f"line {number}: members {list(record)}")
print(len(lines), "records")' "$log" || fail "the process log holds a line that is not a valid record"

# The gateway: the identity metric and process records, all stamped.
scenario_wait_otlp "$host" 150 metric hostname \
  --point "ou=$ou" --point "name=$host" --point "entity_id=$id" --point agent_type=systemd \
  --resource "hostname=$host" --resource "ou=$ou" --resource "entity_id=$id" --resource agent_type=systemd
stamped=(--resource "hostname=$host" --resource "ou=$ou" --resource "entity_id=$id"
         --resource job=otel-process-metrics --resource log_type=process_metrics --resource agent_type=systemd)
scenario_wait_otlp "$host" 150 logs "${stamped[@]}" --attribute pid=1 --attribute process_name=systemd
scenario_otlp "$host" logs "${stamped[@]}" --min 5 >/dev/null ||
  fail "fewer than 5 stamped process records reached the gateway"
assert_eq "(none)" "$(scenario_otlp "$host" auth)" "exports without a token carry no Authorization"
