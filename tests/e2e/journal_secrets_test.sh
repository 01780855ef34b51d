#!/usr/bin/env bash
# Secrets on an administrator's command line never reach the gateway in
# what the collector ships: reruns through sudo, with the secret in each
# form the installer takes (--api-key-secret and --token, one or two
# dashes, "=" or a space; TALVORN_GATEWAY_TOKEN= and TALVORN_API_KEY_SECRET=
# on sudo's command line), put it in sudo's log line, in the _CMDLINE field
# of sudo's journal records and in sudo's command line among the host's
# processes while the run lasts; what the gateway received holds the
# masked marker where the secret stood, and the secret nowhere.
set -euo pipefail
# shellcheck source=lib/scenario.sh
source "$TALVORN_SOURCE_DIR/tests/e2e/lib/scenario.sh"

host=journal-secrets
ou=5e6f7a8b-9c0d-4e1f-8a2b-3c4d5e6f7a8b
key_id=sudo-key
secret=S3cret-sudo-Vx81Qm
token=tok-sudo-Jk52Rw0p
scenario_host "$host"

scenario_install_package "$host" sudo

scenario_servers "$host" --client-id "$key_id" --client-secret "$secret" --token "$token"
# The first install starts the collector; the reruns, whose settings are
# the same, leave it running to ship the journal lines they make.
scenario_install "$host" --gateway "$GATEWAY" --ou "$ou" --token "$token"
assert_eq 0 "$INSTALL_STATUS" "first install"
host_wait "$host" 30 "curl -fsS -o /dev/null http://localhost:13133/" || fail "the collector is not healthy"
runs=(
  "talvorn-linux-agent --gateway $GATEWAY --ou $ou --api-key-id $key_id --api-key-secret $secret"
  "talvorn-linux-agent --gateway $GATEWAY --ou $ou --api-key-id $key_id -api-key-secret=$secret"
  "talvorn-linux-agent --gateway $GATEWAY --ou $ou --token=$token"
  "talvorn-linux-agent --gateway $GATEWAY --ou $ou -token $token"
  "TALVORN_GATEWAY_TOKEN=$token talvorn-linux-agent --gateway $GATEWAY --ou $ou"
  "TALVORN_API_KEY_SECRET=$secret talvorn-linux-agent --gateway $GATEWAY --ou $ou --api-key-id $key_id"
)
for run in "${runs[@]}"; do
  status=0
  # shellcheck disable=SC2086 # the run is words
  host_exec "$host" sudo $run >>"$(scenario_file "$host" sudo-runs.out)" 2>&1 || status=$?
  assert_eq 0 "$status" "sudo ${run%% --gateway*} ..."
done
assert_eq "" "$(grep '^Restarted' "$(scenario_file "$host" sudo-runs.out)" || true)" "restarts of the reruns"
# What the journal holds on the host: the secret, in the clear.
host_exec "$host" journalctl -o json | grep -F -- "$secret" >/dev/null || fail "the secret is not in the host's journal"

# Each run's line of sudo's (COMMAND=...) at the gateway, masked.
scenario_wait_otlp "$host" 150 logs --resource job=otel-journalctl-logs --body "COMMAND=" --min "${#runs[@]}"
received=$(scenario_file "$host" received.jsonl)
for value in "$secret" "$token"; do
  if grep -qF -- "$value" "$received"; then
    grep -oE -- ".{0,120}$value" "$received" | head -n 3 >&2
    fail "a secret reached the gateway"
  fi
done
for masked in "--api-key-secret ***" "-api-key-secret=***" "--token=***" "-token ***" \
    "TALVORN_GATEWAY_TOKEN=***" "TALVORN_API_KEY_SECRET=***"; do
  scenario_otlp "$host" logs --resource job=otel-journalctl-logs --body "$masked" >/dev/null ||
    fail "no journal line at the gateway with '$masked'"
done
grep -qF -- '_CMDLINE' "$received" || fail "the journal records lack their _CMDLINE field"
echo "journal secrets: ${#runs[@]} sudo runs, the gateway holds their lines with the secrets masked"
