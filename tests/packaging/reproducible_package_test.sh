#!/usr/bin/env bash
# Two builds of one commit give the same Debian package, byte for byte: the
# test build's package, and a second build of the same sources made from
# nothing in another folder (another path, other file times) and packaged
# later. A difference is shown member by member (the ar members' headers,
# the tar entries' names, modes and dates, the installer's build ID).
set -euo pipefail
build=${TALVORN_BUILD_DIR:?}
source_dir=${TALVORN_SOURCE_DIR:?}
out=$(mktemp -d)
# ar and tar show dates in local time.
export TZ=UTC
trap 'rm -rf "$out"' EXIT
# shellcheck source=../support/assert.sh
source "$(dirname "$0")/../support/assert.sh"
keep_going

# cache VARIABLE: a setting of the test build, which the second build takes.
cache() {
  sed -n "s/^$1:[A-Z]*=//p" "$build/CMakeCache.txt"
}

# package BUILD_DIR OUTPUT_DIR: cpack's package of the build, in OUTPUT_DIR.
package() {
  cpack --config "$1/CPackConfig.cmake" -B "$2" >"$2.log" 2>&1 || { cat "$2.log" >&2; fail "cpack failed"; exit 1; }
  echo "$2"/talvorn-linux-agent_*.deb
}

first=$(package "$build" "$out/first")
second_build=$out/elsewhere/build-again
cmake -S "$source_dir" -B "$second_build" -DTALVORN_BUILD_TESTS=OFF \
  -DCMAKE_BUILD_TYPE="$(cache CMAKE_BUILD_TYPE)" -DTALVORN_RELEASE_HOST="$(cache TALVORN_RELEASE_HOST)" \
  -DTALVORN_DOCS_URL="$(cache TALVORN_DOCS_URL)" >"$out/configure.log" 2>&1 ||
  { cat "$out/configure.log" >&2; fail "cmake failed"; exit 1; }
cmake --build "$second_build" -j2 --target talvorn-linux-agent talvorn-docs >"$out/build.log" 2>&1 ||
  { cat "$out/build.log" >&2; fail "the second build failed"; exit 1; }
second=$(package "$second_build" "$out/second")

if ! cmp -s "$first" "$second"; then
  # describe DEB: what a difference would show in.
  describe() {
    local deb=$1 root
    root=$(mktemp -d "$out/x.XXXXXX")
    ar tvO "$deb"
    echo "data:"; dpkg-deb --fsys-tarfile "$deb" | tar -tvv --full-time -f -
    echo "control:"; dpkg-deb --ctrl-tarfile "$deb" | tar -tvv --full-time -f -
    dpkg-deb -x "$deb" "$root"
    readelf -n "$root/usr/sbin/talvorn-linux-agent" | grep 'Build ID'
    (cd "$root" && find . -type f -exec sha256sum {} + | sort -k2)
  }
  diff <(describe "$first") <(describe "$second") >&2 || true
  fail "two builds of one commit gave different packages: $(sha256sum "$first" "$second" | awk '{ print $1 }' | paste -sd ' ')"
fi

# Every file and the ar members carry the commit's time.
epoch=${SOURCE_DATE_EPOCH:-$(git -C "$source_dir" log -1 --format=%ct)}
dates=$( (dpkg-deb --fsys-tarfile "$first" | tar -tv --full-time -f -; dpkg-deb --ctrl-tarfile "$first" |
  tar -tv --full-time -f -) | awk '{ print $4 " " $5 }' | sort -u)
assert_eq "$(date -u -d "@$epoch" '+%F %T')" "$dates" "the package's file dates"
ar_dates=$(ar tv "$first" | awk '{ print $4, $5, $7, $6 }' | sort -u)
assert_eq "$(LC_ALL=C date -u -d "@$epoch" '+%b %e %Y %H:%M' | tr -s ' ')" "$ar_dates" "the ar members' dates"
echo "two builds of one commit: the same package, $(sha256sum <"$first" | cut -c1-16)..., dated $(date -u -d "@$epoch" +%FT%TZ)"
checks_passed
