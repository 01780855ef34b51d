#!/usr/bin/env bash
# A fleet host whose only way to the release site and the gateway is an
# HTTP CONNECT proxy with a user name and password, given to the role only
# as variables (talvorn_agent_https_proxy from an ansible-vault file,
# talvorn_agent_no_proxy), with no `environment:` in the play:
#   1. the rollout installs the agent through the proxy, and the
#      collector's own exports reach the gateway through it;
#   2. a changed proxy setting: check mode names it ("proxy changed"), and
#      the play runs the installer again;
# the password shows in no output of Ansible, its log, or the role's files.
set -euo pipefail
# shellcheck source=lib/rollout.sh
source "$TALVORN_SOURCE_DIR/tests/e2e/lib/rollout.sh"
host=fleet-proxy
password=pw-Fl33t-SECRET
proxy_address=127.0.0.3
proxy_url="http://ops:$password@$proxy_address:3128"
record=$(scenario_file "$host" proxy.jsonl)

# gateway_tunnels: how many authorized tunnels to the gateway the proxy made.
gateway_tunnels() {
  "$SERVER_PYTHON" -c '
import json, sys
print(sum(1 for line in open(sys.argv[1]) if json.loads(line)["target"] == sys.argv[2] + ":443"
          and json.loads(line)["authorized"]))' "$record" "$GATEWAY" 2>/dev/null || echo 0
}

rollout_package
rollout_host "$host"
# The names resolve only for the proxy.
host_exec "$host" sed -i "/[[:space:]]$RELEASE_SITE\$/d; /[[:space:]]$GATEWAY\$/d" /etc/hosts
scenario_servers "$host"
host_net "$host" "$SERVER_PYTHON" "$SERVERS_DIR/connect_proxy.py" --bind "$proxy_address" --port 3128 \
  --user "ops:$password" --record "$record" --port-file "$(scenario_file "$host" proxy.port)" \
  --resolve "$RELEASE_SITE=$RELEASE_SITE_ADDRESS" --resolve "$GATEWAY=$GATEWAY_ADDRESS" \
  >>"$(scenario_file "$host" servers.log)" 2>&1 &
for _ in $(seq 200); do
  [ -s "$(scenario_file "$host" proxy.port)" ] && break
  sleep 0.05
done
[ -s "$(scenario_file "$host" proxy.port)" ] || fail "the proxy did not start"

rollout_inventory "$host" <<EOV
        talvorn_agent_deb: $ROLLOUT_DEB
        talvorn_agent_gateway: $GATEWAY
        talvorn_agent_ou: 5e6f7a8b-9c0d-4e1f-8a2b-3c4d5e6f7a8b
EOV
proxy_vars() {
  rollout_host_vars "$host" "$proxy_url" <<EOV
talvorn_agent_https_proxy: "{{ vault_secret }}"
talvorn_agent_no_proxy: "$1"
EOV
}

# --- 1. rollout through the proxy
proxy_vars localhost
run_playbook first
playbook_ok first
assert_recap "$host" first changed
assert_eq "HTTPS_PROXY=$proxy_url" "$(host_exec "$host" sed -n 's/^\(HTTPS_PROXY=.*\)/\1/p' /etc/otel-collector/otel-collector.env)" \
  "first: the proxy in the environment file"
# The installer opens two tunnels to the gateway (the probe and the test
# export); every further one is the collector's, which opens one per export.
# Its first exports may come before the play ends, so the count is not
# taken as a difference from the play's end.
installer_tunnels=2
[ "$(gateway_tunnels)" -ge "$installer_tunnels" ] || fail "first: the installer's gateway checks did not go through the proxy"
id=$(host_exec "$host" cat /var/lib/tvn-collector-agent/entity_id)
scenario_wait_otlp "$host" 150 metric hostname --point "entity_id=$id" --resource "hostname=$host"
[ "$(gateway_tunnels)" -gt "$installer_tunnels" ] || fail "first: the collector's exports did not go through the proxy"

# --- 2. a changed proxy setting
proxy_vars localhost,nothing.invalid
run_playbook changed-check --check --diff
playbook_ok changed-check
assert_contains "$(cat "$ROLLOUT/changed-check.out")" \
  "talvorn-linux-agent would run the installer on $host (amd64): proxy changed" "check mode names the proxy"
assert_contains "$(cat "$ROLLOUT/changed-check.out")" "+https_proxy: http://ops:***@$proxy_address:3128" \
  "--diff shows the proxy without its password"
run_playbook changed
playbook_ok changed
assert_recap "$host" changed changed
assert_eq "NO_PROXY=localhost,nothing.invalid" \
  "$(host_exec "$host" sed -n 's/^\(NO_PROXY=.*\)/\1/p' /etc/otel-collector/otel-collector.env)" \
  "changed: NO_PROXY in the environment file"

if grep -r -l -F -- "$password" "$ROLLOUT"/*.out "$ANSIBLE_LOG_PATH"; then
  fail "the proxy's password in Ansible's output or log"
fi
holding=$(host_files_holding "$host" "$password" /var/lib/talvorn-linux-agent /etc/ansible)
[ -z "$holding" ] || fail "the proxy's password in the role's files: $holding"
echo "ansible behind a proxy: installed through the proxy from role variables, exports through it," \
  "a changed proxy rerun; no password shown"
