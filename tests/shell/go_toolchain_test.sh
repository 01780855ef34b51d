#!/bin/bash
# The Go toolchain the collector's build needs, as scripts/find-go.sh finds
# it and scripts/install-deps.sh brings it when there is none (one test for
# the two, as one decides what the other does): the first Go new enough of
# PATH, /usr/local/go and Debian's /usr/lib/go-1.N, its version compared as
# numbers; when none, the newest golang-1.N-go of apt's sources, from
# Debian's backports when the release's own is too old. Runs in the light
# sandbox, with the machine's Go hidden under an empty folder, stand-in Go
# programs that only tell their version, and stand-in apt-get and apt-cache
# that record their calls and offer the packages a case names.
# shellcheck disable=SC2317 # the test functions are called by run_tests
set -u -o pipefail
# shellcheck source=tests/support/assert.sh
source "$(dirname "$0")/../support/assert.sh"

[ "${TVN_IN_LIGHT_SANDBOX:-}" = 1 ] || { echo "FAIL: run me in the light sandbox (tests/sandbox/light-sandbox)"; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
backports=/etc/apt/sources.list.d/debian-backports.sources
# The machine's Go out of sight, and /usr/lib writable, in this sandbox only.
mkdir -p /usr/local/go "$work/lib-upper" "$work/lib-work"
if ! mount -t tmpfs tmpfs /usr/local/go ||
    ! mount -t overlay overlay -o "lowerdir=/usr/lib,upperdir=$work/lib-upper,workdir=$work/lib-work" /usr/lib; then
  echo "FAIL: could not hide the machine's Go"
  exit 1
fi
# shellcheck disable=SC1091 # the machine's own
codename=$(. /etc/os-release && echo "$VERSION_CODENAME")

# make_go PATH VERSION: a stand-in go at PATH that says it is VERSION.
make_go() {
  mkdir -p "$(dirname "$1")"
  # shellcheck disable=SC2016 # the stand-in's own $1
  printf '#!/bin/sh\n[ "$1" = version ] && echo "go version %s linux/amd64"\n' "$2" >"$1"
  chmod +x "$1"
}

# The stand-ins, first on PATH: apt-cache offers the golang-1.N-go of
# $work/main-debs, and once an update has read the backports source,
# those of $work/backports-debs (its policy answers in two writes); apt-get
# records its calls, answers a dry run with an Inst line per package, and
# installs a golang-1.N-go as a stand-in go of version go1.N.5 in
# /usr/lib/go-1.N/bin.
export TVN_APT_STANDIN=$work
cat >/usr/local/sbin/apt-get <<'SH'
#!/bin/bash
work=$TVN_APT_STANDIN
[ "$1" = indextargets ] && exec /usr/bin/apt-get "$@"
echo "apt-get $*" >>"$work/calls"
case $1 in
  update) [ ! -e /etc/apt/sources.list.d/debian-backports.sources ] || touch "$work/backports-read" ;;
  install)
    for word in "$@"; do
      case $word in
        -s) dry=1 ;;
        -* | install) ;;
        *) if [ -n "${dry:-}" ]; then
             echo "Inst $word (1.0-1 Debian:12 [amd64])"
           elif [[ $word =~ ^golang-1\.([0-9]+)-go$ ]]; then
             minor=${BASH_REMATCH[1]}
             mkdir -p "/usr/lib/go-1.$minor/bin"
             printf '#!/bin/sh\necho "go version go1.%s.5 linux/amd64"\n' "$minor" >"/usr/lib/go-1.$minor/bin/go"
             chmod +x "/usr/lib/go-1.$minor/bin/go"
           fi ;;
      esac
    done ;;
esac
SH
cat >/usr/local/sbin/apt-cache <<'SH'
#!/bin/bash
work=$TVN_APT_STANDIN
offered() {
  cat "$work/main-debs" 2>/dev/null
  [ ! -e "$work/backports-read" ] || cat "$work/backports-debs" 2>/dev/null
}
case $1 in
  pkgnames) offered | grep "^$2" ;;
  policy)
    echo "$2:"
    echo "  Installed: (none)"
    if offered | grep -qx "$2"; then echo "  Candidate: 1.0-1"; else echo "  Candidate: (none)"; fi
    # The version table comes after, as apt-cache's does: a reader that
    # stops at the candidate line must not count the pipe's failure.
    sleep 0.1
    echo "  Version table:" ;;
esac
SH
chmod +x /usr/local/sbin/apt-get /usr/local/sbin/apt-cache

