#!/usr/bin/env bash
# Fleet rollout: ansible-playbook runs deploy/ansible/site.yml (the collection's
# playbook talvorn.linux_agent.site, from the tree) against three
# sandbox hosts booted at once, over SSH to each host's own sshd. web1
# exchanges an API key pair (from an ansible-vault file) and gets the
# Debian package; web2 has a token and the package; web3 has a token and
# the bare binary, and its gateway refuses any other token.
#   1. first rollout: every host installed and "changed", services active;
#   2. rerun: every host "ok", the installer not run (no request reaches
#      any release site), each reports its entity ID, and each host was
#      reached by exactly one SSH command (the role's one module call);
#      then web2's configuration and environment file edited by hand:
#      check mode names the drift, the play puts both back and keeps a
#      copy of each, root's alone, the environment file's with its token
#      masked; web1 and web3 stay in place;
#   3. web2's token rotated and web3's OU changed: those two "changed", the
#      new bearer token at web2's gateway, the new OU in web3's file; web1
#      "ok";
#   4. a day later (the fingerprints' dates moved back 13 h): web1, whose
#      token came from its API key, runs again and its new token reaches
#      the gateway (the play's report: "token renewed"; its local fact: the
#      last run); web2 and web3, with tokens given directly, are "ok";
#   5. web1's key refused and web3's token wrong: both fail, web1 with the
#      installer's error, web3 with the test export's warning line; web2
#      gets a new OU, and a fourth host is unreachable: the play's report
#      has a line for each; the failed hosts keep the record of their last
#      good run, marked failed, so the next play (here in check mode)
#      retries them for what differs, and none is a new host.
# No secret (API key secrets, tokens) appears in Ansible's output or log, in
# any host's journal or in any file of a host but the environment file; the
# fingerprint files are root's alone.
set -euo pipefail
# shellcheck source=lib/rollout.sh
source "$TALVORN_SOURCE_DIR/tests/e2e/lib/rollout.sh"
hosts=(web1 web2 web3)
key_id=rollout-key
secret1=s3cret-web1-Jq8
refused_secret=s3cret-web1-rotated-Zz9
declare -A token=([web1]=tok-web1-9fA2 [web2]=tok-web2-7cB5 [web3]=tok-web3-3dE8)
renewed_web1=tok-web1-renewed-4Kq
rotated_web2=tok-web2-rotated-8Wn
wrong_web3=tok-web3-wrong-1Pz
ou=2e7f4b1c-93d5-4a60-b8e2-6c1d0f9a3b57
ou_web3=7d1c0e55-2b8a-4f3e-9c61-5a4b3e2d1f08
state_dir=/var/lib/talvorn-linux-agent

rollout_package
boot_started=$SECONDS
for host in "${hosts[@]}"; do rollout_host "$host"; done
scenario_servers web1 --client-id "$key_id" --client-secret "$secret1" --token "${token[web1]}"
scenario_servers web2
scenario_servers web3 --require-auth --token "${token[web3]}"
echo "three hosts booted and serving in $((SECONDS - boot_started)) s"

rollout_inventory "${hosts[@]}" <<EOV
        talvorn_agent_source: deb
        talvorn_agent_deb: $ROLLOUT_DEB
        talvorn_agent_gateway: $GATEWAY
        talvorn_agent_ou: $ou
EOV
web1_vars() {
  rollout_host_vars web1 "$1" <<EOV
talvorn_agent_api_key_id: $key_id
talvorn_agent_api_key_secret: "{{ vault_secret }}"
EOV
}
web2_vars() {
  rollout_host_vars web2 "$1" <<<'talvorn_agent_token: "{{ vault_secret }}"'
}
web3_vars() {
  rollout_host_vars web3 "$1" <<EOV
talvorn_agent_source: binary
talvorn_agent_binary: $TALVORN_BINARY
talvorn_agent_ou: ${2:-$ou}
talvorn_agent_token: "{{ vault_secret }}"
EOV
}
web1_vars "$secret1"
web2_vars "${token[web2]}"
web3_vars "${token[web3]}"

# wait_bearer HOST TOKEN: waits until the host's collector (not the
# installer's test export) sends an export with that bearer token.
wait_bearer() {
  local host=$1 bearer=$2 deadline=$((SECONDS + 90))
  until "$SERVER_PYTHON" - "$(scenario_file "$host" gateway.jsonl)" "Bearer $bearer" <<'PY'
import json, sys
path, wanted = sys.argv[1], sys.argv[2]
with open(path, encoding="utf-8") as source:
    for line in source:
        r = json.loads(line)
        headers = {k.lower(): v for k, v in r.get("headers", [])}
        if r.get("method") == "POST" and r.get("path", "").startswith("/v1/") \
                and r.get("body") != "{}" and headers.get("authorization") == wanted:
            sys.exit(0)
sys.exit(1)
PY
  do
    [ "$SECONDS" -lt "$deadline" ] || fail "$host: no export with the bearer token $bearer at its gateway"
    sleep 1
  done
}

