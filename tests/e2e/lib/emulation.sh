# shellcheck shell=bash
# Running arm64 programs on this machine: qemu's user-mode emulator
# (qemu-user-static) registered with the kernel's binfmt_misc, so that the
# kernel hands every AArch64 executable to it, inside a chroot or a booted
# sandbox host too (the registration's F flag: the emulator is opened once,
# at registration, and needs no copy in the host's root).
#
#   source tests/e2e/lib/emulation.sh
#   emulation_acquire    # registers what is missing; fails when it can't
#   ...                  # debootstrap --arch=arm64, an arm64 sandbox host
#   emulation_release    # undoes what was registered, once no one uses it
#
# A machine whose init registers nothing (no binfmt_misc mount, no entry)
# gets both here; what was there before is left as it was. Several scripts
# may hold the emulator at once: each holder is recorded (process ID and
# start time) in $TALVORN_EMULATION_STATE (default /run/talvorn-emulation),
# and the last one to release it undoes the registration, the mount too if
# it was made here. A holder that was killed outright counts as gone.
# emulation_acquire installs an exit hook with sandbox-host.sh when that is
# loaded (sandbox_at_exit), else callers release it themselves.

_emulation_state=${TALVORN_EMULATION_STATE:-/run/talvorn-emulation}
# The kernel's binfmt_misc folder; a test points it at a folder of its own.
readonly _emulation_misc=${TALVORN_BINFMT_MISC:-/proc/sys/fs/binfmt_misc}
readonly _emulation_entry=qemu-aarch64
_emulation_held=0

_emulation_die() {
  echo "emulation: $*" >&2
  return 1
}

# _emulation_locked COMMAND...: runs COMMAND holding the state folder's lock.
_emulation_locked() {
  local fd status=0
  mkdir -p "$_emulation_state"
  exec {fd}>"$_emulation_state/lock"
  flock "$fd"
  "$@" || status=$?
  exec {fd}>&-
  return "$status"
}

# Rewrites the holders file with only the processes still running, and
# without $1 (a process ID) when given.
_emulation_prune() {
  local drop=${1:-} pid start holders=$_emulation_state/holders
  [ -f "$holders" ] || return 0
  while read -r pid start; do
    [ "$pid" = "$drop" ] && continue
    [ "$(awk '{ print $22 }' "/proc/$pid/stat" 2>/dev/null)" = "$start" ] || continue
    echo "$pid $start"
  done <"$holders" >"$holders.new"
  mv "$holders.new" "$holders"
}

_emulation_register() {
  local flags
  command -v qemu-aarch64-static >/dev/null && command -v update-binfmts >/dev/null ||
    _emulation_die "qemu-user-static and binfmt-support are missing: run scripts/install-deps.sh arm64" ||
    return 1
  _emulation_prune
  if ! mountpoint -q "$_emulation_misc"; then
    mount -t binfmt_misc binfmt_misc "$_emulation_misc" ||
      _emulation_die "could not mount binfmt_misc on $_emulation_misc" || return 1
    echo mount >>"$_emulation_state/added"
  fi
  if [ ! -e "$_emulation_misc/$_emulation_entry" ]; then
    update-binfmts --enable "$_emulation_entry" ||
      _emulation_die "update-binfmts could not register $_emulation_entry" || return 1
    echo entry >>"$_emulation_state/added"
  elif [ "$(head -n 1 "$_emulation_misc/$_emulation_entry")" = disabled ]; then
    echo 1 >"$_emulation_misc/$_emulation_entry"
    echo enabled >>"$_emulation_state/added"
  fi
  flags=$(sed -n 's/^flags: //p' "$_emulation_misc/$_emulation_entry")
  [[ $flags == *F* ]] ||
    _emulation_die "$_emulation_entry is registered without the F flag (flags: $flags): an emulated host could not find the emulator" ||
    return 1
  echo "$$ $(awk '{ print $22 }' /proc/$$/stat)" >>"$_emulation_state/holders"
}

_emulation_unregister() {
  local what
  _emulation_prune "$$"
  [ -s "$_emulation_state/holders" ] && return 0
  [ -f "$_emulation_state/added" ] || return 0
  # Undone in the reverse order of what was done.
  while read -r what; do
    case $what in
      entry) update-binfmts --disable "$_emulation_entry" >/dev/null ||
               echo -1 >"$_emulation_misc/$_emulation_entry" ;;
      enabled) echo 0 >"$_emulation_misc/$_emulation_entry" ;;
      mount) umount "$_emulation_misc" ;;
    esac
  done < <(tac "$_emulation_state/added")
  rm -f "$_emulation_state/added"
}

# emulation_acquire: makes AArch64 programs run on this machine until
# emulation_release (or the exit of a sandbox-host.sh script).
emulation_acquire() {
  [ "$_emulation_held" = 1 ] && return 0
  # A registration that failed half way is undone at once.
  _emulation_locked _emulation_register || { _emulation_locked _emulation_unregister; return 1; }
  _emulation_held=1
  if declare -F sandbox_at_exit >/dev/null; then
    sandbox_at_exit emulation_release
  fi
}

# emulation_release: gives the emulator back; the last holder undoes the
# registration this file made.
emulation_release() {
  [ "$_emulation_held" = 1 ] || return 0
  _emulation_locked _emulation_unregister
  _emulation_held=0
}
