#!/usr/bin/env bash
# A host gone dark: its collector runs, but its gateway refuses what it
# sends, or is away. Four sandbox hosts, each with a gateway (a real
# collector) that takes only that host's token, rolled out with the role.
#   1. first rollout, then a converged play: every host in place, the
#      play's report counts no host with exports failing;
#   2. web3 keeps exporting for a while, then its gateway is started again
#      wanting another token: once the collector's own counters (port 8888)
#      count refused exports of metrics and logs, its local fact says both
#      are failing, since the gateway's change at the earliest (the first
#      refused export in the collector's journal), read at once, with no
#      wait for the next export; a check-mode play names "exports failing:
#      metrics, logs" for web3 alone, the report lists it with the failing
#      signals and since when; the same check-mode play again at once says
#      the same, since the same times; web1 and web2 stay in place;
#      meanwhile web4's gateway goes away (nothing listens): its collector
#      counts no failed export but queues its batches and tries them again,
#      and its fact, the check-mode play and the report name it failing
#      too, since the gateway went away at the earliest (the first retry in
#      its journal);
#   3. web4's gateway back and its queue drained; a play with web3's token
#      set to the gateway's new one (and web1's OU changed): web4 is in
#      place, web3's installer runs for both reasons and the report lists
#      web3 first, ahead of web1, with its failing exports; once web3's
#      collector exports again, the next play finds every host in place,
#      and web3's fact shows no failing export.
# No token appears in Ansible's output or log.
set -euo pipefail
# shellcheck source=lib/rollout.sh
source "$TALVORN_SOURCE_DIR/tests/e2e/lib/rollout.sh"
hosts=(web1 web2 web3 web4)
declare -A token=([web1]=tok-dark1-5Vx8 [web2]=tok-dark2-2Lq6 [web3]=tok-dark3-9Hs4 [web4]=tok-dark4-3Wm5)
renewed_web3=tok-dark3-renewed-7Rk3
ou=4b9e2d71-0c3a-4f58-a6d2-8e1f7c5b3a90
ou_web1=9a3f6c2e-71d4-4b08-bc5e-2d8f0e6a4c17

rollout_package
started=$SECONDS
for host in "${hosts[@]}"; do rollout_host "$host"; done
for host in "${hosts[@]}"; do scenario_servers "$host" --require-auth --token "${token[$host]}"; done
echo "four hosts booted and serving in $((SECONDS - started)) s"

rollout_inventory "${hosts[@]}" <<EOV
        talvorn_agent_deb: $ROLLOUT_DEB
        talvorn_agent_gateway: $GATEWAY
        talvorn_agent_ou: $ou
EOV
# host_vars HOST TOKEN [OU]
host_vars() {
  rollout_host_vars "$1" "$2" <<EOV
talvorn_agent_token: "{{ vault_secret }}"
talvorn_agent_ou: ${3:-$ou}
EOV
}
for host in "${hosts[@]}"; do host_vars "$host" "${token[$host]}"; done

# counter HOST NAME: the collector's own counter NAME on port 8888, summed
# over its exporters.
counter() {
  host_exec "$1" curl -fsS http://localhost:8888/metrics |
    awk -v name="$2" '$1 == name || index($1, name "{") == 1 { n += $NF } END { printf "%d\n", n }'
}

# queued HOST SIGNAL: the batches of SIGNAL (metrics, logs) in the
# exporter's sending queue on the host now.
queued() {
  host_exec "$1" curl -fsS http://localhost:8888/metrics |
    awk -v start="otelcol_exporter_queue_size{data_type=\"$2\"" 'index($1, start) == 1 { n += $NF } END { printf "%d\n", n }'
}

# wait_counter HOST NAME ABOVE SECONDS: waits until the counter exceeds ABOVE.
wait_counter() {
  local deadline=$((SECONDS + $4))
  until [ "$(counter "$1" "$2")" -gt "$3" ]; do
    [ "$SECONDS" -lt "$deadline" ] || fail "$1: $2 still $(counter "$1" "$2") after $4 s"
    sleep 1
  done
}

