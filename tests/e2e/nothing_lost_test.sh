#!/usr/bin/env bash
# Nothing lost when the collector stops: numbered journal lines (written
# with logger, from one sequence) and the process logger's records, counted
# at the gateway, every one arrives, across
#   - a rerun with another organizational unit, which restarts the
#     collector while 400 lines are written over about 20 s;
#   - the collector stopped by hand while lines and a pass of process
#     records are written, and started again;
#   - the gateway away while the collector restarts, and back after;
#   - a reboot with the gateway away: the lines queued before it, those
#     written as the host goes down (once the collector has stopped) and
#     as it comes up (before the collector starts);
# and the first start still begins at the end of the journal and of the
# process log: a line and a record written before the install never
# arrive. The storage folder is root's alone and a rerun keeps what is in
# it; a host that an installer without it set up takes it on with a rerun. A line or record that arrives
# twice is shown, with whether it is the same record (its journal cursor)
# again.
set -euo pipefail
# shellcheck source=lib/scenario.sh
source "$TALVORN_SOURCE_DIR/tests/e2e/lib/scenario.sh"

host=kept
ou_1=3a5c7e9b-1d2f-4a6b-8c0d-2e4f6a8b0c1d
ou_2=9e7c5a3b-1f2d-4b6a-8e0c-4d2f6b8a0e1c
storage=/var/lib/tvn-collector-agent/storage
dir=$SCENARIO_WORK/$host
# What the gateway collector accepted before the reboot (it starts its file
# anew when it starts again in the host's new network).
earlier=$dir/received-earlier.jsonl

# counted QUERY...: otlp_records.py on all the gateway received.
counted() {
  cat "$earlier" "$dir/received.jsonl" >"$dir/received-all.jsonl" 2>/dev/null || true
  "$SERVER_PYTHON" "$TALVORN_SOURCE_DIR/tests/e2e/lib/otlp_records.py" "$dir/gateway.jsonl" \
    "$dir/received-all.jsonl" "$@"
}
# wait_counted SECONDS QUERY...: waits until the query succeeds; prints its
# answer either way, and fails the test if it never does.
wait_counted() {
  local deadline=$((SECONDS + $1))
  shift
  until counted "$@" >/dev/null 2>&1; do
    [ "$SECONDS" -lt "$deadline" ] || { counted "$@" || true; fail "the gateway never received all of: $*"; }
    sleep 2
  done
  counted "$@"
}
collector_pid() {
  host_exec "$host" systemctl show -p MainPID --value otel-collector
}

scenario_host "$host"
scenario_servers "$host"
host_copy_in "$host" "$TALVORN_SOURCE_DIR/tests/e2e/fixtures/numbered-lines.sh" /usr/local/bin/numbered-lines 0755
: >"$earlier"

# Before the install, a line and a process record the first start must
# leave behind: it begins at the end (journalctl's last ten lines aside:
# the install writes many more after the line).
before=talvorn-before-install-$RANDOM$RANDOM
host_exec "$host" logger -p user.info -t talvorn-e2e "$before"
host_sh "$host" "mkdir -p /var/log/otel-collector && echo '{\"timestamp\":\"2026-01-01T00:00:00Z\",\"pid\":4000001,\"process_name\":\"$before\"}' >/var/log/otel-collector/process-metrics.log"
scenario_install "$host" --gateway "$GATEWAY" --ou "$ou_1"
assert_eq 0 "$INSTALL_STATUS" "installer status"
assert_eq "700 root:root" "$(host_exec "$host" stat -c '%a %U:%G' "$storage")" "the storage folder"

# The host as an installer without the storage folder left it: no folder,
# no journalctl of the collector's own, the configuration, the unit and
# the drop-in without them. A rerun gives it all, and restarts the
# collector on it.
host_exec "$host" systemctl stop otel-collector
host_exec "$host" rm -rf "$storage" /opt/otel-collector/libexec
host_exec "$host" sed -i -e '/^  # The place kept/,/^      on_rebound: true$/d' -e '/storage: file_storage$/d' \
  -e 's/, file_storage//' /etc/otel-collector/config.yaml
host_exec "$host" sed -i '/^ReadWritePaths=/d' /etc/systemd/system/otel-collector.service.d/confinement.conf
host_exec "$host" sed -i '/^Environment=PATH=/d' /etc/systemd/system/otel-collector.service
assert_eq "" "$(host_exec "$host" grep -l storage /etc/otel-collector/config.yaml || true)" \
  "the configuration without the storage"
host_exec "$host" systemctl daemon-reload
host_exec "$host" systemctl start otel-collector
scenario_install "$host" --gateway "$GATEWAY" --ou "$ou_1"
assert_eq 0 "$INSTALL_STATUS" "the upgrade's status"
assert_contains "$(cat "$(scenario_file "$host" install.out)")" \
  "Restarted otel-collector (changed: config.yaml, journalctl, otel-collector.service, confinement.conf)" \
  "the upgrade's restart"
