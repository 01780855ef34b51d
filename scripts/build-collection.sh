#!/usr/bin/env bash
# build-collection.sh [BUILD_DIR]
#
# Builds the Ansible collection talvorn.linux_agent, kept in the tree at
# deploy/ansible_collections/talvorn/linux_agent, into
# BUILD_DIR/talvorn-linux_agent-VERSION.tar.gz (VERSION: galaxy.yml's) with
# `ansible-galaxy collection build`, offline: the collection depends on
# nothing. BUILD_DIR defaults to build.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$top/build}
mkdir -p "$build"
build=$(cd "$build" && pwd)
collection=$top/deploy/ansible_collections/talvorn/linux_agent
version=$(sed -n 's/^version: *//p' "$collection/galaxy.yml")
ansible-galaxy collection build --force --output-path "$build" "$collection" >/dev/null
tarball=$build/talvorn-linux_agent-$version.tar.gz
[ -f "$tarball" ] || { echo "build-collection: no $tarball" >&2; exit 1; }
echo "build-collection: $tarball"
