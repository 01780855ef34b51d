# shellcheck shell=bash
# Fleet rollouts with the Ansible role: sandbox hosts reached over SSH, an
# inventory, ansible-playbook runs and what they reported.
#
#   source "$TALVORN_SOURCE_DIR/tests/e2e/lib/rollout.sh"
#   rollout_package                       # the .deb, in $ROLLOUT_DEB
#   rollout_host web1                     # booted, sshd keyed, no installer
#   scenario_servers web1 --token ...     # as in scenario.sh
#   rollout_inventory web1 web2           # group vars on standard input
#   rollout_host_vars web1 [SECRET]       # host vars on standard input,
#                                         # SECRET as vault_secret (vault)
#   run_playbook first                    # $ROLLOUT/first.out, $PLAYBOOK_STATUS
#   recap web1 first                      # "changed=N failed=N"
#   report first                          # the play's report
#   mirror_requests web1                  # requests the release site got
#   gateway_requests web1                 # requests the gateway got

# shellcheck source=scenario.sh
source "$TALVORN_SOURCE_DIR/tests/e2e/lib/scenario.sh"

ROLLOUT=$SCENARIO_WORK/rollout
mkdir -p "$ROLLOUT/inventory/host_vars"
ssh-keygen -q -t ed25519 -N '' -C rollout-test -f "$ROLLOUT/id_ed25519"
head -c 24 /dev/urandom | base64 >"$ROLLOUT/vault-pass"

# TALVORN_ANSIBLE_CORE=NAME runs Ansible from the virtual environment of
# tests/ansible/requirements-NAME.txt (scripts/ansible-venv.sh, e.g. 2.19,
# the newest ansible-core); unset, the machine's (Debian's 2.14).
if [ -n "${TALVORN_ANSIBLE_CORE:-}" ]; then
  ansible_venv=$(bash "$TALVORN_SOURCE_DIR/scripts/ansible-venv.sh" "$TALVORN_ANSIBLE_CORE" "${TALVORN_BUILD_DIR:?}") ||
    fail "no ansible-core $TALVORN_ANSIBLE_CORE environment"
  export PATH=$ansible_venv/bin:$PATH
fi
echo "rollout: $(ansible --version 2>/dev/null | head -1 || true)"
export ANSIBLE_CONFIG=$TALVORN_SOURCE_DIR/deploy/ansible/ansible.cfg
export ANSIBLE_HOME=$ROLLOUT/ansible-home ANSIBLE_LOCAL_TEMP=$ROLLOUT/ansible-tmp
export ANSIBLE_LOG_PATH=$ROLLOUT/ansible.log ANSIBLE_NOCOLOR=1 ANSIBLE_HOST_KEY_CHECKING=False
export ANSIBLE_SSH_ARGS="-o UserKnownHostsFile=/dev/null -o StrictHostKeyChecking=no -o LogLevel=ERROR"

# rollout_package: builds the Debian package into $ROLLOUT_DEB.
rollout_package() {
  cpack --config "${TALVORN_BUILD_DIR:?}/CPackConfig.cmake" -B "$ROLLOUT/package" \
    >"$ROLLOUT/cpack.log" 2>&1 || { cat "$ROLLOUT/cpack.log" >&2; fail "cpack failed"; }
  ROLLOUT_DEB=$(echo "$ROLLOUT"/package/talvorn-linux-agent_*.deb)
  [ -f "$ROLLOUT_DEB" ] || fail "no package in $ROLLOUT/package"
}

# rollout_host HOST: a booted host that Ansible reaches as root over SSH;
# Ansible brings the installer, so the host starts without it.
rollout_host() {
  scenario_host "$1"
  host_exec "$1" rm /usr/local/sbin/talvorn-linux-agent
  host_exec "$1" install -d -m 0700 /root/.ssh
  host_copy_in "$1" "$ROLLOUT/id_ed25519.pub" /root/.ssh/authorized_keys 0600
}