# local_fact HOST KEY: one item of the host's local fact, as fact gathering
# reports it.
local_fact() {
  ansible "$1" -i "$ROLLOUT/inventory/hosts.yml" --vault-password-file "$ROLLOUT/vault-pass" \
    -m setup -a filter=ansible_local 2>&1 | "$SERVER_PYTHON" -c '
import json, sys
text = sys.stdin.read()
value = json.loads(text[text.index("{"):])["ansible_facts"]["ansible_local"]["talvorn_agent"]
for key in sys.argv[1].split("."):
    value = value[key]
print(value if isinstance(value, str) else json.dumps(value, sort_keys=True))' "$2"
}

# env_value HOST KEY: a value of the host's environment file.
env_value() {
  host_exec "$1" sed -n "s/^$2=//p" /etc/otel-collector/otel-collector.env
}

# --- 1. first rollout
run_playbook first
playbook_ok first
declare -A entity
for host in "${hosts[@]}"; do
  assert_recap "$host" first changed
  entity[$host]=$(host_read "$host" /var/lib/tvn-collector-agent/entity_id)
  assert_contains "$(cat "$ROLLOUT/first.out")" \
    "talvorn-linux-agent deployed on $host (no earlier successful run): new entity ID ${entity[$host]}" \
    "first rollout: $host report"
  assert_eq $'active\nactive\nactive' "$(agent_services "$host")" "first rollout: services on $host"
  assert_eq "root 700" "$(host_exec "$host" stat -c '%U %a' "$state_dir")" "first rollout: $host state dir"
  assert_eq $'root 600\nroot 600' \
    "$(host_exec "$host" stat -c '%U %a' "$state_dir/fingerprint" "$state_dir/fingerprint.key")" \
    "first rollout: $host fingerprint and key"
done
assert_eq "${token[web1]}" "$(env_value web1 GATEWAY_TOKEN)" "first rollout: web1 exchanged its API key"
assert_eq "${token[web2]}" "$(env_value web2 GATEWAY_TOKEN)" "first rollout: web2's token"
# shellcheck disable=SC2016 # a dpkg-query format
host_exec web1 dpkg-query -W -f='${Status}' talvorn-linux-agent | grep -q 'install ok installed' ||
  fail "web1 has no talvorn-linux-agent package"
host_exec web3 test -x /usr/local/sbin/talvorn-linux-agent || fail "web3 has no installer binary"

# --- 2. rerun: nothing to do anywhere
declare -A requests
for host in "${hosts[@]}"; do requests[$host]=$(mirror_requests "$host"); done
# -vvv: Ansible logs every command it runs on a host over SSH.
run_playbook rerun -vvv
playbook_ok rerun
for host in "${hosts[@]}"; do
  assert_recap "$host" rerun ok
  # Each host's connection has its own control socket ($ROLLOUT/ssh-HOST).
  assert_eq 1 "$(grep -c "SSH: EXEC .*ControlPath=$ROLLOUT/ssh-$host " "$ROLLOUT/rerun.out" || true)" \
    "rerun: commands run on $host over SSH"
  assert_contains "$(cat "$ROLLOUT/rerun.out")" \
    "talvorn-linux-agent in place on $host: entity ID ${entity[$host]}, installer not run" \
    "rerun: $host report"
  # Every run of the installer fetches the release: none did.
  assert_eq "${requests[$host]}" "$(mirror_requests "$host")" "rerun: release site requests of $host"
done

# Hosts in place are counted, not listed.
assert_eq "3 hosts: 3 in place, 0 changed, 0 with exports failing, 0 failed, 0 unreachable, 0 with a token expiring within 7d; collector 0.113.0: 3" \
  "$(report rerun)" "rerun: the play's report"
# The collector's own counters: every signal exported, none failing.
assert_eq "[]" "$(local_fact web1 exports.failing)" "rerun: web1's exports as facts"
assert_contains "$(local_fact web1 last_seen.result)" "in place" "rerun: web1's last look"
assert_eq "${entity[web1]} $ou deployed (new host)" \
  "$(local_fact web1 entity_id) $(local_fact web1 ou) $(local_fact web1 last_run.result)" "rerun: web1's local fact"
assert_eq '{"otel-collector": "active", "otel-custom-metrics": "active", "otel-process-metrics": "active"}' \
  "$(local_fact web1 services)" "rerun: web1's services as facts"

