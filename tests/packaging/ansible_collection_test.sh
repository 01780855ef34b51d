#!/usr/bin/env bash
# The Ansible collection talvorn.linux_agent, built from the tree
# (scripts/build-collection.sh): the tarball holds the tree's plugins, role
# and playbook, the collection's role names its plugins by their full names, it installs
# offline into a collections path of its own, ansible-doc shows the module
# under its full name from there, and the collection is ansible-lint clean.
# The rollout from the installed collection: tests/e2e/ansible_collection_test.sh.
set -euo pipefail
version=${TALVORN_VERSION:?}
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
# shellcheck source=../support/assert.sh
source "$(dirname "$0")/../support/assert.sh"
keep_going
export ANSIBLE_HOME=$out/ansible-home ANSIBLE_LOCAL_TEMP=$out/ansible-tmp ANSIBLE_NOCOLOR=1
# ansible-lint's cache (ansible-compat's) goes with the test, not into ~/.cache.
export XDG_CACHE_HOME=$out/cache

tree=${TALVORN_SOURCE_DIR:?}/deploy/ansible_collections/talvorn/linux_agent
assert_eq "version: $version" "$(grep '^version:' "$tree/galaxy.yml")" "galaxy.yml's version, the project's"
bash "$TALVORN_SOURCE_DIR/scripts/build-collection.sh" "$out" >"$out/build.log" 2>&1 ||
  { cat "$out/build.log" >&2; exit 1; }
tarball=$out/talvorn-linux_agent-$version.tar.gz
[ -f "$tarball" ] || { fail "no collection at $tarball"; exit 1; }

# Every plugin, the role, its argument specification and the playbook, as
# they are in the tree: what a user installs; not the tests, their
# sanity ignores or output, nor the lint exceptions.
files=$(tar -tzf "$tarball" | sort)
for file in "$tree"/plugins/*/*.py; do
  assert_contains "$files" "${file#"$tree"/}" "tarball"
done
for path in MANIFEST.json meta/runtime.yml roles/talvorn_agent/tasks/main.yml \
    roles/talvorn_agent/defaults/main.yml roles/talvorn_agent/meta/argument_specs.yml playbooks/site.yml; do
  assert_contains "$files" "$path" "tarball"
done
for path in tests/ .ansible-lint-ignore; do
  assert_not_contains "$files" "$path" "tarball"
done

# The collection's role and playbook reach the module by its full name
# only; an unqualified name would not load in a collection's role.
assert_eq "" "$(grep -rnE '\| *talvorn_agent_|^ *talvorn_agent:' "$tree/roles" "$tree/playbooks" || true)" \
  "unqualified plugin names in the collection's role"
assert_contains "$(cat "$tree/roles/talvorn_agent/tasks/main.yml")" "  talvorn.linux_agent.talvorn_agent:" \
  "the role's module call"
assert_contains "$(cat "$tree/playbooks/site.yml")" "        name: talvorn.linux_agent.talvorn_agent" \
  "the playbook's role"

collections=$out/collections
ansible-galaxy collection install --offline -p "$collections" "$tarball" >"$out/install.log" 2>&1 ||
  { cat "$out/install.log" >&2; fail "ansible-galaxy collection install failed"; }
export ANSIBLE_COLLECTIONS_PATH=$collections
doc=$(ansible-doc talvorn.linux_agent.talvorn_agent 2>&1) || fail "ansible-doc failed: $doc"
assert_eq "> TALVORN.LINUX_AGENT.TALVORN_AGENT    ($collections/ansible_collections/talvorn/linux_agent/plugins/modules/talvorn_agent.py)" \
  "$(head -1 <<<"$doc")" "ansible-doc's heading"
assert_contains "$doc" "api_key_secret" "ansible-doc's options"
doc=$(ansible-doc -t callback talvorn.linux_agent.talvorn_agent_report 2>&1) || fail "ansible-doc failed: $doc"
assert_eq "> TALVORN.LINUX_AGENT.TALVORN_AGENT_REPORT    ($collections/ansible_collections/talvorn/linux_agent/plugins/callback/talvorn_agent_report.py)" \
  "$(head -1 <<<"$doc")" "ansible-doc's heading of the callback"

# ansible-lint's production profile on the installed collection, with the
# tree's exceptions (.ansible-lint-ignore, which the tarball leaves out).
lint_status=0
cp "$tree/.ansible-lint-ignore" "$collections/ansible_collections/talvorn/linux_agent/"
(cd "$collections/ansible_collections/talvorn/linux_agent" && ansible-lint --nocolor --profile production) \
  >"$out/lint.log" 2>&1 ||
  lint_status=$?
[ "$lint_status" -eq 0 ] || { cat "$out/lint.log" >&2; fail "ansible-lint exited with status $lint_status"; }

checks_passed || exit 1
echo "collection $(basename "$tarball"): $(wc -l <<<"$files") entries, installed, ansible-doc and ansible-lint clean"
