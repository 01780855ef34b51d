#!/usr/bin/env bash
# A rolling collector upgrade with the role: two sandbox hosts on collector
# 0.113.0 moved to 0.166.0 with talvorn_agent_collector_version, one host a
# batch (talvorn_agent_batch_size=1, talvorn_agent_max_fail_percentage=0).
#   - check mode first says "collector 0.113.0 -> 0.166.0" for each host;
#   - the play moves u1 in the first batch and u2 in the second; each then
#     runs 0.166.0 (its record and its executable say so) and keeps
#     exporting with its identity; the report counts "collector 0.166.0: 2";
#   - the same play again changes nothing;
#   - a release that refuses validate (0.150.0) fails u1 in the first
#     batch, which keeps its collector running on 0.166.0, and the play
#     stops there: u2 is not touched.
set -euo pipefail
# shellcheck source=lib/rollout.sh
source "$TALVORN_SOURCE_DIR/tests/e2e/lib/rollout.sh"
hosts=(u1 u2)
ou=3e7a1c5d-8b2f-4d6e-9a0c-5f1b2d3e4a6c
newest=0.166.0
batches=(-e talvorn_agent_batch_size=1 -e talvorn_agent_max_fail_percentage=0)

# installed_release HOST: the release the record names and the one the
# executable reports.
installed_release() {
  host_exec "$1" sed -n 's/^[0-9a-f]\{64\}  otelcol-contrib_\(.*\)_linux_amd64\.tar\.gz$/\1/p' \
    /opt/otel-collector/otelcol-contrib.sha256
  host_exec "$1" /opt/otel-collector/bin/otelcol-contrib --version
}
# batch_of LABEL: "BATCH HOST" for each host the run changed or failed,
# the batch counted by the play's headers (one per batch).
batch_of() {
  awk '/^PLAY \[/ { batch++ } /^(changed|fatal): \[/ { sub(/\].*/, ""); sub(/.*\[/, ""); print batch, $0 }' \
    "$ROLLOUT/$1.out"
}

rollout_package
for host in "${hosts[@]}"; do
  rollout_host "$host"
  scenario_servers "$host" --release versions
done
rollout_inventory "${hosts[@]}" <<EOV
        talvorn_agent_deb: $ROLLOUT_DEB
        talvorn_agent_gateway: $GATEWAY
        talvorn_agent_ou: $ou
        talvorn_agent_token: tok-fleet-given
EOV

run_playbook first
playbook_ok first
declare -A id
for host in "${hosts[@]}"; do
  assert_eq "0.113.0
otelcol-contrib version 0.113.0" "$(installed_release "$host")" "first: the release on $host"
  id[$host]=$(host_exec "$host" cat /var/lib/tvn-collector-agent/entity_id)
done

run_playbook check --check -e "talvorn_agent_collector_version=$newest" "${batches[@]}"
playbook_ok check
for host in "${hosts[@]}"; do
  assert_contains "$(cat "$ROLLOUT/check.out")" \
    "\"msg\": \"talvorn-linux-agent would run the installer on $host (amd64): collector 0.113.0 -> $newest\"" \
    "check: $host's move"
  assert_eq "0.113.0
otelcol-contrib version 0.113.0" "$(installed_release "$host")" "check: the release on $host"
done

run_playbook upgrade -e "talvorn_agent_collector_version=$newest" "${batches[@]}"
playbook_ok upgrade
assert_eq $'1 u1\n2 u2' "$(batch_of upgrade)" "upgrade: one host a batch, u1 first"
for host in "${hosts[@]}"; do
  assert_recap "$host" upgrade changed
  assert_eq "$newest
otelcol-contrib version $newest" "$(installed_release "$host")" "upgrade: the release on $host"
  assert_eq $'active\nactive\nactive' "$(agent_services "$host")" "upgrade: services on $host"
  assert_contains "$(cat "$(scenario_file "$host" mirror.jsonl)")" \
    "/releases/download/v$newest/otelcol-contrib_${newest}_linux_amd64.tar.gz" "upgrade: $host fetched $newest"
done
assert_contains "$(report upgrade | head -1)" "; collector $newest: 2" "upgrade: the report's totals"
# exporting HOST: the four kinds arrive from now on; a journal line of
# its own, as the host's journal may be quiet since the play.
exporting() {
  host_exec "$1" logger -t rollout-check "exports of $1 after the play"
  scenario_wait_four_kinds "$1" "$ou" "${id[$1]}"
}
for host in "${hosts[@]}"; do
  exporting "$host"
done

run_playbook replay -e "talvorn_agent_collector_version=$newest" "${batches[@]}"
playbook_ok replay
for host in "${hosts[@]}"; do
  assert_recap "$host" replay ok
done

requests_u2=$(mirror_requests u2)
run_playbook refused -e talvorn_agent_collector_version=0.150.0 "${batches[@]}"
[ "$PLAYBOOK_STATUS" -ne 0 ] || { cat "$ROLLOUT/refused.out" >&2; fail "refused: ansible-playbook succeeded"; }
assert_eq "1 u1" "$(batch_of refused)" "refused: u1 failed in the first batch, nothing after"
assert_recap u1 refused failed
assert_contains "$(grep '^fatal: \[u1\]' "$ROLLOUT/refused.out")" "references receiver" "refused: the collector's message"
assert_eq "$newest
otelcol-contrib version $newest" "$(installed_release u1)" "refused: u1 keeps its release"
assert_eq $'active\nactive\nactive' "$(agent_services u1)" "refused: services on u1"
assert_eq "" "$(recap u2 refused)" "refused: u2 in the recap"
assert_eq "$requests_u2" "$(mirror_requests u2)" "refused: release site requests of u2"
assert_eq "$newest
otelcol-contrib version $newest" "$(installed_release u2)" "refused: u2 untouched"
exporting u1
echo "ansible collector upgrade: check mode shows the move, one host a batch, replay in place, a refused release stops at its batch"