# gather LABEL: every host's local fact, gathered once, in $ROLLOUT/LABEL.facts.
gather() {
  ansible monitored -i "$ROLLOUT/inventory/hosts.yml" --vault-password-file "$ROLLOUT/vault-pass" \
    -m setup -a filter=ansible_local >"$ROLLOUT/$1.facts" 2>&1
}

# gathered LABEL STATUS: fails the test unless gather LABEL succeeded.
gathered() {
  [ "$2" -eq 0 ] || { cat "$ROLLOUT/$1.facts" >&2; fail "$1: fact gathering status $2"; }
}

# fact LABEL HOST KEY: one item of the host's local fact as LABEL gathered it.
fact() {
  "$SERVER_PYTHON" - "$ROLLOUT/$1.facts" "$2" "$3" <<'PY'
import json, re, sys
text = open(sys.argv[1], encoding="utf-8").read()
found = re.search(r"^%s \| SUCCESS => " % re.escape(sys.argv[2]), text, re.M)
value = json.JSONDecoder().raw_decode(text, found.end())[0]["ansible_facts"]["ansible_local"]["talvorn_agent"]
for key in sys.argv[3].split("."):
    value = value[key]
print(value if isinstance(value, str) else json.dumps(value, sort_keys=True))
PY
}

utc_now() {
  date -u +%Y-%m-%dT%H:%M:%SZ
}

# --- 1. rollout, then a converged play
run_playbook first
playbook_ok first
declare -A entity
for host in "${hosts[@]}"; do
  assert_recap "$host" first changed
  entity[$host]=$(host_read "$host" /var/lib/tvn-collector-agent/entity_id)
done
# The collectors' exports accepted by their gateways before the next look.
for host in "${hosts[@]}"; do
  scenario_wait_otlp "$host" 90 metric system.memory.utilization
  scenario_wait_otlp "$host" 90 logs --resource job=otel-journalctl-logs
done
run_playbook converged
playbook_ok converged
for host in "${hosts[@]}"; do
  assert_recap "$host" converged ok
  assert_contains "$(cat "$ROLLOUT/converged.out")" \
    "talvorn-linux-agent in place on $host: entity ID ${entity[$host]}, installer not run" "converged: $host"
done
assert_eq "4 hosts: 4 in place, 0 changed, 0 with exports failing, 0 failed, 0 unreachable, 0 with a token expiring within 7d; collector 0.113.0: 4" \
  "$(report converged)" "converged: the play's report"

# --- 2. web3's gateway stops taking its token
# Exports accepted after the converged play's look, as on a host that went
# dark some time after the last play: the counters grew both ways since.
sent_metrics=$(counter web3 otelcol_exporter_sent_metric_points)
sent_logs=$(counter web3 otelcol_exporter_sent_log_records)
wait_counter web3 otelcol_exporter_sent_metric_points "$sent_metrics" 60
wait_counter web3 otelcol_exporter_sent_log_records "$sent_logs" 60
dark_since=$(utc_now)
scenario_gateway_token web3 "$renewed_web3"
started=$SECONDS
wait_counter web3 otelcol_exporter_send_failed_metric_points 0 90
wait_counter web3 otelcol_exporter_send_failed_log_records 0 90
echo "web3's exports of metrics and logs refused $((SECONDS - started)) s after its gateway's change"
host_exec web3 journalctl -u otel-collector -o cat | grep -q 'Exporting failed. Dropping data.*HTTP Status Code 401' ||
  fail "web3's collector logged no refused export"
# web4's gateway away: its collector keeps what it exports in its queue
# and tries it again, and counts none failed (nor sent).
away_since=$(utc_now)
scenario_gateway_away web4
started=$SECONDS
until [ "$(queued web4 metrics)" -gt 0 ] && [ "$(queued web4 logs)" -gt 0 ]; do
  [ $((SECONDS - started)) -lt 300 ] ||
    fail "web4: $(queued web4 metrics) batches of metrics and $(queued web4 logs) of logs queued after 300 s"
  sleep 2
