#!/usr/bin/env bash
# install-deps.sh [demo|arm64|full]
#
# Installs the Debian packages a profile needs, and nothing it already has:
#   demo   what scripts/demo.sh needs: the installer's build (without the
#          tests) and a booted sandbox host;
#   arm64  what scripts/build-arm64.sh and the arm64 sandbox hosts need: the
#          cross compiler, the arm64 development libraries (through dpkg's
#          multiarch: the arm64 architecture is added first), and qemu's
#          user-mode emulator;
#   full   (the default) everything the build, the tests, the benchmarks and
#          the demo use, the arm64 profile included.
# The demo and full profiles build the collector from its modules, with Go
# 1.22 or later: when scripts/find-go.sh finds none, the newest
# golang-1.N-go (N >= 22) that Debian's package sources hold is installed
# (to /usr/lib/go-1.N, nothing on PATH). Debian 12's own is golang-1.19:
# its newer ones are in bookworm-backports, which is then added to apt's
# sources (/etc/apt/sources.list.d/debian-backports.sources, on the mirror
# the machine's bookworm comes from); apt installs a backports package only
# when one is asked for by name, as this one is.
# apt's own output goes to a log file; each phase prints one line with what
# it does and how long it took. Safe to run again.
set -euo pipefail

profile=${1:-full}
log=${TALVORN_DEPS_LOG:-/tmp/talvorn-install-deps.log}
here=$(cd "$(dirname "$0")" && pwd)
backports_sources=/etc/apt/sources.list.d/debian-backports.sources

demo_packages=(
  # the installer's build
  build-essential cmake pkg-config
  libcurl4-openssl-dev libssl-dev nlohmann-json3-dev
  # a booted sandbox host with a local gateway and release site
  debootstrap systemd-container zstd
  util-linux iproute2 coreutils curl tar gzip openssl ca-certificates python3
)
test_packages=(
  # unit tests
  libgtest-dev libgmock-dev libyaml-cpp-dev
  # tests of the helper programs and the light sandbox; the helpers are run
  # with each netcat and awk a host may have (the machine's own `nc` stays
  # netcat-openbsd, the highest priority of the three)
  bash procps netcat-openbsd netcat-traditional ncat mawk gawk passwd shellcheck
  # the shellcheck test lists the tree's shell scripts with git ls-files
  git
  # sanitizers, fuzzers, static analysis (clang 19: clang 14 cannot compile
  # std::expected from GCC 12's library)
  clang-19 libclang-rt-19-dev clang-tidy-19
  # the C++ layout check (clang-format of the same clang)
  clang-format-19
  # the Python layout and lint checks
  black flake8
  # packaging, manual page, fleet rollout; ansible-core's virtual
  # environments for ansible-test (Debian's python3 with its venv module,
  # and its headers: ansible-test 2.14's pylint builds a C extension)
  dpkg-dev lintian mandoc man-db ansible ansible-lint openssh-client python3-venv python3-dev
  # the kill-point tests stop the installer in a sandbox host at a chosen
  # system call (strace's fault injection, attached from the machine)
  strace
  # the date-sensitive tests run once more with the clock a year ahead
  faketime
)
arm64_packages=(
  # the arm64 build: Debian's cross compiler (GCC 12, as the native build)
  # and the arm64 libraries beside the machine's own (Multi-Arch: same)
  build-essential cmake pkg-config nlohmann-json3-dev dpkg-dev
  g++-aarch64-linux-gnu libcurl4-openssl-dev:arm64 libssl-dev:arm64
  # the portable form's sysroot and the arm64 sandbox hosts: debootstrap of
  # arm64 Debian, whose second stage, like the hosts, runs under emulation
  debootstrap systemd-container zstd qemu-user-static binfmt-support
)

needs_go=0
case "$profile" in
  demo) packages=("${demo_packages[@]}"); needs_go=1 ;;
  arm64) packages=("${arm64_packages[@]}") ;;
  full) packages=("${demo_packages[@]}" "${test_packages[@]}" "${arm64_packages[@]}"); needs_go=1 ;;
  *)
    echo "usage: install-deps.sh [demo|arm64|full]" >&2
    exit 2
    ;;
esac
if [ "$needs_go" -eq 1 ] && go=$(bash "$here/find-go.sh" 2>/dev/null); then
  needs_go=0
fi

if [ "$(id -u)" -ne 0 ]; then
  echo "install-deps.sh: run as root (apt-get needs it)" >&2
  exit 1
fi

mapfile -t packages < <(printf '%s\n' "${packages[@]}" | awk '!seen[$0]++')
missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ "${#missing[@]}" -eq 0 ] && [ "$needs_go" -eq 0 ]; then
  echo "install-deps: the $profile profile's ${#packages[@]} packages are installed${go:+, and Go: $go}"
  exit 0
