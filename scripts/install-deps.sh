#!/usr/bin/env bash
# install-deps.sh [demo|full]
#
# Installs the Debian packages a profile needs, and nothing it already has:
#   demo  what scripts/demo.sh needs: the installer's build (without the
#         tests) and a booted sandbox host;
#   full  (the default) everything the build, the tests, the benchmarks and
#         the demo use.
# apt's own output goes to a log file; each phase prints one line with what
# it does and how long it took. Safe to run again.
set -euo pipefail

profile=${1:-full}
log=${TALVORN_DEPS_LOG:-/tmp/talvorn-install-deps.log}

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
  # packaging, manual page, fleet rollout
  dpkg-dev lintian mandoc man-db ansible ansible-lint openssh-client
)

case "$profile" in
  demo) packages=("${demo_packages[@]}") ;;
  full) packages=("${demo_packages[@]}" "${test_packages[@]}") ;;
  *)
    echo "usage: install-deps.sh [demo|full]" >&2
    exit 2
    ;;
esac

if [ "$(id -u)" -ne 0 ]; then
  echo "install-deps.sh: run as root (apt-get needs it)" >&2
  exit 1
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ "${#missing[@]}" -eq 0 ]; then
  echo "install-deps: the $profile profile's ${#packages[@]} packages are installed"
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
# A fresh machine's package lists may be empty or old.
phase "updated the package lists" apt-get update
# No recommends: systemd-container would otherwise pull in an NSS module that
# edits /etc/nsswitch.conf of this machine.
phase "installed ${#missing[@]} packages for the $profile profile: ${missing[*]}" \
  apt-get install -y --no-install-recommends "${missing[@]}"
echo "install-deps: apt's output is in $log"