done
echo "web4's metrics and logs queued $((SECONDS - started)) s after its gateway went away"
host_exec web4 journalctl -u otel-collector -o cat | grep -q 'Exporting failed. Will retry the request after interval' ||
  fail "web4's collector logged no retried export"
for host in web1 web2 web4; do
  assert_eq "0 0" "$(counter "$host" otelcol_exporter_send_failed_metric_points) $(counter "$host" otelcol_exporter_send_failed_log_records)" \
    "dark: $host's failed exports"
done

# The facts and a check-mode play at once: each reads web3's counters, and
# its collector's journal where they grew both ways, and waits for no
# export; neither writes anything.
started=$SECONDS
gather dark &
gathering=$!
run_playbook dark-check --check
status=0
wait "$gathering" || status=$?
gathered dark "$status"
echo "dark: the facts and the check-mode play took $((SECONDS - started)) s"
assert_eq '["metrics", "logs"]' "$(fact dark web3 exports.failing)" "dark: web3's failing exports as facts"
assert_eq '["metrics", "logs"]' "$(fact dark web4 exports.failing)" "dark: web4's failing exports as facts"
for signal in metrics logs; do
  since=$(fact dark web3 "exports.since.$signal")
  [[ ! $since < $dark_since && ! $since > $(utc_now) ]] ||
    fail "dark: web3's $signal failing since $since, its gateway changed at $dark_since"
  since=$(fact dark web4 "exports.since.$signal")
  [[ ! $since < $away_since && ! $since > $(utc_now) ]] ||
    fail "dark: web4's $signal failing since $since, its gateway went away at $away_since"
done
for host in web1 web2; do
  assert_eq "[] {}" "$(fact dark "$host" exports.failing) $(fact dark "$host" exports.since)" "dark: $host's exports as facts"
done

playbook_ok dark-check
assert_recap web1 dark-check ok
assert_recap web2 dark-check ok
assert_recap web3 dark-check changed
assert_recap web4 dark-check changed
assert_eq "talvorn-linux-agent would run the installer on web3 (amd64): exports failing: metrics, logs
talvorn-linux-agent would run the installer on web4 (amd64): exports failing: metrics, logs" \
  "$(grep -o 'talvorn-linux-agent would run the installer on [^"]*' "$ROLLOUT/dark-check.out" | sort -u)" \
  "dark-check: the hosts check mode would run the installer on"
dark_report=$(report dark-check)
echo "dark-check: the play's report:"
echo "$dark_report"
assert_eq "4 hosts: 2 in place, 2 changed (exports failing: metrics, logs: 2), 2 with exports failing, 0 failed, 0 unreachable, 0 with a token expiring within 7d; collector 0.113.0: 4" \
  "$(head -n 1 <<<"$dark_report")" "dark-check: the report's totals"
assert_eq "HOST  COLLECTOR  TOKEN EXPIRES  WHAT HAPPENED" "$(sed -n 2p <<<"$dark_report")" "dark-check: the report's header"
stamp='[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}Z'
row="0\.113\.0    -              exports failing: metrics since $stamp, logs since $stamp; would run: exports failing: metrics, logs$"
if [ "$(grep -c . <<<"$dark_report")" -ne 4 ] || ! grep -qE "^web3  $row" <<<"$dark_report" ||
  ! grep -qE "^web4  $row" <<<"$dark_report"; then
  echo "$dark_report" >&2
  fail "dark-check: the report's lines for web3 and web4 alone"
fi
# The same play again at once: no export came between, web3 still fails,
# since the same times.
run_playbook dark-replay --check
playbook_ok dark-replay
assert_eq "$dark_report" "$(report dark-replay)" "dark-replay: the same report"

