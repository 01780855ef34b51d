#!/usr/bin/env bash
# build-portable.sh [--arch arm64] [BUILD_DIR]
#
# Builds the installer against Debian 11 (bullseye)'s C library, with this
# machine's compiler: the binary then runs on distributions whose C library
# is as old as bullseye's (glibc 2.31), not only on those as new as the one
# that built it. The development files of bullseye are unpacked once into a
# sysroot from Debian's mirror (debootstrap, about 2 minutes) and kept in
# TALVORN_SYSROOT_CACHE (default /var/cache/talvorn-linux-agent). Prints the
# binary's floor at the end. Run as root (debootstrap needs it).
#
# With --arch arm64, the same for 64-bit Arm with Debian's cross compiler
# (cmake/toolchain-arm64.cmake): the sysroot is made of bullseye's arm64
# packages, downloaded and unpacked without running any of them (nothing is
# emulated; about a minute). BUILD_DIR defaults to build-portable, or
# build-arm64-portable.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
arch=
if [ "${1:-}" = --arch ]; then
  [ "${2:-}" = arm64 ] || { echo "build-portable.sh: --arch takes arm64" >&2; exit 2; }
  arch=arm64
  shift 2
fi
cache=${TALVORN_SYSROOT_CACHE:-/var/cache/talvorn-linux-agent}
suite=bullseye
mirror=${TALVORN_DEBIAN_MIRROR:-http://deb.debian.org/debian}
include=libc6-dev,libcurl4-openssl-dev,libssl-dev,nlohmann-json3-dev
if [ -z "$arch" ]; then
  build=${1:-$top/build-portable}
  name=sysroot-$suite
  toolchain=$top/cmake/toolchain-sysroot.cmake
else
  build=${1:-$top/build-arm64-portable}
  name=sysroot-$suite-$arch
  toolchain=$top/cmake/toolchain-arm64.cmake
fi
sysroot=$cache/$name

mkdir -p "$cache"
exec 9>"$cache/$name.lock"
flock 9
if [ ! -e "$sysroot/.complete" ]; then
  rm -rf "$sysroot"
  if [ -z "$arch" ]; then
    debootstrap --variant=minbase --include="$include" "$suite" "$sysroot" "$mirror"
  else
    # --foreign stops before running the target's programs: every package is
    # downloaded and the essential ones unpacked. A sysroot needs only the
    # files, so the rest are unpacked the same way, through the /usr merge
    # that debootstrap laid out.
    debootstrap --foreign --arch="$arch" --variant=minbase --include="$include" \
      "$suite" "$sysroot" "$mirror"
    for deb in "$sysroot"/var/cache/apt/archives/*.deb; do
      dpkg-deb --fsys-tarfile "$deb" | tar -x --keep-directory-symlink -C "$sysroot"
    done
    rm -f "$sysroot"/var/cache/apt/archives/*.deb
  fi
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
  -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
  -DTALVORN_SYSROOT="$sysroot" -DTALVORN_BUILD_TESTS=OFF
cmake --build "$build" -j2 --target talvorn-linux-agent
"$top/scripts/portability-floor.sh" "$build/talvorn-linux-agent"
