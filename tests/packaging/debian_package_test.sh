#!/usr/bin/env bash
# Builds the Debian package with cpack and checks what an administrator's
# apt will see: the control fields, the file list with modes and owners, and
# lintian's verdict (no errors; warnings are printed for the record).
# TALVORN_PACKAGE_ARCH names the package's architecture when the build is a
# cross build (arm64); this machine's by default.
set -euo pipefail
build=${TALVORN_BUILD_DIR:?}
version=${TALVORN_VERSION:?}
arch=${TALVORN_PACKAGE_ARCH:-$(dpkg --print-architecture)}
out=$(mktemp -d "$build/package-test.XXXXXX")
trap 'rm -rf "$out"' EXIT
# shellcheck source=../support/assert.sh
source "$(dirname "$0")/../support/assert.sh"
keep_going

cpack --config "$build/CPackConfig.cmake" -B "$out" >"$out/cpack.log" 2>&1 ||
  { cat "$out/cpack.log" >&2; exit 1; }
deb=$out/talvorn-linux-agent_${version}_$arch.deb
[ -f "$deb" ] || { fail "no package at $deb"; ls -l "$out" >&2; exit 1; }

field() { dpkg-deb -f "$deb" "$1"; }
[ "$(field Package)" = talvorn-linux-agent ] || fail "Package: $(field Package)"
[ "$(field Version)" = "$version" ] || fail "Version: $(field Version)"
[ "$(field Section)" = admin ] || fail "Section: $(field Section)"
[ "$(field Priority)" = optional ] || fail "Priority: $(field Priority)"
[ "$(field Architecture)" = "$arch" ] || fail "Architecture: $(field Architecture)"
depends=$(field Depends)
# Every program the installer and its helper programs run that is not in an
# Essential package, and the shared libraries the binary links.
for needed in curl 'netcat-openbsd | netcat-traditional | ncat' procps passwd systemd 'mawk | gawk' libc6 libcurl4; do
  case ", $depends," in
    *", $needed,"* | *", $needed ("*) ;;
    *) fail "Depends lacks $needed: $depends" ;;
  esac
done
case "$depends" in
  *libstdc++*|*libgcc*) fail "Depends names the C++ runtime, which is linked in statically: $depends" ;;
esac

# Modes, owners and paths of every regular file in the package.
files=$(dpkg-deb -c "$deb" | awk '$1 !~ /^d/ { print $1, $2, $6 }' | sort -k3)
expected=$(sort -k3 <<'LIST'
-rwxr-xr-x root/root ./usr/sbin/talvorn-linux-agent
-rw-r--r-- root/root ./usr/share/man/man8/talvorn-linux-agent.8.gz
-rw-r--r-- root/root ./usr/share/doc/talvorn-linux-agent/changelog.gz
-rw-r--r-- root/root ./usr/share/doc/talvorn-linux-agent/copyright
LIST
)
[ "$files" = "$expected" ] || fail "package files:"$'\n'"$files"$'\n'"expected:"$'\n'"$expected"

# The packaged manual page is the one in the tree.
dpkg-deb -x "$deb" "$out/root"
cmp -s <(zcat "$out/root/usr/share/man/man8/talvorn-linux-agent.8.gz") \
  "${TALVORN_SOURCE_DIR:?}/docs/talvorn-linux-agent.8" ||
  fail "the packaged manual page differs from docs/talvorn-linux-agent.8"

# The C++ runtime is linked in statically, so no package has to provide it.
needed=$(readelf -d "$out/root/usr/sbin/talvorn-linux-agent" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')
case "$needed" in
  *libstdc++*|*libgcc_s*) fail "the installer needs the shared C++ runtime:"$'\n'"$needed" ;;
esac

# lintian prints "running with root privileges is not recommended" as root.
status=0
lintian --fail-on error --display-level '>=warning' "$deb" >"$out/lintian.log" 2>&1 || status=$?
grep -v 'root privileges' "$out/lintian.log" || true
[ "$status" -eq 0 ] || fail "lintian exited with status $status"

checks_passed || exit 1
echo "package $(basename "$deb"): fields, files and lintian clean; Depends: $depends"