# --- 3. web4's gateway back; web3's token renewed (and web1's OU changed)
# web4's queue drained: it sent again since the converged play's look, and
# nothing waits.
sent_metrics=$(counter web4 otelcol_exporter_sent_metric_points)
sent_logs=$(counter web4 otelcol_exporter_sent_log_records)
scenario_gateway_back web4
started=$SECONDS
wait_counter web4 otelcol_exporter_sent_metric_points "$sent_metrics" 120
wait_counter web4 otelcol_exporter_sent_log_records "$sent_logs" 120
until [ "$(queued web4 metrics) $(queued web4 logs)" = "0 0" ]; do
  [ $((SECONDS - started)) -lt 180 ] || fail "web4: its queue not drained 180 s after its gateway came back"
  sleep 2
done
echo "web4's queue drained $((SECONDS - started)) s after its gateway came back"
host_vars web3 "$renewed_web3"
host_vars web1 "${token[web1]}" "$ou_web1"
OTLP_RECEIVED_FROM=$(wc -l <"$(scenario_file web3 received.jsonl)")
export OTLP_RECEIVED_FROM
run_playbook renewed
playbook_ok renewed
assert_recap web1 renewed changed
assert_recap web2 renewed ok
assert_recap web3 renewed changed
assert_recap web4 renewed ok
assert_contains "$(cat "$ROLLOUT/renewed.out")" \
  "talvorn-linux-agent deployed on web3 (settings or installer changed): existing entity ID ${entity[web3]} (reinstallation)" \
  "renewed: web3"
renewed_report=$(report renewed)
assert_eq "4 hosts: 2 in place, 2 changed (OU changed: 1, exports failing: metrics, logs: 1, token changed: 1), 1 with exports failing, 0 failed, 0 unreachable, 0 with a token expiring within 7d; collector 0.113.0: 4" \
  "$(head -n 1 <<<"$renewed_report")" "renewed: the report's totals"
grep -qE "^web3  0\.113\.0    -              exports failing: metrics since $stamp, logs since $stamp; settings applied \(token changed, exports failing: metrics, logs\)$" \
  <<<"$(sed -n 3p <<<"$renewed_report")" || { echo "$renewed_report" >&2; fail "renewed: web3 first in the report"; }
assert_eq "web1  0.113.0    -              settings applied (OU changed)" "$(sed -n 4p <<<"$renewed_report")" \
  "renewed: web1 after web3 in the report"
assert_eq 4 "$(grep -c . <<<"$renewed_report")" "renewed: the report's lines"

# web3's collector, started again by the installer, exports with the new token.
started=$SECONDS
scenario_wait_otlp web3 90 metric system.memory.utilization
scenario_wait_otlp web3 90 logs --resource job=otel-journalctl-logs
wait_counter web3 otelcol_exporter_sent_metric_points 0 30
wait_counter web3 otelcol_exporter_sent_log_records 0 30
echo "web3 exported again $((SECONDS - started)) s after the play"
unset OTLP_RECEIVED_FROM

run_playbook back
playbook_ok back
for host in "${hosts[@]}"; do assert_recap "$host" back ok; done
assert_eq "4 hosts: 4 in place, 0 changed, 0 with exports failing, 0 failed, 0 unreachable, 0 with a token expiring within 7d; collector 0.113.0: 4" \
  "$(report back)" "back: the play's report"
status=0
gather back || status=$?
gathered back "$status"
assert_eq "[] {} in place" \
  "$(fact back web3 exports.failing) $(fact back web3 exports.since) $(fact back web3 last_seen.result)" \
  "back: web3's exports as facts"

for secret in "${token[@]}" "$renewed_web3"; do
  if grep -l -F -- "$secret" "$ROLLOUT"/*.out "$ROLLOUT"/*.facts "$ANSIBLE_LOG_PATH"; then
    fail "token $secret appears in Ansible's output or log"
  fi
done
echo "ansible dark hosts: the host whose gateway refused its token and the one whose gateway went away" \
  "seen failing by their facts, check mode and the report, then back in place"
