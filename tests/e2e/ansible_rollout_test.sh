#!/usr/bin/env bash
# Fleet rollout: ansible-playbook runs deploy/ansible/site.yml against three
# sandbox hosts booted at once, over SSH to each host's own sshd (an SSH
# ProxyCommand enters the host's network namespace and connects to its
# 127.0.0.1:22). web1 and web2 get the Debian package, web3 the bare binary;
# the API key secrets come from an ansible-vault file.
#   1. first rollout: every host installed and "changed", services active,
#      the reported entity ID is the host's;
#   2. rerun: no host changed, each reports its entity ID as a reinstallation;
#   3. web3's key is refused by its gateway: web3 fails alone with the
#      installer's error line, web1 and web2 succeed.
# No secret (API key secrets, tokens) appears in Ansible's output or log, in
# any host's journal or in files Ansible left on a host.
set -euo pipefail
# shellcheck source=lib/scenario.sh
source "$TALVORN_SOURCE_DIR/tests/e2e/lib/scenario.sh"
top=$TALVORN_SOURCE_DIR
scratch=$SCENARIO_WORK/rollout
mkdir -p "$scratch"
hosts=(web1 web2 web3)
declare -A good_secret=([web1]=s3cret-web1-Jq8 [web2]=s3cret-web2-Xv4 [web3]=s3cret-web3-Lm2)
declare -A token=([web1]=tok-web1-9fA2 [web2]=tok-web2-7cB5 [web3]=tok-web3-3dE8)
refused_secret=s3cret-web3-rotated-Zz9
key_id=rollout-key

cpack --config "${TALVORN_BUILD_DIR:?}/CPackConfig.cmake" -B "$scratch/package" \
  >"$scratch/cpack.log" 2>&1 || { cat "$scratch/cpack.log" >&2; fail "cpack failed"; }
deb=$(echo "$scratch"/package/talvorn-linux-agent_*.deb)
[ -f "$deb" ] || fail "no package in $scratch/package"

ssh-keygen -q -t ed25519 -N '' -C rollout-test -f "$scratch/id_ed25519"
boot_started=$SECONDS
for host in "${hosts[@]}"; do
  scenario_host "$host"
  # Ansible brings the installer: the host starts without it.
  host_exec "$host" rm /usr/local/sbin/talvorn-linux-agent
  host_exec "$host" install -d -m 0700 /root/.ssh
  host_copy_in "$host" "$scratch/id_ed25519.pub" /root/.ssh/authorized_keys 0600
  scenario_servers "$host" --client-id "$key_id" --client-secret "${good_secret[$host]}" \
    --token "${token[$host]}"
done
echo "three hosts booted and serving in $((SECONDS - boot_started)) s"

# The inventory: each host reached through its own namespace's loopback.
vault_pass=$scratch/vault-pass
head -c 24 /dev/urandom | base64 >"$vault_pass"
inventory=$scratch/inventory
mkdir -p "$inventory/host_vars"
{
  echo "all:"
  echo "  children:"
  echo "    monitored:"
  echo "      hosts:"
  for host in "${hosts[@]}"; do
    echo "        $host:"
    echo "          ansible_ssh_common_args: \"-o ProxyCommand='nsenter -t $(host_pid1 "$host") -n nc 127.0.0.1 22'\""
  done
  echo "      vars:"
  echo "        ansible_host: 127.0.0.1"
  echo "        ansible_user: root"
  echo "        ansible_ssh_private_key_file: $scratch/id_ed25519"
  echo "        talvorn_agent_source: deb"
  echo "        talvorn_agent_deb: $deb"
  echo "        talvorn_agent_gateway: $GATEWAY"
  echo "        talvorn_agent_ou: 2e7f4b1c-93d5-4a60-b8e2-6c1d0f9a3b57"
  echo "        talvorn_agent_api_key_id: $key_id"
  echo "        talvorn_agent_api_key_secret: \"{{ vault_api_key_secret }}\""
} >"$inventory/hosts.yml"
# host_vars/HOST.yml: the host's secret, encrypted with ansible-vault.
write_host_vars() {
  local host=$1 secret=$2
  {
    [ "$host" = web3 ] && echo "talvorn_agent_source: binary" &&
      echo "talvorn_agent_binary: $TALVORN_BINARY"
    ansible-vault encrypt_string --vault-password-file "$vault_pass" --name vault_api_key_secret \
      "$secret" 2>/dev/null
  } >"$inventory/host_vars/$host.yml"
}
for host in "${hosts[@]}"; do write_host_vars "$host" "${good_secret[$host]}"; done

export ANSIBLE_CONFIG=$top/deploy/ansible/ansible.cfg
export ANSIBLE_HOME=$scratch/ansible-home ANSIBLE_LOCAL_TEMP=$scratch/ansible-tmp
export ANSIBLE_LOG_PATH=$scratch/ansible.log ANSIBLE_NOCOLOR=1 ANSIBLE_HOST_KEY_CHECKING=False
export ANSIBLE_SSH_ARGS="-o ControlMaster=no -o UserKnownHostsFile=/dev/null -o StrictHostKeyChecking=no -o LogLevel=ERROR"
export ANSIBLE_FORKS=3