# fresh: no Go anywhere, no backports source, no calls, nothing offered.
fresh() {
  if ! mountpoint -q /usr/local/go || ! mountpoint -q /usr/lib; then
    echo "FAIL: the machine's Go is not hidden"
    exit 1
  fi
  rm -rf /usr/local/go/* /usr/local/bin/go /usr/lib/go-1.*
  rm -f "$backports" "$work"/{calls,backports-read,main-debs,backports-debs}
}

# deps: scripts/install-deps.sh demo; sets out and status.
deps() {
  status=0
  out=$(TALVORN_DEPS_LOG=$work/deps.log bash "$source_dir/scripts/install-deps.sh" demo 2>&1) || status=$?
}

test_find_go_takes_the_first_new_enough() {
  local label places expected place version actual
  # label | PLACE=VERSION ... | what find-go prints ("none": status 1)
  while IFS='|' read -r label places expected; do
    fresh
    for place in $places; do
      version=${place#*=}
      case ${place%%=*} in
        path) place=/usr/local/bin/go ;;
        local) place=/usr/local/go/bin/go ;;
        *) place=/usr/lib/go-${place%%=*}/bin/go ;;
      esac
      if [ "$version" = broken ]; then
        printf '#!/bin/sh\nexit 1\n' >"$place"; chmod +x "$place"
      else
        make_go "$place" "$version"
      fi
    done
    actual=$(bash "$source_dir/scripts/find-go.sh" 2>"$work/err") || actual=none
    assert_eq "$expected" "$actual" "$label"
    if [ "$expected" = none ]; then
      assert_eq "find-go: no Go 1.22 or later on PATH, in /usr/local/go/bin or /usr/lib/go-1.N/bin (scripts/install-deps.sh installs one)" \
        "$(cat "$work/err")" "$label: the message"
    fi
  done <<'ROWS'
no Go at all||none
Debian 12's own Go on PATH|path=go1.19.8|none
a version compared as numbers, not as text|path=go1.3 1.9=go1.9|none
on PATH first|path=go1.22.0 local=go1.26.8|/usr/local/bin/go
a PATH Go too old gives way to /usr/local/go|path=go1.19.8 local=go1.26.8 1.23=go1.23.5|/usr/local/go/bin/go
Debian's newest of several|path=go1.19.8 1.19=go1.19.8 1.22=go1.22.12 1.23=go1.23.5 1.9=go1.9.2|/usr/lib/go-1.23/bin/go
a Go that does not run is passed over|local=broken 1.22=go1.22.12|/usr/lib/go-1.22/bin/go
Go 2|path=go2.0.1|/usr/local/bin/go
ROWS
}

test_install_deps_brings_go_from_backports_when_the_release_has_none() {
  local uri
  fresh
  echo golang-1.19-go >"$work/main-debs"
  printf '%s\n' golang-1.21-go golang-1.22-go golang-1.23-go >"$work/backports-debs"
  deps
  assert_eq 0 "$status" "status: $out"
  # shellcheck disable=SC2016 # apt's own format
  uri=$(/usr/bin/apt-get indextargets --format '$(REPO_URI)' "Release: $codename" "Identifier: Packages" | head -n 1)
  assert_eq "# Added by talvorn-linux-agent's scripts/install-deps.sh for Go 1.22 or later
# (golang-1.N-go); apt takes a package from here only when asked for it by name.
Types: deb
URIs: $uri
Suites: $codename-backports
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg" "$(cat "$backports" 2>&1)" "the backports source"
  assert_eq "apt-get update
apt-get update" "$(grep -v '^apt-get install' "$work/calls")" "the lists read again with backports"
  assert_contains "$(grep '^apt-get install -y' "$work/calls")" " golang-1.23-go" "the newest Go installed"
  assert_contains "$out" "install-deps: added Debian's backports to apt's sources for Go ($backports)" "said"
  assert_contains "$out" "golang-1.23-go" "the summary names it"
  assert_contains "$out" "install-deps: Go: /usr/lib/go-1.23/bin/go" "where it is"
  assert_eq /usr/lib/go-1.23/bin/go "$(bash "$source_dir/scripts/find-go.sh")" "find-go finds it"

  # Once there, a second run installs no Go.
  : >"$work/calls"
  deps
  assert_eq 0 "$status" "second run's status: $out"
  assert_not_contains "$(cat "$work/calls")" "golang" "second run"
}

test_install_deps_takes_the_release_own_go_when_new_enough() {
  fresh
  printf '%s\n' golang-1.22-go golang-1.24-go >"$work/main-debs"
  deps
  assert_eq 0 "$status" "status: $out"
  [ ! -e "$backports" ] || fail "backports added though the release has Go 1.24"
  assert_contains "$(grep '^apt-get install -y' "$work/calls")" " golang-1.24-go" "the release's newest Go"
}

test_install_deps_leaves_a_go_new_enough_alone() {
  fresh
  make_go /usr/local/go/bin/go go1.26.8
  printf '%s\n' golang-1.23-go >"$work/main-debs"
  deps
  assert_eq 0 "$status" "status: $out"
  assert_not_contains "$(cat "$work/calls" 2>/dev/null)" "golang" "apt asked for no Go"
  [ ! -e "$backports" ] || fail "backports added though Go is there"
}

test_install_deps_fails_when_no_source_has_go_new_enough() {
  fresh
  echo golang-1.19-go >"$work/main-debs"
  echo golang-1.21-go >"$work/backports-debs"
  deps
  assert_eq 1 "$status" "status"
  assert_contains "$out" "install-deps: no Go 1.22 or later in apt's sources (golang-1.N-go): install Go 1.22 or later (go on PATH)" "message"
  assert_not_contains "$(cat "$work/calls")" "install -y" "nothing installed"
}

run_tests
