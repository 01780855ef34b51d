#!/usr/bin/env bash
# rebuild-base-image.sh [RELEASE] [INSTALLER_BINARY]
#
# Builds the sandbox hosts' base image of RELEASE (default sid) again from
# today's Debian mirror, replacing the cached one. Sid's image is built once
# per machine and kept; run this to prove the agent on the newest sid, then
# record its systemd version in docs/hosts-and-releases.md's table of
# releases. Run it while no sandbox host of that release is running. Prints
# the new tree and the image's systemd version.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
release=${1:-sid}
binary=${2:-$top/build/talvorn-linux-agent}
[ -x "$binary" ] || binary=""
tree=$(bash "$top/tests/e2e/lib/base-image.sh" --release "$release" --rebuild ${binary:+"$binary"})
echo "$tree"
# shellcheck disable=SC2016 # a dpkg-query format
echo "systemd in the $release image: $(chroot "$tree" dpkg-query -W -f='${Version}' systemd)"