# run_playbook LABEL: runs site.yml; its output is in $scratch/LABEL.out,
# its status in $status.
run_playbook() {
  local label=$1 started=$SECONDS
  status=0
  ansible-playbook -v -i "$inventory/hosts.yml" --vault-password-file "$vault_pass" \
    "$top/deploy/ansible/site.yml" >"$scratch/$label.out" 2>&1 || status=$?
  echo "$label: ansible-playbook took $((SECONDS - started)) s, status $status"
}

# recap HOST LABEL: the host's PLAY RECAP counters, e.g. "changed=3 failed=0".
recap() {
  sed -n "s/^$1 *: .*\(changed=[0-9]*\) .*\(failed=[0-9]*\).*/\1 \2/p" "$scratch/$2.out"
}

show_on_failure() { cat "$scratch/$1.out" >&2; }

# --- 1. first rollout
run_playbook first
[ "$status" -eq 0 ] || { show_on_failure first; fail "first rollout: status $status"; }
declare -A entity
for host in "${hosts[@]}"; do
  entity[$host]=$(host_read "$host" /var/lib/tvn-collector-agent/entity_id)
  [[ $(recap "$host" first) =~ ^changed=[1-9][0-9]*\ failed=0$ ]] ||
    { show_on_failure first; fail "first rollout: $host recap $(recap "$host" first)"; }
  assert_contains "$(cat "$scratch/first.out")" \
    "talvorn-linux-agent deployed on $host: new entity ID ${entity[$host]}" "first rollout: $host report"
  assert_eq $'active\nactive\nactive' \
    "$(host_exec "$host" systemctl is-active otel-collector otel-custom-metrics otel-process-metrics)" \
    "first rollout: services on $host"
  assert_contains "$(host_read "$host" /etc/otel-collector/otel-collector.env)" \
    "GATEWAY_TOKEN=${token[$host]}" "first rollout: $host exchanged its API key"
done
host_exec web1 dpkg-query -W -f='${Status}' talvorn-linux-agent | grep -q 'install ok installed' ||
  fail "web1 has no talvorn-linux-agent package"
host_exec web3 test -x /usr/local/sbin/talvorn-linux-agent || fail "web3 has no installer binary"

# --- 2. rerun: nothing changes
run_playbook rerun
[ "$status" -eq 0 ] || { show_on_failure rerun; fail "rerun: status $status"; }
for host in "${hosts[@]}"; do
  assert_eq "changed=0 failed=0" "$(recap "$host" rerun)" "rerun: $host recap"
  assert_contains "$(cat "$scratch/rerun.out")" \
    "talvorn-linux-agent deployed on $host: existing entity ID ${entity[$host]} (reinstallation)" \
    "rerun: $host report"
done

# --- 3. web3's key is refused: web3 fails alone, with the installer's error
write_host_vars web3 "$refused_secret"
run_playbook refused
[ "$status" -ne 0 ] || { show_on_failure refused; fail "refused key: ansible-playbook succeeded"; }
assert_eq "changed=0 failed=1" "$(recap web3 refused)" "refused key: web3 recap"
for host in web1 web2; do
  assert_eq "changed=0 failed=0" "$(recap "$host" refused)" "refused key: $host recap"
done
failures=$(grep '^fatal: ' "$scratch/refused.out" || true)
assert_eq 1 "$(grep -c . <<<"$failures")" "refused key: one failed host"
assert_contains "$failures" 'fatal: [web3]: FAILED! => {"changed": false, "msg": "[ERROR] Deployment failed: failed to exchange API key for token: token exchange returned 401: {\"error\":\"invalid API key\"}' \
  "refused key: web3's error"
assert_eq $'active\nactive\nactive' \
  "$(host_exec web3 systemctl is-active otel-collector otel-custom-metrics otel-process-metrics)" \
  "refused key: web3 keeps its running services"

# --- no secret anywhere it could leak to
secrets=("${good_secret[@]}" "${token[@]}" "$refused_secret")
for secret in "${secrets[@]}"; do
  if grep -r -l -F -- "$secret" "$scratch"/*.out "$ANSIBLE_LOG_PATH"; then
    fail "secret $secret appears in Ansible's output or log"
  fi
  for host in "${hosts[@]}"; do
    if host_exec "$host" journalctl -o cat --no-pager | grep -q -F -- "$secret"; then
      fail "secret $secret appears in $host's journal"
    fi
    if host_exec "$host" grep -r -l -F -- "$secret" /root /tmp /var/tmp /var/cache; then
      fail "secret $secret is left in a file on $host"
    fi
  done
done
echo "ansible rollout: 3 hosts installed, rerun unchanged, refused key fails alone; no secret leaked"
