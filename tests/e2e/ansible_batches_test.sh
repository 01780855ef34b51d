#!/usr/bin/env bash
# A rollout in batches: site.yml on six sandbox hosts in batches of two
# (talvorn_agent_batch_size=2) with no failure allowed
# (talvorn_agent_max_fail_percentage=0). The gateway of b4, in the second
# batch, refuses its token. The first batch is installed; b4 fails with the
# test export's line, named in the output; the play stops there, so the
# third batch (b5, b6) is untouched: no SSH command, nothing installed, no
# request at its release site or gateway.
set -euo pipefail
# shellcheck source=lib/rollout.sh
source "$TALVORN_SOURCE_DIR/tests/e2e/lib/rollout.sh"
hosts=(b1 b2 b3 b4 b5 b6)

rollout_package
for host in "${hosts[@]}"; do
  rollout_host "$host"
  if [ "$host" = b4 ]; then
    scenario_servers "$host" --require-auth --token tok-b4-expected
  else
    scenario_servers "$host"
  fi
done
rollout_inventory "${hosts[@]}" <<EOV
        talvorn_agent_deb: $ROLLOUT_DEB
        talvorn_agent_gateway: $GATEWAY
        talvorn_agent_ou: 5a0f3c2e-7b1d-4e9a-8c6f-2d4b1a0e9c73
        talvorn_agent_token: tok-fleet-given
EOV

run_playbook batches -e talvorn_agent_batch_size=2 -e talvorn_agent_max_fail_percentage=0
[ "$PLAYBOOK_STATUS" -ne 0 ] || { cat "$ROLLOUT/batches.out" >&2; fail "batches: ansible-playbook succeeded"; }
out=$(cat "$ROLLOUT/batches.out")

for host in b1 b2 b3; do
  assert_contains "$out" "talvorn-linux-agent deployed on $host (no earlier successful run): new entity ID" \
    "$host deployed"
  assert_eq $'active\nactive\nactive' "$(agent_services "$host")" "services on $host"
done
assert_recap b1 batches changed
assert_recap b2 batches changed
assert_recap b4 batches failed
assert_eq "fatal: [b4]: FAILED! => {\"changed\": false, \"collector_version\": \"0.113.0\", \"msg\": \"Warning: Gateway refused this host's token (HTTP 401)\"}" \
  "$(grep '^fatal: ' <<<"$out")" "the failed host and its line"

for host in b5 b6; do
  assert_not_contains "$out" "[$host]" "batches: $host in the output"
  assert_eq "" "$(recap "$host" batches)" "batches: $host in the recap"
  assert_eq 0 "$(mirror_requests "$host")" "batches: release site requests of $host"
  assert_eq 0 "$(gateway_requests "$host")" "batches: gateway requests of $host"
  for path in /usr/sbin/talvorn-linux-agent /var/cache/talvorn-linux-agent /var/lib/talvorn-linux-agent \
      /etc/otel-collector /opt/otel-collector /var/lib/tvn-collector-agent; do
    host_exec "$host" test ! -e "$path" || fail "batches: $path on $host"
  done
  [ ! -e "$ROLLOUT/ssh-$host" ] || fail "batches: Ansible connected to $host"
done
echo "ansible batches: first batch installed, the failure in the second stops the play, third batch untouched"
