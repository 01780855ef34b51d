#!/usr/bin/env bash
# Installs every Debian package that the build, the tests, the benchmarks and
# the demo use. Safe to run again: it only installs what is missing.
set -euo pipefail

packages=(
  # build
  build-essential cmake pkg-config
  libcurl4-openssl-dev libssl-dev nlohmann-json3-dev
  # unit tests
  libgtest-dev libgmock-dev libyaml-cpp-dev
  # tests of the helper programs and the light sandbox
  bash coreutils util-linux procps netcat-openbsd iproute2 passwd
  curl tar gzip openssl ca-certificates python3 shellcheck
  # sandbox hosts (booted with systemd-nspawn)
  debootstrap systemd-container zstd
  # sanitizers, fuzzers, static analysis (clang 19: clang 14 cannot compile
  # std::expected from GCC 12's library)
  clang-19 libclang-rt-19-dev clang-tidy-19
  # packaging, manual page, fleet rollout
  dpkg-dev lintian mandoc ansible openssh-client
)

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
  exit 0
fi

export DEBIAN_FRONTEND=noninteractive
# An update is needed on a fresh machine, whose package lists may be empty or old.
apt-get update -qq
# No recommends: systemd-container would otherwise pull in an NSS module that
# edits /etc/nsswitch.conf of this machine.
apt-get install -y -qq --no-install-recommends "${missing[@]}"
