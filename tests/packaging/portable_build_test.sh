#!/usr/bin/env bash
# The portable build (scripts/build-portable.sh) gives an installer that
# loads and runs on Debian 11's C library: its glibc floor is at most 2.31,
# it needs no C++ runtime or libcrypto from the host (only the C library's
# own libraries and libcurl.so.4), and it runs inside the bullseye sysroot,
# as does a probe of the C library shims (exceptions, std::random_device,
# threads).
set -euo pipefail
top=${TALVORN_SOURCE_DIR:?}
build=${TALVORN_BUILD_DIR:?}/portable
sysroot=${TALVORN_SYSROOT_CACHE:-/var/cache/talvorn-linux-agent}/sysroot-bullseye
# shellcheck source=../support/assert.sh
source "$(dirname "$0")/../support/assert.sh"
keep_going

report=$("$top/scripts/build-portable.sh" "$build" | tee /dev/stderr | sed -n '/^binary:/,$p')
floor=$(sed -n 's/^glibc floor: GLIBC_//p' <<<"$report")
[ "$(printf '%s\n' "$floor" 2.31 | sort -V | tail -n 1)" = 2.31 ] ||
  fail "glibc floor $floor is above bullseye's 2.31"
# Only libraries that every glibc distribution ships under these names.
needed=$(sed -n '/^needed shared libraries:/,$p' <<<"$report" | tail -n +2 | tr -d ' ')
[ -n "$needed" ] || fail "no needed shared libraries listed"
for library in $needed; do
  case "$library" in
    ld-linux-x86-64.so.2 | ld-linux-aarch64.so.1 | libc.so.6 | libm.so.6 | libdl.so.2 | \
      libpthread.so.0 | libcurl.so.4) ;;
    *) fail "the portable binary needs $library" ;;
  esac
done

# Run inside the sysroot: bullseye's loader, C library and libcurl.
scratch=$(mktemp -d "$sysroot/tmp/portable-test.XXXXXX")
trap 'rm -rf "$scratch"' EXIT
inside=/tmp/$(basename "$scratch")
cp "$build/talvorn-linux-agent" "$scratch/"
out=$(chroot "$sysroot" "$inside/talvorn-linux-agent" --version 2>&1) || fail "--version exited with $?"
[ "$out" = "Talvorn Linux Agent v${TALVORN_VERSION:?}" ] || fail "--version printed: $out"
status=0
out=$(chroot "$sysroot" "$inside/talvorn-linux-agent" --bogus 2>&1) || status=$?
[ "$status" -eq 2 ] || fail "--bogus exited with $status"
[ "$(head -n 1 <<<"$out")" = "flag provided but not defined: -bogus" ] || fail "--bogus printed: $out"

# The static libcrypto is the installer's own: none of its functions is
# exported, where it would take the place of the host's OpenSSL 3 under the
# host's libcurl (a crash at the first HTTPS request on Debian 12).
exported=$(objdump -T "$build/talvorn-linux-agent" | awk '!/\*UND\*/ && $NF ~ /^(EVP|CRYPTO|OPENSSL|SSL|ERR|BIO|RAND)_/ { print $NF }')
[ -z "$exported" ] || fail "the portable binary exports $(wc -l <<<"$exported") OpenSSL functions: $(head -n 3 <<<"$exported" | xargs)"

cmake -S "$top/tests/packaging/portable_probe" -B "$scratch/probe-build" \
  -DCMAKE_TOOLCHAIN_FILE="$top/cmake/toolchain-sysroot.cmake" -DTALVORN_SYSROOT="$sysroot" \
  -DTALVORN_SOURCE_DIR="$top" >/dev/null
cmake --build "$scratch/probe-build" >/dev/null
out=$(chroot "$sysroot" "$inside/probe-build/portable_probe" 2>&1) || fail "probe exited with $?"
[ "$out" = $'unwound\nrandom differs\nthread 1' ] || fail "probe printed: $out"

checks_passed || exit 1
echo "portable build: glibc floor $floor, runs on bullseye"