fi

# phase TEXT COMMAND...: runs COMMAND with its output in the log, then prints
# TEXT and the time it took; on failure, the log's end.
phase() {
  local text=$1 start status=0
  shift
  start=$SECONDS
  echo "== $text" >>"$log"
  "$@" >>"$log" 2>&1 || status=$?
  if [ "$status" -ne 0 ]; then
    echo "install-deps: $text: failed (status $status); the end of $log:" >&2
    tail -n 20 "$log" >&2
    exit "$status"
  fi
  echo "install-deps: $text ($((SECONDS - start)) s)"
}

export DEBIAN_FRONTEND=noninteractive
: >"$log"
# The arm64 libraries come through dpkg's multiarch, which must know the
# architecture before the package lists are read.
if [[ " ${missing[*]} " == *":arm64 "* ]] && ! dpkg --print-foreign-architectures | grep -qx arm64; then
  phase "added the arm64 architecture to dpkg" dpkg --add-architecture arm64
fi
# A fresh machine's package lists may be empty or old.
phase "updated the package lists" apt-get update

# go_package: the newest golang-1.N-go, N >= 22, that apt can install;
# nothing when there is none.
go_package() {
  local minors minor policy
  mapfile -t minors < <(apt-cache pkgnames golang-1. | sed -n 's/^golang-1\.\([0-9][0-9]*\)-go$/\1/p' | sort -rn)
  for minor in "${minors[@]}"; do
    [ "$minor" -ge 22 ] || break
    # Read whole first: grep -q ending early would fail the pipe (pipefail).
    policy=$(apt-cache policy "golang-1.$minor-go")
    if grep -q '^  Candidate: [0-9]' <<<"$policy"; then
      echo "golang-1.$minor-go"
      return
    fi
  done
}

# add_backports: CODENAME-backports of the mirror the machine's CODENAME
# comes from, in apt's sources.
add_backports() {
  local codename uris uri
  # shellcheck disable=SC1091 # the machine's own
  codename=$(. /etc/os-release && echo "${VERSION_CODENAME:-}")
  # shellcheck disable=SC2016 # apt's own format
  mapfile -t uris < <(apt-get indextargets --format '$(REPO_URI)' "Release: $codename" "Identifier: Packages")
  uri=${uris[0]:-}
  if [ -z "$codename" ] || [ -z "$uri" ]; then
    echo "install-deps: no Go 1.22 or later in apt's sources, and no Debian release's mirror" \
      "to add backports from: install Go 1.22 or later (go on PATH)"
    return 1
  fi
  printf '%s\n' "# Added by talvorn-linux-agent's scripts/install-deps.sh for Go 1.22 or later" \
    "# (golang-1.N-go); apt takes a package from here only when asked for it by name." \
    "Types: deb" "URIs: $uri" "Suites: $codename-backports" "Components: main" \
    "Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg" >"$backports_sources.new"
  mv "$backports_sources.new" "$backports_sources"
}

if [ "$needs_go" -eq 1 ]; then
  go_deb=$(go_package)
  if [ -z "$go_deb" ] && [ ! -e "$backports_sources" ]; then
    phase "added Debian's backports to apt's sources for Go ($backports_sources)" add_backports
    phase "updated the package lists" apt-get update
    go_deb=$(go_package)
  fi
  if [ -z "$go_deb" ]; then
    echo "install-deps: no Go 1.22 or later in apt's sources (golang-1.N-go): install Go 1.22 or later (go on PATH)" >&2
    exit 1
  fi
  missing+=("$go_deb")
fi
# No recommends: systemd-container would otherwise pull in an NSS module that
# edits /etc/nsswitch.conf of this machine. apt's dry run tells beforehand
# what it will add beside the missing packages and which of the machine's
# own it will upgrade (an arm64 library must have the very version of its
# amd64 twin; systemd-container the systemd of its own version).
plan=$(apt-get install -s --no-install-recommends "${missing[@]}" 2>>"$log")
added=$(awk '/^Inst / && $3 !~ /^\[/ { n++ } END { print n + 0 }' <<<"$plan")
mapfile -t upgraded < <(awk '/^Inst / && $3 ~ /^\[/ { print $2 }' <<<"$plan")
summary="installed ${#missing[@]} packages for the $profile profile ($added with what they need)"
summary+=", upgraded ${#upgraded[@]}${upgraded[*]:+: ${upgraded[*]}}; installed: ${missing[*]}"
phase "$summary" apt-get install -y --no-install-recommends "${missing[@]}"
[ "$needs_go" -eq 0 ] || echo "install-deps: Go: $(bash "$here/find-go.sh")"
echo "install-deps: apt's output is in $log"
