#!/usr/bin/env bash
# The gateway away for longer than a batch was once retried (6.5 min, over
# the old 5-minute limit): every numbered journal line and process record
# written meanwhile arrives once it is back, and the exporter counts no
# failure; what the host's telemetry weighs, sent and queued, is printed
# (docs/persistence.md gives the figures). Then a full storage folder: the
# collector keeps running, its journal says why, and once the gateway is
# back and the queue has drained, what is written arrives again.
set -euo pipefail
# shellcheck source=lib/scenario.sh
source "$TALVORN_SOURCE_DIR/tests/e2e/lib/scenario.sh"

host=outage
ou=5b7d9f1a-3c5e-4a7b-9d1f-3a5c7e9b1d2f
storage=/var/lib/tvn-collector-agent/storage
dir=$SCENARIO_WORK/$host

# wait_otlp_answer SECONDS QUERY...: scenario_wait_otlp, printing the
# query's answer once it succeeds.
wait_otlp_answer() {
  local limit=$1
  shift
  scenario_wait_otlp "$host" "$limit" "$@"
  scenario_otlp "$host" "$@"
}
# exporter_counters: the exporter's own counters of failures and its
# queues, as the collector serves them.
exporter_counters() {
  host_exec "$host" curl -fsS http://localhost:8888/metrics |
    grep -E '^otelcol_exporter_(send_failed|enqueue_failed|queue_size|queue_capacity)' || true
}
collector_pid() {
  host_exec "$host" systemctl show -p MainPID --value otel-collector
}

scenario_host "$host"
scenario_servers "$host"
host_copy_in "$host" "$TALVORN_SOURCE_DIR/tests/e2e/fixtures/numbered-lines.sh" /usr/local/bin/numbered-lines 0755
scenario_install "$host" --gateway "$GATEWAY" --ou "$ou"
assert_eq 0 "$INSTALL_STATUS" "installer status"
installed=$(date +%s)
assert_host_reads "$host"
since=$(host_exec "$host" date -u +%Y-%m-%dT%H:%M:%SZ)

# What the host sends with the gateway there, from the install on.
away=$(date +%s)
scenario_otlp "$host" volume --from "$installed" --to "$away" | sed 's/^/sent with the gateway there: /'
scenario_gateway_away "$host"
used_before=$(host_exec "$host" du -sb "$storage" | cut -f1)
host_exec "$host" numbered-lines 78 5
echo "storage folder after $(($(date +%s) - away)) s without the gateway: $(host_exec "$host" du -sb "$storage" |
  cut -f1) bytes (before: $used_before)"
exporter_counters | sed 's/^/without the gateway: /'
back=$(date +%s)
scenario_gateway_back "$host"
wait_otlp_answer 300 numbered numbered-line --upto 78
drained=$(date +%s)
scenario_otlp "$host" volume --from "$back" --to "$drained" | sed 's/^/the queue once the gateway was back: /'

# The process records: every one the logger wrote from the first check on.
records=$dir/process-records.jsonl
host_read "$host" /var/log/otel-collector/process-metrics.log |
  awk -v since="\"timestamp\":\"$since\"" '$0 > "{" since' >"$records"
wait_otlp_answer 150 process-records "$records"
counters=$(exporter_counters)
assert_eq "" "$(echo "$counters" | grep -E '^otelcol_exporter_(send|enqueue)_failed' | grep -v ' 0$' || true)" \
  "the exporter's failure counters after the outage"

# A full storage folder: a small file system of its own on it, the
# gateway away, and lines written until the queue can take no more.
pid=$(collector_pid)
host_exec "$host" systemctl stop otel-collector
host_exec "$host" mount -t tmpfs -o size=256k,mode=0700 tmpfs "$storage"
host_exec "$host" systemctl start otel-collector
pid=$(collector_pid)
scenario_gateway_away "$host"
host_exec "$host" numbered-lines 400 0.2
host_wait "$host" 120 "journalctl -o cat -u otel-collector | grep -q 'no space left on device'" ||
  fail "the collector's journal never said the storage folder is full"
assert_eq "$pid active" "$(collector_pid) $(host_exec "$host" systemctl is-active otel-collector)" \
  "the collector with its storage folder full"
host_exec "$host" journalctl --no-pager -o cat -u otel-collector | grep 'no space left on device' | head -n 3 |
  sed 's/^/the journal with the storage folder full: /'
scenario_gateway_back "$host"
# Once the queue has drained, there is room again: lines written now arrive.
sleep 60
line=talvorn-after-full-$RANDOM$RANDOM
host_exec "$host" logger -p user.info -t talvorn-e2e "$line"
scenario_wait_otlp "$host" 150 logs --body "$line"
assert_eq "$pid" "$(collector_pid)" "the collector ran on throughout"