# --- 2b. web2's configuration and environment file edited by hand
config_before=$(host_exec web2 sha256sum /etc/otel-collector/config.yaml /etc/otel-collector/otel-collector.env)
host_exec web2 sh -c 'echo "# edited by hand" | tee -a /etc/otel-collector/config.yaml >>/etc/otel-collector/otel-collector.env'
run_playbook drift-check --check
assert_contains "$(cat "$ROLLOUT/drift-check.out")" \
  "talvorn-linux-agent would run the installer on web2 (amd64): drift: otel-collector.env, drift: config.yaml" \
  "drift-check: web2"
assert_recap web1 drift-check ok
assert_recap web3 drift-check ok
run_playbook drift
playbook_ok drift
assert_recap web1 drift ok
assert_recap web2 drift changed
assert_recap web3 drift ok
assert_eq "$config_before" "$(host_exec web2 sha256sum /etc/otel-collector/config.yaml /etc/otel-collector/otel-collector.env)" \
  "drift: web2's configuration and environment file put back"
# shellcheck disable=SC2016 # expanded on the host
kept=$(host_exec web2 sh -c 'stat -c "%U %a %n" /etc/otel-collector/*.env.*~ /etc/otel-collector/config.yaml.*~')
assert_eq 2 "$(grep -c '^root 600 /etc/otel-collector/' <<<"$kept")" "drift: web2's kept copies, root's alone"
# shellcheck disable=SC2016 # expanded on the host
assert_eq 'GATEWAY_TOKEN=********' "$(host_exec web2 sh -c 'grep ^GATEWAY_TOKEN= /etc/otel-collector/otel-collector.env.*~')" \
  "drift: the environment file's copy without its token"
assert_contains "$(cat "$ROLLOUT/drift.out")" '"backups": [' "drift: the copies named in web2's result"

# --- 3. a rotated token on web2, another OU on web3
web2_vars "$rotated_web2"
web3_vars "${token[web3]}" "$ou_web3"
run_playbook changes
playbook_ok changes
assert_recap web1 changes ok
assert_recap web2 changes changed
assert_recap web3 changes changed
assert_contains "$(cat "$ROLLOUT/changes.out")" \
  "talvorn-linux-agent deployed on web2 (settings or installer changed): existing entity ID ${entity[web2]} (reinstallation)" \
  "changes: web2 report"
assert_eq "$rotated_web2" "$(env_value web2 GATEWAY_TOKEN)" "changes: web2's token in its file"
wait_bearer web2 "$rotated_web2"
assert_eq "$ou_web3" "$(env_value web3 OU)" "changes: web3's OU in its file"
assert_eq "${entity[web3]}" "$(host_read web3 /var/lib/tvn-collector-agent/entity_id)" "changes: web3's identity"
assert_eq $'active\nactive\nactive' "$(agent_services web3)" "changes: services on web3"

# --- 4. the exchanged token is renewed once older than 12 h; given tokens are not
for host in web1 web2; do
  host_exec "$host" python3 -c '
import json, sys
path = sys.argv[1]
record = json.load(open(path))
record["succeeded_at"] -= 13 * 3600
open(path, "w").write(json.dumps(record))' "$state_dir/fingerprint"
done
# web1's gateway now issues another token for the same key pair.
gateway_pid=$(host_net web1 ss -H -ltnp "src $GATEWAY_ADDRESS:443" | sed -n 's/.*pid=\([0-9]*\),.*/\1/p')
[ -n "$gateway_pid" ] || fail "no gateway listening on web1"
kill "$gateway_pid"
while host_net web1 ss -H -ltn "src $GATEWAY_ADDRESS:443" | grep -q .; do sleep 0.1; done
rm -f "$(scenario_file web1 gateway.port)"
host_net web1 "$SERVER_PYTHON" "$SERVERS_DIR/gateway_server.py" \
  --cert "$SCENARIO_WORK/tls/gateway.crt" --key "$SCENARIO_WORK/tls/gateway.key" \
  --bind "$GATEWAY_ADDRESS" --port 443 --probe-status 200 \
  --record "$(scenario_file web1 gateway.jsonl)" --port-file "$(scenario_file web1 gateway.port)" \
  --client-id "$key_id" --client-secret "$secret1" --token "$renewed_web1" \
  >>"$(scenario_file web1 servers.log)" 2>&1 &
until [ -s "$(scenario_file web1 gateway.port)" ]; do sleep 0.1; done
run_playbook stale
playbook_ok stale
assert_recap web1 stale changed
assert_recap web2 stale ok
assert_recap web3 stale ok
grep -q -E "talvorn-linux-agent deployed on web1 \(exchanged token is [0-9]+ s old \(max 43200 s\)\)" \
  "$ROLLOUT/stale.out" || { cat "$ROLLOUT/stale.out" >&2; fail "stale: web1 did not run for its token's age"; }
