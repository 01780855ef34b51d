#!/usr/bin/env bash
# ansible_test.sh NAME sanity|units [ANSIBLE-TEST ARGS...]
#
# ansible-test on the collection talvorn.linux_agent with the ansible-core
# of tests/ansible/requirements-NAME.txt, in its virtual environment
# (scripts/ansible-venv.sh). ansible-test runs on a copy of the collection
# in a temporary TMP/ansible_collections/talvorn/linux_agent, out of the
# git tree (ansible-test would list only the tree's tracked files there), so
# that runs with both versions at once leave the tree alone; the local
# Python (--python 3.11) runs the tests, and the sanity tests' own
# environments (each ansible-test release pins their linters) are kept in
# BUILD/ansible-test/home-NAME, one per version: two releases of
# ansible-test in one home would make and remove the same environments at
# once (ctest runs a version's sanity and units one after the other). The
# unit tests' tables of cases are the collection's own (tests/unit/cases).
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
name=${1:?usage: ansible_test.sh NAME sanity|units}
command=${2:?usage: ansible_test.sh NAME sanity|units}
shift 2
build=${TALVORN_BUILD_DIR:-$top/build}
venv=$(bash "$top/scripts/ansible-venv.sh" "$name" "$build")
work=$(mktemp -d "${TMPDIR:-/tmp}/ansible-test-$name-$command.XXXXXX")
trap 'rm -rf "$work"' EXIT
home=$build/ansible-test/home-$name
mkdir -p "$work/ansible_collections/talvorn" "$home"
cp -R "$top/deploy/ansible_collections/talvorn/linux_agent" "$work/ansible_collections/talvorn/"
rm -rf "$work/ansible_collections/talvorn/linux_agent/tests/output"
# ansible-test's bootstrap of pip into the sanity tests' environments, as
# tests/ansible/get_pip.py: for the pip version this ansible-test pins.
pip_version=$(sed -n "s/^ *pip='\([0-9.]*\)',\$/\1/p" \
  "$venv"/lib/python3*/site-packages/ansible_test/_internal/python_requirements.py | head -1)
mkdir -p "$home/.ansible/test/cache"
cp "$top/tests/ansible/get_pip.py" "$home/.ansible/test/cache/get_pip_${pip_version//./_}.py"
python=$("$venv/bin/python" -c 'import sys; print("%d.%d" % sys.version_info[:2])')
export PATH=$venv/bin:$PATH HOME=$home ANSIBLE_NOCOLOR=1
cd "$work/ansible_collections/talvorn/linux_agent"
"$venv/bin/ansible" --version >"$work/ansible-version"
head -1 "$work/ansible-version"
case $command in
  # Every sanity test that runs without a container; ansible-test says
  # which it skips and why.
  sanity) ansible-test sanity --python "$python" --color no "$@" ;;
  units) ansible-test units --python "$python" --color no "$@" ;;
  *) echo "ansible_test: sanity or units, not $command" >&2; exit 2 ;;
esac
