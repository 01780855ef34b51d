#!/usr/bin/env bash
# Tokens that are JWTs with an expiry time ("exp"), on four sandbox hosts:
# r1 and r2 exchange an API key pair, r1's gateway issuing tokens valid for
# 10 minutes and r2's for 24 hours; r3 is given a token that expired an hour
# ago and r4 one that expires in 30 minutes (talvorn_agent_token_renew_before
# is 1 h by default).
#   1. first rollout: r1 and r2 installed; r3 and r4 fail, before anything
#      is put on them, with the installer's line for their token's expiry;
#   2. rerun: r1's token is renewed (the installer runs, its gateway gets a
#      second exchange), r2's is not (in place, no request anywhere).
set -euo pipefail
# shellcheck source=lib/rollout.sh
source "$TALVORN_SOURCE_DIR/tests/e2e/lib/rollout.sh"
hosts=(r1 r2 r3 r4)
key_id=renewal-key
secret=s3cret-renewal-Tg4

# jwt SECONDS: a JWT (unsigned for the purpose: nothing verifies it here)
# whose exp is SECONDS from now.
jwt() {
  "$SERVER_PYTHON" - "$1" <<'PY'
import base64, json, sys, time
part = lambda d: base64.urlsafe_b64encode(json.dumps(d).encode()).rstrip(b"=").decode()
print("%s.%s.%s" % (part({"alg": "RS256", "typ": "JWT"}),
                    part({"sub": "talvorn-host", "exp": int(time.time()) + int(sys.argv[1])}),
                    "c2lnbmF0dXJl"))
PY
}
exp_of() {
  "$SERVER_PYTHON" -c 'import base64, json, sys, time
p = sys.argv[1].split(".")[1]
print(time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(json.loads(base64.urlsafe_b64decode(p + "=" * (-len(p) % 4)))["exp"])))' "$1"
}
token_r1=$(jwt 600)
token_r2=$(jwt 86400)
token_r3=$(jwt -3600)
token_r4=$(jwt 1800)

rollout_package
for host in "${hosts[@]}"; do rollout_host "$host"; done
scenario_servers r1 --client-id "$key_id" --client-secret "$secret" --token "$token_r1"
scenario_servers r2 --client-id "$key_id" --client-secret "$secret" --token "$token_r2"
scenario_servers r3
scenario_servers r4
rollout_inventory "${hosts[@]}" <<EOV
        talvorn_agent_deb: $ROLLOUT_DEB
        talvorn_agent_gateway: $GATEWAY
        talvorn_agent_ou: 3c8e2a1f-6d4b-4a7e-9f05-b2c1d0e8a736
EOV
for host in r1 r2; do
  rollout_host_vars "$host" "$secret" <<EOV
talvorn_agent_api_key_id: $key_id
talvorn_agent_api_key_secret: "{{ vault_secret }}"
EOV
done
rollout_host_vars r3 "$token_r3" <<<'talvorn_agent_token: "{{ vault_secret }}"'
rollout_host_vars r4 "$token_r4" <<<'talvorn_agent_token: "{{ vault_secret }}"'

# exchanges HOST: the token requests the host's gateway answered.
exchanges() {
  grep -c -F /api-keys/token "$(scenario_file "$1" gateway.jsonl)" || true
}

# --- 1. first rollout
run_playbook first
[ "$PLAYBOOK_STATUS" -ne 0 ] || { cat "$ROLLOUT/first.out" >&2; fail "first: ansible-playbook succeeded"; }
out=$(cat "$ROLLOUT/first.out")
assert_recap r1 first changed
assert_recap r2 first changed
assert_recap r3 first failed
assert_recap r4 first failed
assert_contains "$out" "fatal: [r3]: FAILED! => {\"changed\": false, \"msg\": \"Warning: Gateway token expired at $(exp_of "$token_r3")\"}" \
  "first: r3's expired token"
grep -q -F "fatal: [r4]: FAILED! => {\"changed\": false, \"msg\": \"Gateway token expires at $(exp_of "$token_r4") (in 0 h 2" \
  "$ROLLOUT/first.out" || { echo "$out" >&2; fail "first: r4's token about to expire"; }
for host in r3 r4; do
  host_exec "$host" test ! -e /usr/sbin/talvorn-linux-agent -a ! -e /etc/otel-collector ||
    fail "first: something was put on $host"
  assert_eq 0 "$(mirror_requests "$host")" "first: release site requests of $host"
done
assert_eq 1 "$(exchanges r1)" "first: r1's exchanges"
assert_eq 1 "$(exchanges r2)" "first: r2's exchanges"

# --- 2. rerun: the 10-minute token is renewed, the 24-hour one is not
requests_r1=$(mirror_requests r1)
requests_r2=$(mirror_requests r2)
run_playbook rerun --limit r1,r2
echo "rerun: r1's renewal made $(($(mirror_requests r1) - requests_r1)) release site requests"
playbook_ok rerun
assert_recap r1 rerun changed
assert_recap r2 rerun ok
# Expired already when the first rollout took longer than its 10 minutes.
r1_exp=$(exp_of "$token_r1")
grep -q -E "talvorn-linux-agent deployed on r1 \(exchanged token (expires at $r1_exp \(in 0 h [0-9] min\)|expired at $r1_exp)\): existing entity ID" \
  "$ROLLOUT/rerun.out" || { cat "$ROLLOUT/rerun.out" >&2; fail "rerun: r1 was not renewed for its token's expiry"; }
assert_contains "$(cat "$ROLLOUT/rerun.out")" "talvorn-linux-agent in place on r2: entity ID" "rerun: r2 report"
assert_eq 2 "$(exchanges r1)" "rerun: r1's exchanges"
assert_eq 1 "$(exchanges r2)" "rerun: r2's exchanges"
assert_eq "$requests_r2" "$(mirror_requests r2)" "rerun: release site requests of r2"
echo "ansible token renewal: 10-minute token renewed, 24-hour one kept, expired and expiring given tokens fail"
