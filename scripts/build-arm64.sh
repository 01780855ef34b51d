#!/usr/bin/env bash
# build-arm64.sh [DEFAULT_DIR [PORTABLE_DIR]]
#
# Builds the installer for 64-bit Arm hosts on this x86-64 machine, with
# Debian's cross compiler; installs what it needs first
# (scripts/install-deps.sh arm64). Run as root. Gives:
#   build-arm64/talvorn-linux-agent            the default form, against
#                                              Debian 12's arm64 libraries
#   build-arm64/talvorn-linux-agent_VERSION_arm64.deb
#                                              its Debian package
#   build-arm64-portable/talvorn-linux-agent   the portable form, against
#                                              Debian 11's arm64 C library
#                                              (scripts/build-portable.sh)
# and checks that each binary is an AArch64 one and that its --version runs
# under qemu's user-mode emulator (qemu-aarch64-static, called directly: no
# interpreter is registered with the kernel). Prints the portable form's
# glibc floor. The two folders may be given elsewhere.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
default=${1:-$top/build-arm64}
portable=${2:-$top/build-arm64-portable}
cache=${TALVORN_SYSROOT_CACHE:-/var/cache/talvorn-linux-agent}

# step TEXT COMMAND...: runs COMMAND, then prints TEXT and the time it took.
step() {
  local text=$1 start=$SECONDS
  shift
  "$@"
  echo "build-arm64: $text ($((SECONDS - start)) s)"
}

# check BINARY LIBRARY_ROOT: an AArch64 executable whose --version runs
# under the emulator with the loader and libraries of LIBRARY_ROOT.
check() {
  local binary=$1 root=$2 machine out
  machine=$(readelf -h "$binary" | sed -n 's/^ *Machine: *//p')
  [ "$machine" = AArch64 ] || { echo "build-arm64: $binary is built for $machine" >&2; return 1; }
  out=$(qemu-aarch64-static -L "$root" "$binary" --version) ||
    { echo "build-arm64: $binary --version failed under the emulator" >&2; return 1; }
  echo "build-arm64: $binary: $machine, --version under emulation: $out"
}

bash "$top/scripts/install-deps.sh" arm64

configure_default() {
  cmake -S "$top" -B "$default" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_TOOLCHAIN_FILE="$top/cmake/toolchain-arm64.cmake" -DTALVORN_BUILD_TESTS=OFF >/dev/null
  cmake --build "$default" -j2 --target talvorn-linux-agent talvorn-docs
}
step "built $default/talvorn-linux-agent" configure_default
# The package's Depends: dpkg-shlibdeps reads the symbols files of the arm64
# libraries that multiarch installed.
package() {
  cpack --config "$default/CPackConfig.cmake" -B "$default" >"$default/cpack.log" 2>&1 ||
    { cat "$default/cpack.log" >&2; return 1; }
}
step "packaged the arm64 Debian package" package
ls "$default"/talvorn-linux-agent_*_arm64.deb
# The machine's multiarch arm64 C library and libcurl are Debian 12's.
check "$default/talvorn-linux-agent" /

step "built $portable/talvorn-linux-agent" bash "$top/scripts/build-portable.sh" --arch arm64 "$portable"
check "$portable/talvorn-linux-agent" "$cache/sysroot-bullseye-arm64"
