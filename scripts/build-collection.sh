#!/usr/bin/env bash
# build-collection.sh [BUILD_DIR [VERSION]]
#
# Packages the Ansible role of deploy/ansible as the collection
# talvorn.linux_agent: assembles the collection's tree in
# BUILD_DIR/ansible-collection/talvorn/linux_agent from the role as it is in
# the tree, then builds BUILD_DIR/talvorn-linux_agent-VERSION.tar.gz with
# `ansible-galaxy collection build` (offline: the collection depends on
# nothing). BUILD_DIR defaults to build, VERSION to the CMake project's.
#
# The role stays usable as a folder (deploy/ansible/roles/talvorn_agent,
# with its library/, action_plugins/ and module_utils/); in the collection
# those become plugins/modules, plugins/action and plugins/module_utils,
# and the collection's copy of the role names its module by its full name
# (talvorn.linux_agent.NAME): a collection's role does not load plugins
# from its own folders. The collection also carries the example playbook
# as talvorn.linux_agent.site, and the play's report
# (deploy/ansible/callback_plugins) as a callback.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$top/build}
version=${2:-$(sed -n 's/^project(talvorn-linux-agent VERSION \([0-9.]*\).*/\1/p' "$top/CMakeLists.txt")}
namespace=talvorn
name=linux_agent
prefix=$namespace.$name
role=$top/deploy/ansible/roles/talvorn_agent

[ -n "$version" ] || { echo "build-collection: no version" >&2; exit 1; }
mkdir -p "$build"
build=$(cd "$build" && pwd)
tree=$build/ansible-collection/$namespace/$name
rm -rf "$tree"
mkdir -p "$tree/roles" "$tree/plugins" "$tree/meta" "$tree/playbooks"

# plugin_names FOLDER: the plugins of one of the role's plugin folders, by
# the names tasks and imports use (their file names).
plugin_names() {
  local file
  for file in "$role/$1"/*.py; do
    [ -e "$file" ] && basename "$file" .py
  done
  return 0
}

# The role without its plugin folders; the plugins where a collection
# keeps them.
for part in "$role"/*; do
  case ${part##*/} in
    library | action_plugins | module_utils) ;;
    *) mkdir -p "$tree/roles/talvorn_agent" && cp -R "$part" "$tree/roles/talvorn_agent/" ;;
  esac
done
declare -A plugin_folder=([library]=modules [action_plugins]=action [module_utils]=module_utils)
for folder in "${!plugin_folder[@]}"; do
  [ -d "$role/$folder" ] || continue
  mkdir -p "$tree/plugins/${plugin_folder[$folder]}"
  cp "$role/$folder"/*.py "$tree/plugins/${plugin_folder[$folder]}/"
done

# The play's report, a callback beside the playbook; it reads the role's
# shared code, which the collection keeps in plugins/module_utils.
if [ -d "$top/deploy/ansible/callback_plugins" ]; then
  mkdir -p "$tree/plugins/callback"
  cp "$top/deploy/ansible/callback_plugins"/*.py "$tree/plugins/callback/"
  sed -i 's/"\.\.", "roles", "talvorn_agent", "module_utils"/"..", "module_utils"/' "$tree/plugins/callback"/*.py
fi

# The full names. Tasks: a module as a task's key; the playbook's role; the
# plugins' imports of the role's module_utils.
sed_tasks=()
while read -r module; do
  [ -n "$module" ] && sed_tasks+=(-e "s/^\([[:space:]]*\(- \)\{0,1\}\)$module:/\1$prefix.$module:/")
done < <(plugin_names library)
if [ ${#sed_tasks[@]} -gt 0 ]; then
  find "$tree/roles" -name '*.yml' -exec sed -i "${sed_tasks[@]}" {} +
fi
sed -e "s/^\([[:space:]]*- \)talvorn_agent$/\1$prefix.talvorn_agent/" \
  "$top/deploy/ansible/site.yml" >"$tree/playbooks/site.yml"
sed_imports=()
while read -r util; do
  [ -n "$util" ] && sed_imports+=(-e "s/\bansible\.module_utils\.$util\b/ansible_collections.$namespace.$name.plugins.module_utils.$util/g")
done < <(plugin_names module_utils)
if [ ${#sed_imports[@]} -gt 0 ]; then
  find "$tree/plugins" -name '*.py' -exec sed -i "${sed_imports[@]}" {} +
fi

cat >"$tree/galaxy.yml" <<EOF
---
namespace: $namespace
name: $name
version: $version
readme: README.md
authors:
  - talvorn-linux-agent maintainers <agent-maintainers@talvorn.example>
description: Rolls the Linux host monitoring agent out to a fleet with talvorn-linux-agent
license_file: LICENSE
tags: [monitoring, linux, opentelemetry]
dependencies: {}
repository: https://talvorn.example/talvorn-linux-agent
EOF
cat >"$tree/meta/runtime.yml" <<'EOF'
---
requires_ansible: ">=2.14.0"
EOF
cp "$top/packaging/debian/copyright" "$tree/LICENSE"
# ansible-lint's known exceptions, at the collection's paths.
sed -e 's/^site\.yml /playbooks\/site.yml /' "$top/deploy/ansible/.ansible-lint-ignore" \
  >"$tree/.ansible-lint-ignore"
cat >"$tree/CHANGELOG.md" <<EOF
# Changelog

## $version

The role talvorn_agent with its module and action, and the play's
report as a callback, as in
talvorn-linux-agent $version.
EOF
{
  cat <<EOF
# Ansible collection $prefix $version

The role \`$prefix.talvorn_agent\` rolls talvorn-linux-agent out to a
fleet; the module \`$prefix.talvorn_agent\` is the role's one call on each
host (\`ansible-doc $prefix.talvorn_agent\`). The playbook
\`$prefix.site\` runs the role on the hosts of the group \`monitored\`:

    ansible-galaxy collection install talvorn-linux_agent-$version.tar.gz
    ansible-playbook -i inventory/hosts.yml $prefix.site --ask-vault-pass

or, in a playbook of your own:

    - hosts: monitored
      remote_user: root
      gather_facts: false
      roles:
        - $prefix.talvorn_agent

with these settings in \`ansible.cfg\` (\`pipelining\` keeps the module's
arguments, secrets included, off the hosts' disks; the callback prints the
play's report):

    [defaults]
    callbacks_enabled = $prefix.talvorn_agent_report
    gathering = explicit
    interpreter_python = /usr/bin/python3

    [ssh_connection]
    pipelining = true

What follows is the role's guide from talvorn-linux-agent's source tree;
read \`library/\`, \`action_plugins/\` and \`callback_plugins/\` there as the
collection's \`plugins/modules\`, \`plugins/action\` and \`plugins/callback\`.

EOF
  sed '1d' "$top/deploy/ansible/README.md"
} >"$tree/README.md"

ansible-galaxy collection build --force --output-path "$build" "$tree" >/dev/null
tarball=$build/$namespace-$name-$version.tar.gz
[ -f "$tarball" ] || { echo "build-collection: no $tarball" >&2; exit 1; }
echo "build-collection: $tarball"
