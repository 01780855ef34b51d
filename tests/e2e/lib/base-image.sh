#!/usr/bin/env bash
# base-image.sh [--release NAME] [--arch ARCH] [--rebuild] [INSTALLER_BINARY]
#
# Makes sure the cached root file system of a sandbox host exists: a minimal
# Debian of release NAME (bullseye, bookworm, trixie or sid; bookworm when
# not given) for the processor ARCH (amd64, the default, or arm64) with
# systemd as PID 1, the programs the installer and its
# helper programs call on a host (each netcat and awk a host may have:
# netcat-openbsd, netcat-traditional, nmap's ncat; mawk, gawk, with the
# release's own defaults as `nc` and `awk`), python3 for Ansible's
# modules, and the libraries INSTALLER_BINARY links (found with ldd), if
# one is given. Prints the path of the unpacked tree, which sandbox hosts use
# read-only as the lower layer of their overlay.
#
# An arm64 tree is built under qemu's user-mode emulator (debootstrap's
# second stage runs arm64 programs; about 10 minutes), registered for the
# build with emulation.sh and unregistered afterwards when it was not
# registered before. Its INSTALLER_BINARY is an arm64 one: the tree must
# already hold every library it names (curl brings libcurl and OpenSSL).
#
# The cache lives in $TALVORN_SANDBOX_CACHE (default
# /var/cache/talvorn-sandbox), outside any source tree: a zstd-packed
# tarball per release and package set and its unpacked tree. The first run
# builds it with debootstrap from Debian's mirror (one to five minutes, by
# the mirror's speed and the machine's load); later
# runs reuse it, for sid too, whose packages move: --rebuild (see
# scripts/rebuild-base-image.sh) builds it again from today's mirror. Run no
# sandbox host of that release while it rebuilds. Concurrent first runs of
# a release are serialised with a lock. When debootstrap fails, its own
# error lines end the output.
set -euo pipefail

cache_dir=${TALVORN_SANDBOX_CACHE:-/var/cache/talvorn-sandbox}
suite=bookworm
arch=amd64
rebuild=0
while [ $# -gt 0 ]; do
  case $1 in
    --release) suite=${2:?--release needs a name}; shift 2 ;;
    --arch) arch=${2:?--arch needs a name}; shift 2 ;;
    --rebuild) rebuild=1; shift ;;
    --) shift; break ;;
    -*) echo "base-image.sh: unknown option $1" >&2; exit 2 ;;
    *) break ;;
  esac
done
case $suite in
  bullseye | bookworm | trixie | sid) ;;
  *) echo "base-image.sh: unknown release $suite (bullseye, bookworm, trixie or sid)" >&2; exit 2 ;;
esac
case $arch in
  amd64 | arm64) ;;
  *) echo "base-image.sh: unknown processor $arch (amd64 or arm64)" >&2; exit 2 ;;
