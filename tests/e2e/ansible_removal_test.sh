#!/usr/bin/env bash
# Taking the agent off a fleet with the Ansible role
# (talvorn_agent_state: absent) on two sandbox hosts, web1 with the Debian
# package and web2 with the bare binary:
#   1. rollout, then removal: "changed"; nothing of the agent is left (no
#      unit, file, process or port, as after the manual page's removal),
#      nor what the role brought (package or binary, cached package,
#      fingerprint and key, the local fact), nor the collector's storage
#      (positions and queue); the entity file and the account stay;
#   2. rollout again: the hosts keep their entity IDs;
#   3. removal with talvorn_agent_purge: the identity and the account go
#      too; a second removal: "ok".
set -euo pipefail
# shellcheck source=lib/rollout.sh
source "$TALVORN_SOURCE_DIR/tests/e2e/lib/rollout.sh"
hosts=(web1 web2)

rollout_package
for host in "${hosts[@]}"; do
  rollout_host "$host"
  scenario_servers "$host"
done
rollout_inventory "${hosts[@]}" <<EOV
        talvorn_agent_deb: $ROLLOUT_DEB
        talvorn_agent_binary: $TALVORN_BINARY
        talvorn_agent_gateway: $GATEWAY
        talvorn_agent_ou: 4c2d7e90-1a3b-4f5c-8d6e-9f0a1b2c3d4e
EOV
rollout_host_vars web1 <<<'talvorn_agent_source: deb'
rollout_host_vars web2 <<<'talvorn_agent_source: binary'

# assert_removed HOST LABEL: nothing of the agent or of the role is left.
assert_removed() {
  local host=$1 label=$2 path
  assert_eq "" "$(host_exec "$host" systemctl list-units --all --plain --no-legend 'otel-*')" \
    "$label: units known to systemd on $host"
  assert_eq "" "$(host_exec "$host" systemctl list-unit-files --plain --no-legend 'otel-*')" \
    "$label: unit files known to systemd on $host"
  assert_eq "" "$(host_exec "$host" find /etc/systemd -name 'otel-*')" "$label: unit files and links on $host"
  for path in /opt/otel-collector /etc/otel-collector /var/log/otel-collector \
      /usr/local/bin/otelcol-contrib /usr/local/sbin/talvorn-linux-agent /usr/sbin/talvorn-linux-agent \
      /var/cache/talvorn-linux-agent /var/lib/talvorn-linux-agent /etc/ansible/facts.d/talvorn_agent.fact \
      /var/lib/tvn-collector-agent/storage; do
    host_exec "$host" test ! -e "$path" -a ! -L "$path" || fail "$label: $path is left on $host"
  done
  # shellcheck disable=SC2016 # a dpkg-query format
  if host_exec "$host" dpkg-query -W -f='${Status}' talvorn-linux-agent 2>/dev/null | grep -q ' installed$'; then
    fail "$label: the package is left on $host"
  fi
  assert_eq "" "$(host_exec "$host" ps -e -o args= |
      grep -E 'otelcol|custom-metrics-server|process-metrics-logger|nc -l' || true)" \
    "$label: processes of the agent on $host"
  assert_eq "" "$(host_exec "$host" ss -H -ltn '( sport = :13133 or sport = :8888 or sport = :9999 )')" \
    "$label: listening ports on $host"
}

# --- 1. rollout, removal
run_playbook first
playbook_ok first
declare -A entity
for host in "${hosts[@]}"; do
  assert_recap "$host" first changed
  entity[$host]=$(host_read "$host" /var/lib/tvn-collector-agent/entity_id)
  host_exec "$host" test -x /etc/ansible/facts.d/talvorn_agent.fact || fail "first: no local fact on $host"
  # The collector's storage with something in it (an installer that keeps
  # none leaves it to be made here).
  host_exec "$host" sh -c 'mkdir -p -m 0700 /var/lib/tvn-collector-agent/storage &&
    echo queued >/var/lib/tvn-collector-agent/storage/exporter_otlphttp'
done
run_playbook removal -e talvorn_agent_state=absent
playbook_ok removal
for host in "${hosts[@]}"; do
  assert_recap "$host" removal changed
  assert_removed "$host" removal
  assert_eq "${entity[$host]}" "$(host_read "$host" /var/lib/tvn-collector-agent/entity_id)" \
    "removal: the entity file of $host"
  host_exec "$host" id -u otel >/dev/null || fail "removal: the account otel of $host is gone"
done

# --- 2. rollout again: same identities
run_playbook again
playbook_ok again
for host in "${hosts[@]}"; do
  assert_recap "$host" again changed
  assert_contains "$(cat "$ROLLOUT/again.out")" \
    "talvorn-linux-agent deployed on $host (no earlier successful run): existing entity ID ${entity[$host]} (reinstallation)" \
    "again: $host report"
  assert_eq $'active\nactive\nactive' "$(agent_services "$host")" "again: services on $host"
done

# --- 3. removal with the identity and the account
run_playbook purge -e talvorn_agent_state=absent -e talvorn_agent_purge=true
playbook_ok purge
for host in "${hosts[@]}"; do
  assert_recap "$host" purge changed
  assert_removed "$host" purge
  host_exec "$host" test ! -e /var/lib/tvn-collector-agent || fail "purge: $host keeps its identity"
  ! host_exec "$host" id -u otel >/dev/null 2>&1 || fail "purge: $host keeps the account otel"
done
run_playbook purge-again -e talvorn_agent_state=absent -e talvorn_agent_purge=true
playbook_ok purge-again
for host in "${hosts[@]}"; do assert_recap "$host" purge-again ok; done
echo "ansible removal: nothing left, identity kept and reused; purge removes it; repeated removals ok"