assert_eq "$renewed_web1" "$(env_value web1 GATEWAY_TOKEN)" "stale: web1's renewed token in its file"
wait_bearer web1 "$renewed_web1"
assert_contains "$(report stale)" "token renewed" "stale: the play's report of web1"
assert_contains "$(local_fact web1 last_run.result)" "deployed (exchanged token is " "stale: web1's local fact"

# --- 5. web1's key refused, web3's token wrong: each fails alone
web1_vars "$refused_secret"
web3_vars "$wrong_web3" "$ou_web3"
rollout_host_vars web2 "$rotated_web2" <<<"talvorn_agent_token: \"{{ vault_secret }}\"
talvorn_agent_ou: $ou_web3"
# A host of the group that cannot be reached (nothing listens on port 1).
cat >"$ROLLOUT/gone.yml" <<'EOV'
all:
  children:
    monitored:
      hosts:
        gone:
          ansible_port: 1
EOV
run_playbook refused -i "$ROLLOUT/gone.yml"
[ "$PLAYBOOK_STATUS" -ne 0 ] || { cat "$ROLLOUT/refused.out" >&2; fail "refused: ansible-playbook succeeded"; }
assert_recap web1 refused failed
assert_recap web2 refused changed
assert_recap web3 refused failed
failures=$(grep '^fatal: .*FAILED!' "$ROLLOUT/refused.out" || true)
assert_eq 2 "$(grep -c . <<<"$failures")" "refused: failed hosts"
assert_contains "$failures" 'fatal: [web1]: FAILED! => {"changed": false, "collector_version": "0.113.0", "msg": "[ERROR] Deployment failed: failed to exchange API key for token: token exchange returned 401: {\"error\":\"invalid API key\"}' \
  "refused: web1's error"
assert_contains "$failures" "fatal: [web3]: FAILED! => {\"changed\": false, \"collector_version\": \"0.113.0\", \"msg\": \"Warning: Gateway refused this host's token (HTTP 401)\"}" \
  "refused: web3's warning line"
refused_report=$(report refused)
echo "refused: the play's report:"
echo "$refused_report"
for line in "4 hosts: 0 in place, 1 changed (OU changed: 1), " \
    "2 failed, 1 unreachable, 0 with a token expiring within 7d" \
    "gone  -          -              unreachable" \
    "web1  0.113.0    -              failed: [ERROR] Deployment failed: failed to exchange API key for token" \
    "web2  0.113.0    -              settings applied (OU changed)" \
    "-              failed: Warning: Gateway refused this host's token (HTTP 401)"; do
  assert_contains "$refused_report" "$line" "refused: the play's report"
done
for host in web1 web3; do
  assert_contains "$(host_exec "$host" cat "$state_dir/fingerprint")" '"failed": {' \
    "refused: $host keeps its last good run's record, marked failed"
done
assert_eq $'active\nactive\nactive' "$(agent_services web1)" "refused: web1 keeps its running services"
run_playbook retry-check --check
retried=$(cat "$ROLLOUT/retry-check.out")
assert_contains "$retried" "talvorn-linux-agent would run the installer on web1 (amd64): last run failed, API key changed" \
  "retry-check: web1 retried for its key"
assert_contains "$retried" "talvorn-linux-agent would run the installer on web3 (amd64): last run failed, token changed" \
  "retry-check: web3 retried for its token"
assert_not_contains "$retried" "new host" "retry-check: no host called new"

# --- no secret anywhere it could leak to
secrets=("$secret1" "$refused_secret" "${token[@]}" "$renewed_web1" "$rotated_web2" "$wrong_web3")
for secret in "${secrets[@]}"; do
  if grep -r -l -F -- "$secret" "$ROLLOUT"/*.out "$ANSIBLE_LOG_PATH"; then
    fail "secret $secret appears in Ansible's output or log"
  fi
  for host in "${hosts[@]}"; do
    if host_exec "$host" journalctl -o cat --no-pager | grep -q -F -- "$secret"; then
      fail "secret $secret appears in $host's journal"
    fi
    holding=$(host_files_holding "$host" "$secret" --exclude=otel-collector.env \
      /root /tmp /var/tmp /var/cache /var/lib /etc /opt /usr/local)
    [ -z "$holding" ] || fail "secret $secret is left in a file on $host: $holding"
  done
done
echo "ansible rollout: installed, converged rerun without the installer, changes rolled out," \
  "exchanged token renewed, refused hosts fail alone; no secret leaked"
