#!/usr/bin/env bash
# ansible-venv.sh NAME [BUILD_DIR]
#
# Makes (once per content of its requirements file) the Python virtual
# environment BUILD_DIR/ansible-venv/NAME with pip, from
# tests/ansible/requirements-NAME.txt (ansible-core and the unit tests'
# packages, pinned), and prints its folder. BUILD_DIR defaults to build.
# Uses the machine's python3 (Debian 12's 3.11).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
name=${1:?usage: ansible-venv.sh NAME [BUILD_DIR]}
requirements=$top/tests/ansible/requirements-$name.txt
[ -f "$requirements" ] || { echo "ansible-venv: no $requirements" >&2; exit 1; }
build=${2:-$top/build}
venv=$build/ansible-venv/$name
wanted=$(sha256sum <"$requirements" | cut -c1-64)
# Two tests may want the same environment at once: one makes it.
mkdir -p "$build/ansible-venv"
exec 9>"$build/ansible-venv/.$name.lock"
flock 9
if [ "$(cat "$venv/requirements.sha256" 2>/dev/null)" != "$wanted" ]; then
  rm -rf "$venv"
  /usr/bin/python3 -m venv "$venv"
  "$venv/bin/pip" install --quiet --disable-pip-version-check --no-input -r "$requirements" >&2
  echo "$wanted" >"$venv/requirements.sha256"
fi
echo "$venv"