esac
mirror=${TALVORN_DEBIAN_MIRROR:-http://deb.debian.org/debian}
# shellcheck source=emulation.sh
source "$(dirname "${BASH_SOURCE[0]}")/emulation.sh"
# Bump when the way the tree is prepared changes, so old caches are rebuilt.
layout_version=2

packages=(
  systemd systemd-sysv dbus
  # what the installer runs on a host
  curl ca-certificates tar gzip passwd procps coreutils
  # what the helper programs run, with every netcat and awk a host may have
  netcat-openbsd netcat-traditional ncat mawk gawk grep
  # inspection inside a host
  iproute2
  # the fleet rollout test reaches hosts over SSH
  openssh-server
  # Ansible's modules run with the host's Python
  python3
  # libraries of the installer binary: curl pulls in the release's libcurl
  # and OpenSSL, whose package names differ between releases (libcurl4,
  # libcurl4t64)
  libstdc++6
)

# ensure_tree PACKAGE...: prints the unpacked tree for that package set,
# building and caching it first if needed.
ensure_tree() {
  local packages key name tarball tree work rootfs include started
  mapfile -t packages < <(printf '%s\n' "$@" | sort -u)
  key=$( { echo "$suite $layout_version"; printf '%s\n' "${packages[@]}"; } | sha256sum | cut -c1-16)
  name="$suite-$key"
  # amd64 trees keep the names they had before there were others.
  [ "$arch" = amd64 ] || name="$suite-$arch-$key"
  tarball="$cache_dir/$name.tar.zst"
  tree="$cache_dir/$name"

  if [ -f "$tree/.complete" ] && [ "$rebuild" = 0 ]; then
    echo "$tree"
    return 0
  fi

  mkdir -p "$cache_dir"
  # One lock per release: two releases build side by side.
  exec 9>"$cache_dir/.lock-$suite$([ "$arch" = amd64 ] || echo "-$arch")"
  flock 9
  if [ "$rebuild" = 1 ]; then
    rm -rf "$tarball" "$tree"
  fi
  if [ -f "$tree/.complete" ]; then
    exec 9>&-
    echo "$tree"
    return 0
  fi

  for tool in debootstrap zstd; do
    if ! command -v "$tool" >/dev/null; then
      echo "base-image.sh: $tool is missing: run scripts/install-deps.sh" >&2
      return 1
    fi
  done

  if [ ! -f "$tarball" ]; then
    work=$(mktemp -d "$cache_dir/.build.XXXXXX")
    trap 'rm -rf "$work"; emulation_release' EXIT
    rootfs="$work/rootfs"
    include=$(IFS=,; echo "${packages[*]}")
    if [ "$arch" = amd64 ]; then
      echo "base-image.sh: building the $suite root file system (one to five minutes)..." >&2
    else
      echo "base-image.sh: building the $suite $arch root file system under emulation (ten to thirty minutes)..." >&2
      emulation_acquire || return 1
    fi
    started=$SECONDS
    if ! debootstrap --variant=minbase --arch="$arch" --include="$include" "$suite" "$rootfs" "$mirror" \
        >"$work/debootstrap.log" 2>&1; then
      tail -n 30 "$work/debootstrap.log" >&2
      echo "base-image.sh: debootstrap of $suite failed:" >&2
      grep -E '^(E|W): ' "$work/debootstrap.log" >&2 || tail -n 1 "$work/debootstrap.log" >&2
      return 1
    fi
    # Installing gawk made it `awk` (it outranks mawk); a stock host keeps
    # mawk, and a test picks another awk or netcat itself.
    chroot "$rootfs" update-alternatives --set awk /usr/bin/mawk >/dev/null
    emulation_release

    # debootstrap writes no hosts file; each sandbox host adds its test names.
    printf '127.0.0.1\tlocalhost\n::1\t\tlocalhost ip6-localhost ip6-loopback\n' >"$rootfs/etc/hosts"
    rm -f "$rootfs/etc/hostname"
    # One machine identity shared by every sandbox host would be wrong; an
    # empty file makes systemd generate one at each boot, without the
    # first-boot questions (those need an absent file).
    : >"$rootfs/etc/machine-id"
    rm -rf "$rootfs"/var/cache/apt/archives/*.deb "$rootfs"/var/lib/apt/lists/* \
           "$rootfs"/var/log/*.log
    printf '%s\n' "${packages[@]}" >"$rootfs/.sandbox-packages"

    tar -C "$rootfs" --numeric-owner --xattrs -cf - . | zstd -q -T2 -o "$work/image.tar.zst"
    mv "$work/image.tar.zst" "$tarball"
    rm -rf "$work"
    trap - EXIT
    echo "base-image.sh: built $tarball in $((SECONDS - started)) s" >&2
  fi

  rm -rf "$tree.partial"
  mkdir -p "$tree.partial"
  zstd -q -d -c "$tarball" | tar -C "$tree.partial" --numeric-owner --xattrs -xf -
  rm -rf "$tree"
  mv "$tree.partial" "$tree"
  touch "$tree/.complete"
  exec 9>&-
  echo "$tree"
}

tree=$(ensure_tree "${packages[@]}")
rebuild=0

# A binary linking a library the tree lacks (a sanitizer runtime, say) gets
# a tree with the packages that hold those libraries added. Only the
# libraries the binary names itself count: what they need in turn comes
# with the release's own packages (trixie's libcurl needs other LDAP and
# Unicode libraries than this machine's).
if [ $# -ge 1 ] && [ -n "$1" ] && [ "$arch" != amd64 ]; then
  for name in $(readelf -d "$1" | sed -n 's/.*(NEEDED).*\[\(.*\)\]$/\1/p'); do
    found=$(find "$tree/usr/lib" -maxdepth 2 -name "$name" -print -quit)
    [ -n "$found" ] || { echo "base-image.sh: the $arch tree lacks $name, which $1 needs" >&2; exit 1; }
  done
elif [ $# -ge 1 ] && [ -n "$1" ]; then
  extra=()
  needed=" $(readelf -d "$1" | sed -n 's/.*(NEEDED).*\[\(.*\)\]$/\1/p' | tr '\n' ' ')"
  while read -r name lib; do
    [[ $needed == *" $name "* ]] || continue
    [ -e "$tree$lib" ] || [ -e "$tree/usr$lib" ] && continue
    owner=$(dpkg -S "$(readlink -f "$lib")" 2>/dev/null || dpkg -S "$lib" 2>/dev/null || true)
    [ -n "$owner" ] || { echo "base-image.sh: no package holds $lib" >&2; exit 1; }
    extra+=("${owner%%:*}")
  done < <(ldd "$1" | awk '$2 == "=>" && $3 ~ /^\// { print $1, $3 }')
  if [ "${#extra[@]}" -gt 0 ]; then
    tree=$(ensure_tree "${packages[@]}" "${extra[@]}")
  fi
fi
echo "$tree"
