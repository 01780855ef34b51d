#!/usr/bin/env bash
# A dry run (ansible-playbook --check --diff) on a mixed fleet of three
# sandbox hosts: c1 in place, c2 in place but given a rotated token, c3 new.
# The package is given for amd64 and for arm64 (another file), and the
# hosts are x86_64.
#   - c1 is "ok" and reported in place; c2 "would run the installer" for its
#     token, c3 for being new, each naming amd64;
#   - --diff names c2's token without either value, and shows c3 the amd64
#     package's digest (not the arm64 one's);
#   - nothing changed anywhere: on every host the same files with the same
#     digests (the agent's, the role's state and package cache, the unit
#     files), the services' main PIDs the same, no SSH command but the
#     module's one, and no request at any release site or gateway.
set -euo pipefail
# shellcheck source=lib/rollout.sh
source "$TALVORN_SOURCE_DIR/tests/e2e/lib/rollout.sh"
hosts=(c1 c2 c3)
old_token=tok-c2-before-5Hd
new_token=tok-c2-rotated-2Lx

rollout_package
printf 'not an arm64 package\n' >"$ROLLOUT/arm64.deb"
for host in "${hosts[@]}"; do
  rollout_host "$host"
  scenario_servers "$host"
done
rollout_inventory "${hosts[@]}" <<EOV
        talvorn_agent_deb:
          amd64: $ROLLOUT_DEB
          arm64: $ROLLOUT/arm64.deb
        talvorn_agent_gateway: $GATEWAY
        talvorn_agent_ou: 9b3e1d70-4c2a-4f8e-b5d6-1a7c0e3f2b94
EOV
rollout_host_vars c1 <<<'talvorn_agent_token: tok-c1-kept-8Qe'
rollout_host_vars c2 "$old_token" <<<'talvorn_agent_token: "{{ vault_secret }}"'
rollout_host_vars c3 <<<'talvorn_agent_token: tok-c3-new-3Vb'

run_playbook first --limit c1,c2
playbook_ok first
rollout_host_vars c2 "$new_token" <<<'talvorn_agent_token: "{{ vault_secret }}"'

# installer_requests HOST: the requests at the host's release site, and at
# its gateway those that are not the running collector's exports (the
# installer's probe, token exchange and empty test export).
installer_requests() {
  local counted
  counted=$("$SERVER_PYTHON" - "$(scenario_file "$1" gateway.jsonl)" <<'PY'
import json, os, sys
count = 0
if os.path.exists(sys.argv[1]):
    with open(sys.argv[1], encoding="utf-8") as source:
        for line in source:
            r = json.loads(line)
            export = r.get("method") == "POST" and r.get("path", "").startswith("/v1/") and r.get("body") != "{}"
            count += not export
print(count)
PY
  )
  echo "$(mirror_requests "$1") $counted"
}

# agent_state HOST: what must not change: every file of the agent (but the
# process log and the collector's storage, which the running collector
# writes on its own) and of the role with its digest, and the services'
# states and main PIDs.
agent_state() {
  # shellcheck disable=SC2016 # expanded by the host's shell
  host_sh "$1" 'find /etc/otel-collector /opt/otel-collector \
      /var/lib/talvorn-linux-agent /var/lib/tvn-collector-agent /var/cache/talvorn-linux-agent \
      /usr/sbin/talvorn-linux-agent /usr/local/bin/otelcol-contrib /etc/systemd/system \
      -path /var/lib/tvn-collector-agent/storage -prune -o \
      -type f -print0 2>/dev/null | sort -z | xargs -0 -r sha256sum
    for unit in otel-collector otel-custom-metrics otel-process-metrics; do
      echo "$unit $(systemctl show -P ActiveState "$unit") $(systemctl show -P MainPID "$unit")"
    done'
}
declare -A before requests
for host in "${hosts[@]}"; do
  before[$host]=$(agent_state "$host")
  requests[$host]=$(installer_requests "$host")
done
assert_contains "${before[c1]}" "/etc/otel-collector/otel-collector.env" "c1 has the agent"
assert_not_contains "${before[c3]}" "/etc/otel-collector" "c3 is new"

run_playbook check --check --diff -vvv
playbook_ok check
out=$(cat "$ROLLOUT/check.out")
assert_recap c1 check ok
assert_recap c2 check changed
assert_recap c3 check changed
entity_c1=$(host_read c1 /var/lib/tvn-collector-agent/entity_id)
assert_contains "$out" "\"msg\": \"talvorn-linux-agent in place on c1: entity ID $entity_c1, installer not run\"" \
  "check: c1 report"
assert_contains "$out" '"msg": "talvorn-linux-agent would run the installer on c2 (amd64): token changed"' \
  "check: c2 report"
assert_contains "$out" '"msg": "talvorn-linux-agent would run the installer on c3 (amd64): new host"' \
  "check: c3 report"
assert_contains "$out" "+token: (changed, not shown)" "check: c2's diff"
assert_contains "$out" "+installer: sha256 $(sha256sum <"$ROLLOUT_DEB" | cut -d ' ' -f 1) (amd64)" \
  "check: c3's diff names the amd64 package"
assert_not_contains "$out" "installer: sha256 $(sha256sum <"$ROLLOUT/arm64.deb" | cut -d ' ' -f 1)" "check: the arm64 package in a diff"
for secret in "$old_token" "$new_token" tok-c1-kept-8Qe tok-c3-new-3Vb; do
  assert_not_contains "$out" "$secret" "check: a token in the output"
done

for host in "${hosts[@]}"; do
  assert_eq "${before[$host]}" "$(agent_state "$host")" "check: files and services of $host"
  assert_eq "${requests[$host]}" "$(installer_requests "$host")" \
    "check: release site and gateway requests of $host"
  assert_eq 1 "$(grep -c "SSH: EXEC .*ControlPath=$ROLLOUT/ssh-$host " <<<"$out" || true)" \
    "check: commands run on $host over SSH"
done
assert_eq $'active\nactive\nactive' "$(agent_services c2)" "check: services on c2"
echo "ansible check mode: right report per host, changed settings named without values, nothing changed"
