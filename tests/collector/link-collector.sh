#!/usr/bin/env bash
# link-collector.sh ARCH LINK
#
# Builds the collector for ARCH (amd64 or arm64), or finds the one this
# machine already built (scripts/build-collector.sh), and points the
# symbolic link LINK at it.
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
path=$(bash "$top/scripts/build-collector.sh" --arch "$1")
mkdir -p "$(dirname "$2")"
ln -sfn "$path" "$2"
echo "$2 -> $path"
"$2" --version
