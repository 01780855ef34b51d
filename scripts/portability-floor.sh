#!/usr/bin/env bash
# portability-floor.sh [BINARY]
#
# Prints what a binary asks of the host it runs on: the highest GLIBC symbol
# version it needs (the oldest C library that can load it), the symbols that
# need that version, and its NEEDED shared libraries. BINARY defaults to
# build/talvorn-linux-agent.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
binary=${1:-$top/build/talvorn-linux-agent}
[ -f "$binary" ] || { echo "portability-floor.sh: no binary at $binary" >&2; exit 1; }

# objdump -T lists each dynamic symbol with its version, e.g.
#   0000000000000000      DF *UND*  0000000000000000 (GLIBC_2.34) __libc_start_main
# This machine's objdump reads x86 files only; binutils-aarch64-linux-gnu
# (with the cross compiler) has one for Arm.
objdump=objdump
if readelf -h "$binary" | grep -q 'Machine:.*AArch64'; then
  objdump=aarch64-linux-gnu-objdump
fi
symbols=$("$objdump" -T "$binary")
floor=$(grep -o 'GLIBC_[0-9][0-9.]*' <<<"$symbols" | sort -u -V | tail -n 1)
if [ -z "$floor" ]; then
  echo "portability-floor.sh: $binary needs no versioned GLIBC symbol" >&2
  exit 1
fi

echo "binary: $binary"
echo "glibc floor: $floor"
echo "symbols needing $floor:"
grep -F "($floor)" <<<"$symbols" | awk '{ print "  " $NF }' | sort -u
echo "other symbol versions:"
grep -o '([A-Z][A-Za-z_]*_[0-9][0-9.]*)' <<<"$symbols" | tr -d '()' |
  grep -v '^GLIBC_' | sort -u -V | sed 's/^/  /' || echo "  (none)"
echo "needed shared libraries:"
readelf -d "$binary" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/  \1/p'
