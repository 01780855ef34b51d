#!/usr/bin/env bash
# link-collector.sh ARCH LINK [MANIFEST]
#
# Builds the collector for ARCH (amd64 or arm64) from MANIFEST
# (tests/collector/manifest.yaml unless named), or finds the one this
# machine already built (scripts/build-collector.sh), and points the
# symbolic link LINK at it.
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
path=$(bash "$top/scripts/build-collector.sh" --manifest "${3:-$top/tests/collector/manifest.yaml}" --arch "$1")
mkdir -p "$(dirname "$2")"
ln -sfn "$path" "$2"
echo "$2 -> $path"
"$2" --version
