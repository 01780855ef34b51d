#!/usr/bin/env bash
# scripts/build-arm64.sh, run from this x86-64 machine, gives installers for
# 64-bit Arm hosts, built into $TALVORN_BUILD_DIR/arm64 and
# $TALVORN_BUILD_DIR/arm64-portable, where the arm64 sandbox host scenarios
# take them:
#   - the default form, the binary of its Debian package and the portable
#     form are AArch64 executables that run under qemu's user-mode emulator
#     with the libraries they will meet (Debian 12's; Debian 11's for the
#     portable form): --version, and a malformed command line's status 2;
#   - the portable form needs no glibc symbol newer than bullseye's 2.31 and
#     no shared library beyond the C library's own and libcurl, and the C
#     library shims hold on Arm (the probe: exceptions unwound, random
#     device, threads);
#   - the arm64 package passes the package checks (debian_package_test.sh),
#     and has the amd64 package's files, modes and dependencies.
set -euo pipefail
# shellcheck source=../support/assert.sh
source "$(dirname "$0")/../support/assert.sh"
keep_going
top=${TALVORN_SOURCE_DIR:?}
build=${TALVORN_BUILD_DIR:?}
version=${TALVORN_VERSION:?}
default=$build/arm64
portable=$build/arm64-portable
sysroot=${TALVORN_SYSROOT_CACHE:-/var/cache/talvorn-linux-agent}/sysroot-bullseye-arm64

bash "$top/scripts/build-arm64.sh" "$default" "$portable" >&2
deb=$default/talvorn-linux-agent_${version}_arm64.deb
[ -f "$deb" ] || { echo "FAIL: no package at $deb" >&2; exit 1; }

scratch=$(mktemp -d "$build/arm64-test.XXXXXX")
trap 'rm -rf "$scratch"' EXIT
dpkg-deb -x "$deb" "$scratch/deb"

while read -r form binary root; do
  machine=$(readelf -h "$binary" | sed -n 's/^ *Machine: *//p')
  [ "$machine" = AArch64 ] || fail "$form: built for $machine"
  out=$(qemu-aarch64-static -L "$root" "$binary" --version 2>&1) || fail "$form: --version exited with $?"
  [ "$out" = "Talvorn Linux Agent v$version" ] || fail "$form: --version printed: $out"
  status=0
  out=$(qemu-aarch64-static -L "$root" "$binary" --bogus 2>&1) || status=$?
  [ "$status" -eq 2 ] || fail "$form: --bogus exited with $status"
  [ "$(head -n 1 <<<"$out")" = "flag provided but not defined: -bogus" ] || fail "$form: --bogus printed: $out"
done <<FORMS
default $default/talvorn-linux-agent /
packaged $scratch/deb/usr/sbin/talvorn-linux-agent /
portable $portable/talvorn-linux-agent $sysroot
FORMS

report=$("$top/scripts/portability-floor.sh" "$portable/talvorn-linux-agent")
echo "$report" >&2
floor=$(sed -n 's/^glibc floor: GLIBC_//p' <<<"$report")
if [ -z "$floor" ] || [ "$(printf '%s\n' "$floor" 2.31 | sort -V | tail -n 1)" != 2.31 ]; then
  fail "the portable form's glibc floor ${floor:-(none)} is above bullseye's 2.31"
fi
needed=$(sed -n '/^needed shared libraries:/,$p' <<<"$report" | tail -n +2 | tr -d ' ')
[ -n "$needed" ] || fail "no needed shared libraries listed"
for library in $needed; do
  case "$library" in
    ld-linux-aarch64.so.1 | libc.so.6 | libm.so.6 | libdl.so.2 | libpthread.so.0 | libcurl.so.4) ;;
    *) fail "the portable form needs $library" ;;
  esac
done

# The static libcrypto is the installer's own: none of its functions is
# exported, where it would take the place of the host's OpenSSL 3 under the
# host's libcurl (a crash at the first HTTPS request on Debian 12).
exported=$(aarch64-linux-gnu-objdump -T "$portable/talvorn-linux-agent" | awk '!/\*UND\*/ && $NF ~ /^(EVP|CRYPTO|OPENSSL|SSL|ERR|BIO|RAND)_/ { print $NF }')
[ -z "$exported" ] || fail "the portable binary exports $(wc -l <<<"$exported") OpenSSL functions: $(head -n 3 <<<"$exported" | xargs)"

cmake -S "$top/tests/packaging/portable_probe" -B "$scratch/probe" \
  -DCMAKE_TOOLCHAIN_FILE="$top/cmake/toolchain-arm64.cmake" -DTALVORN_SYSROOT="$sysroot" \
  -DTALVORN_SOURCE_DIR="$top" >/dev/null
cmake --build "$scratch/probe" >/dev/null
out=$(qemu-aarch64-static -L "$sysroot" "$scratch/probe/portable_probe" 2>&1) || fail "probe exited with $?"
[ "$out" = $'unwound\nrandom differs\nthread 1' ] || fail "probe printed: $out"

TALVORN_BUILD_DIR=$default TALVORN_PACKAGE_ARCH=arm64 bash "$top/tests/packaging/debian_package_test.sh" ||
  fail "the arm64 package's checks"

# Beside the amd64 package of this build: the same files with the same
# modes, and the same dependencies (versions aside: each names what its own
# architecture's libraries ask).
cpack --config "$build/CPackConfig.cmake" -B "$scratch/amd64" >"$scratch/cpack.log" 2>&1 ||
  { cat "$scratch/cpack.log" >&2; exit 1; }
amd64_deb=$scratch/amd64/talvorn-linux-agent_${version}_amd64.deb
contents() { dpkg-deb -c "$1" | awk '{ print $1, $2, $6 }' | sort -k3; }
depends() { dpkg-deb -f "$1" Depends | sed 's/ ([^)]*)//g'; }
[ "$(contents "$deb")" = "$(contents "$amd64_deb")" ] ||
  fail "the packages' files differ:"$'\n'"$(diff <(contents "$amd64_deb") <(contents "$deb"))"
[ "$(depends "$deb")" = "$(depends "$amd64_deb")" ] ||
  fail "the packages' dependencies differ: amd64 $(depends "$amd64_deb"); arm64 $(depends "$deb")"

checks_passed || exit 1
echo "arm64 build: default, packaged and portable forms are AArch64 and run under emulation;" \
  "portable glibc floor $floor; $(basename "$deb"): Depends $(dpkg-deb -f "$deb" Depends)"