assert_eq "700 root:root" "$(host_exec "$host" stat -c '%a %U:%G' "$storage")" "the storage folder after the upgrade"
assert_host_reads "$host"
# The process records from the logger's next pass on must all arrive.
since=$(host_exec "$host" date -u +%Y-%m-%dT%H:%M:%SZ)
assert_contains "$(host_exec "$host" ls "$storage")" "receiver_journald_" "the journal's cursor kept"

# A rerun that restarts the collector while lines are written.
pid=$(collector_pid)
host_exec "$host" numbered-lines 400 0.05 &
writer=$!
sleep 5
scenario_install "$host" --gateway "$GATEWAY" --ou "$ou_2"
assert_eq 0 "$INSTALL_STATUS" "the rerun's status"
wait "$writer"
[ "$(collector_pid)" != "$pid" ] || fail "the rerun did not restart the collector"
assert_eq "700 root:root" "$(host_exec "$host" stat -c '%a %U:%G' "$storage")" "the storage folder after the rerun"
wait_counted 150 numbered numbered-line --upto 400

# Stopped by hand: lines and a pass of process records while it is away.
host_exec "$host" systemctl stop otel-collector
host_exec "$host" numbered-lines 50
sleep 31
started=$(host_exec "$host" date +%s)
host_exec "$host" systemctl start otel-collector
host_wait "$host" 30 "journalctl -o cat -u otel-collector --since @$started |
  grep -qF \"Resuming from previously known offset(s)\"" || fail "the process log did not resume at its offset"
wait_counted 150 numbered numbered-line --upto 450

# The gateway away while the collector restarts: what it held and what
# came after wait on disk.
scenario_gateway_away "$host"
host_exec "$host" numbered-lines 30 0.1
sleep 35
host_exec "$host" systemctl restart otel-collector
host_exec "$host" numbered-lines 30 0.1
sleep 20
scenario_gateway_back "$host"
wait_counted 150 numbered numbered-line --upto 510

# A reboot with the gateway away: the lines queued before it, those of a
# service that writes them as the host goes down after the collector has
# stopped (it stops after the collector, as it starts before it) and as
# the host comes up before the collector starts.
cat >"$dir/lines-around.service" <<'UNIT'
[Unit]
Description=Numbered lines as the host goes down and comes up
Before=otel-collector.service

[Service]
Type=oneshot
RemainAfterExit=yes
ExecStart=/usr/local/bin/numbered-lines 10
ExecStop=/usr/local/bin/numbered-lines 10

[Install]
WantedBy=multi-user.target
UNIT
host_copy_in "$host" "$dir/lines-around.service" /etc/systemd/system/lines-around.service 0644
host_exec "$host" systemctl daemon-reload
host_exec "$host" systemctl enable --quiet --now lines-around.service
scenario_gateway_away "$host"
host_exec "$host" numbered-lines 20 0.1
sleep 35
boot_before=$(host_exec "$host" cat /proc/sys/kernel/random/boot_id)
host_reboot "$host"
[ "$boot_before" != "$(host_exec "$host" cat /proc/sys/kernel/random/boot_id)" ] || fail "the host did not reboot"
cat "$dir/received.jsonl" >>"$earlier"
host_wait "$host" 30 "systemctl is-active --quiet otel-collector" || fail "the collector did not come back"
# It comes up with no gateway (the host's new network has none yet).
sleep 20
scenario_servers "$host"
total=$(host_exec "$host" cat /var/lib/numbered-lines/last)
assert_eq 560 "$total" "numbered lines written (the service's on its start, stop and start among them)"
wait_counted 150 numbered numbered-line --upto "$total"
# The identity metric and the host metrics come with their next scrape.
scenario_wait_otlp "$host" 150 metric hostname --resource "hostname=$host" --point "ou=$ou_2"
scenario_wait_otlp "$host" 150 metric system.cpu.utilization

# The process records: every one the logger wrote from the first check on.
host_exec "$host" systemctl stop otel-process-metrics
host_read "$host" /var/log/otel-collector/process-metrics.log |
  awk -v since="\"timestamp\":\"$since\"" '$0 > "{" since' >"$dir/process-records.jsonl"
[ -s "$dir/process-records.jsonl" ] || fail "no process records written since $since"
wait_counted 150 process-records "$dir/process-records.jsonl"

assert_eq 0 "$(counted logs --body "$before" --min 0)" "the line written before the install"
assert_eq 0 "$(counted logs --attribute "process_name=$before" --min 0)" "the record written before the install"
echo "storage folder: $(host_exec "$host" du -sb "$storage" | cut -f1) bytes"
