#!/usr/bin/env bash
# build-portable.sh [BUILD_DIR]
#
# Builds the installer against Debian 11 (bullseye)'s C library, with this
# machine's compiler: the binary then runs on distributions whose C library
# is as old as bullseye's (glibc 2.31), not only on those as new as the one
# that built it. The development files of bullseye are unpacked once into a
# sysroot from Debian's mirror (debootstrap, about 2 minutes) and kept in
# TALVORN_SYSROOT_CACHE (default /var/cache/talvorn-linux-agent). Prints the
# binary's floor at the end. Run as root (debootstrap needs it).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$top/build-portable}
cache=${TALVORN_SYSROOT_CACHE:-/var/cache/talvorn-linux-agent}
suite=bullseye
sysroot=$cache/sysroot-$suite
mirror=${TALVORN_DEBIAN_MIRROR:-http://deb.debian.org/debian}

mkdir -p "$cache"
exec 9>"$cache/sysroot-$suite.lock"
flock 9
if [ ! -e "$sysroot/.complete" ]; then
  rm -rf "$sysroot"
  debootstrap --variant=minbase \
    --include=libc6-dev,libcurl4-openssl-dev,libssl-dev,nlohmann-json3-dev \
    "$suite" "$sysroot" "$mirror"
  # Absolute links inside the tree (ld-linux-x86-64.so.2 -> /lib/...) would
  # point into this machine: make them relative to the sysroot.
  find "$sysroot" -type l -lname '/*' -print0 |
    while IFS= read -r -d '' link; do
      target=$(readlink "$link")
      ln -sfn "$(realpath -m --relative-to="$(dirname "$link")" "$sysroot$target")" "$link"
    done
  touch "$sysroot/.complete"
fi
flock -u 9

cmake -S "$top" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_TOOLCHAIN_FILE="$top/cmake/toolchain-sysroot.cmake" \
  -DTALVORN_SYSROOT="$sysroot" -DTALVORN_BUILD_TESTS=OFF
cmake --build "$build" -j2 --target talvorn-linux-agent
"$top/scripts/portability-floor.sh" "$build/talvorn-linux-agent"