# rollout_inventory HOST...: the inventory of group "monitored", each host
# reached through its own network namespace's loopback; standard input
# holds further group variables (YAML lines, indented by 8).
rollout_inventory() {
  local host
  {
    echo "all:"
    echo "  children:"
    echo "    monitored:"
    echo "      hosts:"
    for host in "$@"; do
      echo "        $host:"
      # One SSH connection per host for a whole play, not one per task;
      # every host is 127.0.0.1 to SSH, so each gets its own socket.
      echo "          ansible_ssh_common_args: \"-o ProxyCommand='nsenter -t $(host_pid1 "$host") -n nc 127.0.0.1 22'" \
        "-o ControlMaster=auto -o ControlPersist=20s -o ControlPath=$ROLLOUT/ssh-$host\""
    done
    echo "      vars:"
    echo "        ansible_host: 127.0.0.1"
    echo "        ansible_user: root"
    echo "        ansible_ssh_private_key_file: $ROLLOUT/id_ed25519"
    cat
  } >"$ROLLOUT/inventory/hosts.yml"
}

# rollout_host_vars HOST [SECRET]: the host's variables (YAML on standard
# input) and, given SECRET, the variable vault_secret holding it,
# encrypted with ansible-vault.
rollout_host_vars() {
  local host=$1
  {
    cat
    if [ $# -gt 1 ]; then
      ansible-vault encrypt_string --vault-password-file "$ROLLOUT/vault-pass" --name vault_secret \
        "$2" 2>/dev/null
    fi
  } >"$ROLLOUT/inventory/host_vars/$host.yml"
}

# run_playbook LABEL [ARGS...]: runs site.yml (or the playbook named by
# ROLLOUT_PLAYBOOK) with forks enough for every host; its output is in
# $ROLLOUT/LABEL.out, its status in $PLAYBOOK_STATUS.
run_playbook() {
  local label=$1 started=$SECONDS
  shift
  PLAYBOOK_STATUS=0
  ansible-playbook -v -f 20 -i "$ROLLOUT/inventory/hosts.yml" --vault-password-file "$ROLLOUT/vault-pass" \
    "$@" "${ROLLOUT_PLAYBOOK:-$TALVORN_SOURCE_DIR/deploy/ansible/site.yml}" >"$ROLLOUT/$label.out" 2>&1 ||
    PLAYBOOK_STATUS=$?
  echo "$label: ansible-playbook took $((SECONDS - started)) s, status $PLAYBOOK_STATUS"
}

# playbook_ok LABEL: fails the test unless the run succeeded.
playbook_ok() {
  [ "$PLAYBOOK_STATUS" -eq 0 ] || { cat "$ROLLOUT/$1.out" >&2; fail "$1: ansible-playbook status $PLAYBOOK_STATUS"; }
}

# recap HOST LABEL: the host's PLAY RECAP counters, e.g. "changed=3 failed=0".
recap() {
  sed -n "s/^$1 *: .*\(changed=[0-9]*\) .*\(failed=[0-9]*\).*/\1 \2/p" "$ROLLOUT/$2.out"
}

# assert_recap HOST LABEL changed|ok|failed: what the run did on the host.
assert_recap() {
  local got
  got=$(recap "$1" "$2")
  case $3 in
    changed) [[ $got =~ ^changed=[1-9][0-9]*\ failed=0$ ]] ;;
    ok) [ "$got" = "changed=0 failed=0" ] ;;
    failed) [[ $got =~ ^changed=[0-9]+\ failed=1$ ]] ;;
  esac || { cat "$ROLLOUT/$2.out" >&2; fail "$2: $1 expected $3, recap: $got"; }
}

# report LABEL: the play's report (the collection's callback) in
# $ROLLOUT/LABEL.out, without its title.
report() {
  sed -n '/^TALVORN AGENT REPORT/,/^$/p' "$ROLLOUT/$1.out" | sed '1d;/^$/d'
}

# mirror_requests HOST: how many requests the host's release site received.
mirror_requests() {
  _requests "$(scenario_file "$1" mirror.jsonl)"
}

# gateway_requests HOST: how many requests the host's gateway received.
gateway_requests() {
  _requests "$(scenario_file "$1" gateway.jsonl)"
}

_requests() {
  if [ -f "$1" ]; then grep -c . "$1" || true; else echo 0; fi
}

# agent_services HOST: the three services' states, one a line.
agent_services() {
  host_exec "$1" systemctl is-active otel-collector otel-custom-metrics otel-process-metrics || true
}
