#!/usr/bin/env bash
# Fleet rollout from the Ansible collection: talvorn.linux_agent is built
# (scripts/build-collection.sh), installed offline into a collections path
# of its own, and its playbook talvorn.linux_agent.site rolls the package
# out to two sandbox hosts, with an ansible.cfg of a playbook kept elsewhere
# (the collection's callback for the play's report): the collection in
# the tree (deploy/ansible_collections) is out of Ansible's reach.
#   1. first rollout: both hosts "changed", services active;
#   2. the package built again from the same build (later, the installer's
#      time stamp moved): the same bytes, and the rollout with it leaves
#      both hosts in place ("ok", no request at their release sites).
set -euo pipefail
# shellcheck source=lib/rollout.sh
source "$TALVORN_SOURCE_DIR/tests/e2e/lib/rollout.sh"
hosts=(c1 c2)
ou=0c3e5a71-4d2b-4f86-9a1e-7b5c2d8f0e64

bash "$TALVORN_SOURCE_DIR/scripts/build-collection.sh" "$ROLLOUT/collection-build" >"$ROLLOUT/collection.log" 2>&1 ||
  { cat "$ROLLOUT/collection.log" >&2; fail "build-collection.sh failed"; }
ansible-galaxy collection install --offline -p "$ROLLOUT/collections" \
  "$ROLLOUT"/collection-build/talvorn-linux_agent-*.tar.gz >>"$ROLLOUT/collection.log" 2>&1 ||
  { cat "$ROLLOUT/collection.log" >&2; fail "ansible-galaxy collection install failed"; }
mkdir -p "$ROLLOUT/no-roles"
cat >"$ROLLOUT/ansible.cfg" <<EOF
[defaults]
collections_path = $ROLLOUT/collections
roles_path = $ROLLOUT/no-roles
callbacks_enabled = talvorn.linux_agent.talvorn_agent_report
interpreter_python = /usr/bin/python3
gathering = explicit

[ssh_connection]
pipelining = true
EOF
export ANSIBLE_CONFIG=$ROLLOUT/ansible.cfg
ROLLOUT_PLAYBOOK=talvorn.linux_agent.site

rollout_package
first_deb=$ROLLOUT_DEB
for host in "${hosts[@]}"; do
  rollout_host "$host"
  scenario_servers "$host"
done
inventory() {
  rollout_inventory "${hosts[@]}" <<EOV
        talvorn_agent_deb: $1
        talvorn_agent_gateway: $GATEWAY
        talvorn_agent_ou: $ou
        talvorn_agent_token: tok-collection-5Hd
EOV
}
inventory "$first_deb"

# --- 1. first rollout
run_playbook first
playbook_ok first
declare -A entity requests
for host in "${hosts[@]}"; do
  assert_recap "$host" first changed
  entity[$host]=$(host_read "$host" /var/lib/tvn-collector-agent/entity_id)
  assert_contains "$(cat "$ROLLOUT/first.out")" \
    "talvorn-linux-agent deployed on $host (no earlier successful run): new entity ID ${entity[$host]}" \
    "first rollout: $host report"
  assert_eq $'active\nactive\nactive' "$(agent_services "$host")" "first rollout: services on $host"
  requests[$host]=$(mirror_requests "$host")
done
# The role and the report came from the installed collection.
assert_contains "$(cat "$ROLLOUT/first.out")" "TASK [talvorn.linux_agent.talvorn_agent : " "first rollout: the role's task"
assert_contains "$(cat "$ROLLOUT/first.out")" "TALVORN AGENT REPORT" "first rollout: the play's report"

# --- 2. the package again: same bytes, nothing reinstalled
touch "$TALVORN_BUILD_DIR/talvorn-linux-agent"
mv "$ROLLOUT/package" "$ROLLOUT/package-first"
first_deb=$ROLLOUT/package-first/$(basename "$first_deb")
rollout_package
cmp "$first_deb" "$ROLLOUT_DEB" || fail "the package built again differs from the first"
inventory "$ROLLOUT_DEB"
run_playbook rebuilt
playbook_ok rebuilt
for host in "${hosts[@]}"; do
  assert_recap "$host" rebuilt ok
  assert_contains "$(cat "$ROLLOUT/rebuilt.out")" \
    "talvorn-linux-agent in place on $host: entity ID ${entity[$host]}, installer not run" \
    "rebuilt package: $host report"
  assert_eq "${requests[$host]}" "$(mirror_requests "$host")" "rebuilt package: release site requests of $host"
done
echo "ansible collection: installed from its tarball, rolled out to two hosts; the package built again changed none"
