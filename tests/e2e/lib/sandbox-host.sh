# shellcheck shell=bash
# Sandbox hosts: booted Debian systems (bookworm unless $SANDBOX_RELEASE
# names another release) with systemd as PID 1, each in its own network
# namespace, on which the installer runs for real.
#
#   source tests/e2e/lib/sandbox-host.sh
#   host_boot web1             # a fresh host named web1, booted and running
#   host_exec web1 systemctl is-active otel-collector
#   host_stop web1             # orderly poweroff; also done at exit
#
# Each host's root is an overlay: the cached base tree (base-image.sh) read
# only below, and a scratch upper layer in /tmp/talvorn-host.* that holds
# everything the host writes. The overlay is mounted in a private mount
# namespace that ends with systemd-nspawn, so it never appears on the
# machine. nspawn and every process a test starts in a host live in a cgroup
# of the host's own (under the caller's cgroup), which teardown empties and
# removes. Sourcing this file installs EXIT/INT/TERM/HUP traps that tear
# down every host the script booted and then end what the script itself
# left running (a background job it did not wait for), so a failing or
# interrupted test leaves no process, mount, cgroup or scratch folder
# behind. What a test that was killed outright left, its hosts and, when
# it led a process group of its own, the processes still in that group, is
# reaped by the next test that boots a host or starts a scenario
# (sandbox_reap_stale). A host that host_keep kept outlives its script
# until sandbox_remove_kept.
#
# Hosts of $SANDBOX_ARCH arm64 run their programs under qemu's user-mode
# emulator, registered with the kernel for as long as the script runs
# (emulation.sh).
#
# Needs root, systemd-nspawn (systemd-container), nsenter and unshare.

_sandbox_lib_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
# shellcheck source=emulation.sh
source "$_sandbox_lib_dir/emulation.sh"
# Inside a host: the search path of a root login shell on Debian.
readonly SANDBOX_PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin

declare -gA _host_dir=() _host_nspawn=() _host_pid1=()
declare -ga _hosts=()
_sandbox_base=""

# Prints a message on standard error and ends the test.
sandbox_die() {
  echo "sandbox: $*" >&2
  exit 1
}

# The cgroup hierarchies nspawn uses: the unified one and, on a hybrid
# machine, systemd's named v1 hierarchy. One "MOUNTPOINT CURRENT-PATH" line
# each, with the caller's own cgroup in it.
_sandbox_hierarchies() {
  local line path
  if [ -f /sys/fs/cgroup/cgroup.controllers ]; then
    path=$(sed -n 's/^0:://p' /proc/self/cgroup)
    echo "/sys/fs/cgroup ${path%/}"
    return
  fi
  [ -d /sys/fs/cgroup/unified ] || sandbox_die "no cgroup v2 hierarchy on this machine"
  path=$(sed -n 's/^0:://p' /proc/self/cgroup)
  echo "/sys/fs/cgroup/unified ${path%/}"
  if [ -d /sys/fs/cgroup/systemd ]; then
    line=$(grep ':name=systemd:' /proc/self/cgroup || true)
    path=${line##*:}
    echo "/sys/fs/cgroup/systemd ${path%/}"
  fi
}

# Moves process $2 into the cgroup of the host's scratch folder $1 (every
# hierarchy), under the sub-group $3 when given.
_sandbox_join_cgroup() {
  local dir=$1 pid=$2 sub=${3:-} cg
  while read -r cg; do
    [ -n "$sub" ] && { cg="$cg/$sub"; mkdir -p "$cg"; }
    echo "$pid" >"$cg/cgroup.procs"
  done <"$dir/cgroups"
}

# Kills every process left in the host's cgroups and removes them, deepest
# first. Quiet when there is nothing to do.
_sandbox_remove_cgroups() {
  local dir=$1 cg i pid
  [ -f "$dir/cgroups" ] || return 0
  while read -r cg; do
    [ -d "$cg" ] || continue
    if [ -f "$cg/cgroup.kill" ]; then
      echo 1 >"$cg/cgroup.kill" 2>/dev/null || true
    else
      find "$cg" -name cgroup.procs -exec cat {} + 2>/dev/null | while read -r pid; do
        kill -KILL "$pid" 2>/dev/null || true
      done
    fi
  done <"$dir/cgroups"
  while read -r cg; do
    [ -d "$cg" ] || continue
    for i in $(seq 100); do
      find "$cg" -depth -type d -exec rmdir {} + 2>/dev/null || true
      [ -d "$cg" ] || break
      sleep 0.05
    done
    [ -d "$cg" ] && echo "sandbox: could not remove cgroup $cg" >&2
  done <"$dir/cgroups"
  return 0
}

# Tears down the host whose scratch folder is $1: poweroff through nspawn
# (SIGTERM), the container's PID 1 killed only if that does not end it, then
# the cgroups and the scratch folder.
_sandbox_teardown_dir() {
  local dir=$1 nspawn pid1 i
  nspawn=$(cat "$dir/nspawn.pid" 2>/dev/null || true)
  if [ -n "$nspawn" ] && _sandbox_is_nspawn "$nspawn" "$dir"; then
    pid1=$(_sandbox_find_pid1 "$nspawn")
    if [ -s "$dir/emulated" ] && [ -n "$pid1" ]; then
      # nspawn asks for the poweroff with SIGRTMIN+3, which the emulator
      # does not pass on to an emulated systemd as that signal: ask systemd.
      nsenter -t "$pid1" -a -- env -i PATH="$SANDBOX_PATH" systemctl poweroff --no-block \
        >/dev/null 2>&1 || true
    fi
    kill -TERM "$nspawn" 2>/dev/null || true
    for i in $(seq 300); do
      _sandbox_is_nspawn "$nspawn" "$dir" || break
      sleep 0.05
    done
    if _sandbox_is_nspawn "$nspawn" "$dir"; then
      echo "sandbox: host in $dir did not power off; killing its PID 1" >&2
      [ -n "$pid1" ] && kill -KILL "$pid1" 2>/dev/null
      for i in $(seq 100); do
        _sandbox_is_nspawn "$nspawn" "$dir" || break
        sleep 0.05
      done
      kill -KILL "$nspawn" 2>/dev/null || true
    fi
  fi
  # Reap our own child, if it is one, so that no zombie stays.
  if [ -n "$nspawn" ]; then
    wait "$nspawn" 2>/dev/null || true
  fi
  _sandbox_remove_cgroups "$dir"
  rm -rf "$dir"
}

# True while $1 is the nspawn process of the host in folder $2.
_sandbox_is_nspawn() {
  { tr '\0' ' ' <"/proc/$1/cmdline"; } 2>/dev/null | grep -q -- "-D $2/root"
}

# Prints the container's PID 1 as seen from the machine: the child of
# nspawn whose comm is systemd and whose innermost PID is 1.
_sandbox_find_pid1() {
  local child nspid
  for child in $(pgrep -P "$1" 2>/dev/null); do
    [ "$(cat "/proc/$child/comm" 2>/dev/null)" = systemd ] || continue
    nspid=$(awk '/^NSpid:/ { print $NF }' "/proc/$child/status" 2>/dev/null)
    if [ "$nspid" = 1 ]; then
      echo "$child"
      return 0
    fi
  done
  return 1
}

# _sandbox_stat PID FIELD...: fields of /proc/PID/stat, counted as proc(5)
# counts them (3 the state, 4 the parent, 5 the process group, 22 the start
# time), read past the command name, which may hold spaces.
_sandbox_stat() {
  local pid=$1 stat fields field
  shift
  stat=$(cat "/proc/$pid/stat" 2>/dev/null) || return 1
  read -r -a fields <<<"${stat##*) }"
  for field in "$@"; do echo "${fields[field - 3]}"; done
}

# sandbox_mark_owned DIR: records this script's process as the owner of
# DIR, a folder /tmp/talvorn-host.* or /tmp/talvorn-e2e.*, so that
# sandbox_reap_stale takes it once this process is gone: "PID START" in
# DIR/owner, and the PID in DIR/owner-group too when the script leads its
# process group, as a test run from a shell does (a test run by ctest does
# not; ctest ends a test's processes with it when it kills one).
sandbox_mark_owned() {
  local start group
  { read -r start; read -r group; } < <(_sandbox_stat $$ 22 5)
  [ "$group" != $$ ] || echo "$group" >"$1/owner-group"
  # Written aside and renamed: another test's reaping never reads it half
  # written.
  echo "$$ $start" >"$1/owner.new"
  mv -f "$1/owner.new" "$1/owner"
}

# sandbox_reap_stale: removes what tests that were killed outright left
# behind: the hosts (torn down), the work folders whose owner process is
# gone, and the processes still in the process group such an owner led. A
# folder without an owner yet is someone's in the making, and a kept host
# (host_keep) is its user's: both are left alone.
sandbox_reap_stale() {
  local dir owner start group
  for dir in /tmp/talvorn-host.* /tmp/talvorn-e2e.*; do
    # A folder whose test ends as we look, or whose owner file is not
    # whole, is not ours to take; nor may it end this test.
    { read -r owner start <"$dir/owner"; } 2>/dev/null || continue
    if [ "$owner" = kept ] || [ -z "$start" ]; then continue; fi
    [ "$(_sandbox_stat "$owner" 22)" != "$start" ] || continue
    group=$(cat "$dir/owner-group" 2>/dev/null || true)
    case $dir in
      /tmp/talvorn-host.*)
        echo "sandbox: reaping a host left behind in $dir" >&2
        _sandbox_teardown_dir "$dir"
        ;;
      *) rm -rf "$dir" 2>/dev/null || true ;;
    esac
    # The group's number is not given to another process while a member
    # lives, so what is still in it is the killed test's own; never this
    # test's group, should it be the same.
    if [ "$group" = "$owner" ] && [ "$group" != "$(_sandbox_stat $$ 5)" ]; then
      kill -KILL -- "-$group" 2>/dev/null || true
    fi
  done
}

# host_keep NAME [FOLDER...]: leaves the host running when this script
# ends: neither torn down at exit nor reaped by another test, with each
# FOLDER (a work folder /tmp/talvorn-e2e.* its test servers write to)
# kept beside it. sandbox_remove_kept removes the host and those folders.
host_keep() {
  local name=$1 dir path i
  shift
  dir=${_host_dir[$name]:?no host $name}
  printf '%s\n' "$@" >"$dir/kept-folders"
  for path in "$@" "$dir"; do
    echo kept >"$path/owner.new"
    mv -f "$path/owner.new" "$path/owner"
  done
  unset "_host_dir[$name]" "_host_nspawn[$name]" "_host_pid1[$name]"
  for i in "${!_hosts[@]}"; do
    [ "${_hosts[$i]}" = "$name" ] && unset "_hosts[$i]"
  done
  return 0
}

# sandbox_kept_hosts: "FOLDER NAME" of each host host_keep kept, one line
# each.
sandbox_kept_hosts() {
  local dir owner
  for dir in /tmp/talvorn-host.*; do
    { read -r owner <"$dir/owner"; } 2>/dev/null || continue
    [ "$owner" = kept ] && echo "$dir $(cat "$dir/upper/etc/hostname" 2>/dev/null)"
  done
  return 0
}

# sandbox_remove_kept FOLDER: powers off and removes a host host_keep kept,
# given its scratch folder, and the folders kept with it.
sandbox_remove_kept() {
  local dir=$1 folders=() path
  if [[ $dir != /tmp/talvorn-host.* ]] || [ "$(cat "$dir/owner" 2>/dev/null)" != kept ]; then
    sandbox_die "$dir is no kept host"
  fi
  mapfile -t folders <"$dir/kept-folders"
  # The host's servers write to its folders until the teardown ends them.
  _sandbox_teardown_dir "$dir"
  for path in "${folders[@]}"; do
    [[ $path == /tmp/talvorn-e2e.* ]] && rm -rf "$path"
  done
  return 0
}

# Tears down every host this script booted. Installed as the exit trap.
sandbox_cleanup_all() {
  local name
  for name in "${_hosts[@]}"; do
    [ -n "${_host_dir[$name]:-}" ] && _sandbox_teardown_dir "${_host_dir[$name]}"
    unset "_host_dir[$name]" "_host_nspawn[$name]" "_host_pid1[$name]"
  done
  _hosts=()
}

declare -ga _sandbox_exit_hooks=() _sandbox_teardown_hooks=()

# sandbox_before_teardown COMMAND: runs COMMAND (a bash text) at exit while
# the hosts still run, with SANDBOX_EXIT_STATUS set to the test's status:
# the place to show a failed test's diagnostics.
sandbox_before_teardown() {
  _sandbox_teardown_hooks+=("$1")
}

# sandbox_at_exit COMMAND: runs COMMAND (a bash text) at exit, after every
# host is torn down. Use it instead of an EXIT trap of your own.
sandbox_at_exit() {
  _sandbox_exit_hooks+=("$1")
}

# _sandbox_end_own_processes: ends what this script started and left
# running outside its hosts: every process descending from it but those in
# a host's cgroup, which once the hosts are torn down are a kept host's
# only. SIGTERM first, SIGKILL for what is left a second later.
_sandbox_end_own_processes() {
  local pids=() pid i alive
  while read -r pid; do
    grep -q '/talvorn-host-' "/proc/$pid/cgroup" 2>/dev/null || pids+=("$pid")
  done < <(ps -e -o pid=,ppid= | awk -v top=$$ '
    { children[$2] = children[$2] " " $1 }
    END {
      queue = children[top]
      while (split(queue, next_pids, " ") > 0) {
        queue = ""
        for (i in next_pids) { print next_pids[i]; queue = queue " " children[next_pids[i]] }
      }
    }')
  [ "${#pids[@]}" -gt 0 ] || return 0
  kill -TERM "${pids[@]}" 2>/dev/null || true
  for i in $(seq 20); do
    alive=0
    for pid in "${pids[@]}"; do
      if [ -e "/proc/$pid" ] && [ "$(_sandbox_stat "$pid" 3)" != Z ]; then
        alive=1
        break
      fi
    done
    [ "$alive" -eq 1 ] || break
    sleep 0.05
  done
  kill -KILL "${pids[@]}" 2>/dev/null || true
  # This script's own children reaped, so that no zombie stays; a kept
  # host's nspawn, also one, is not waited for.
  for pid in "${pids[@]}"; do
    wait "$pid" 2>/dev/null || true
  done
}

_sandbox_on_exit() {
  local status=$? hook
  trap - EXIT INT TERM HUP
  for hook in "${_sandbox_teardown_hooks[@]}"; do
    SANDBOX_EXIT_STATUS=$status eval "$hook" || true
  done
  sandbox_cleanup_all
  _sandbox_end_own_processes
  for hook in "${_sandbox_exit_hooks[@]}"; do
    eval "$hook" || true
  done
  exit "$status"
}
trap _sandbox_on_exit EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
trap 'exit 129' HUP

# The Debian release of the hosts a test boots (bullseye, bookworm, trixie
# or sid): $SANDBOX_RELEASE, set before the first host is created.
SANDBOX_RELEASE=${SANDBOX_RELEASE:-bookworm}
# Their processor: amd64 (this machine's) or arm64, emulated.
SANDBOX_ARCH=${SANDBOX_ARCH:-amd64}

# Prints the base tree of $SANDBOX_RELEASE, building the cache first if
# needed. The installer binary, when given, adds the packages of the
# libraries it links.
sandbox_base() {
  if [ -z "$_sandbox_base" ]; then
    _sandbox_base=$(bash "$_sandbox_lib_dir/base-image.sh" --release "$SANDBOX_RELEASE" \
      --arch "$SANDBOX_ARCH" "${TALVORN_BINARY:-}") ||
      sandbox_die "the $SANDBOX_RELEASE $SANDBOX_ARCH base image could not be built (debootstrap's words above)"
  fi
  echo "$_sandbox_base"
}

# Under emulation, systemd's own units that load credentials
# (systemd-sysctl, systemd-sysusers, systemd-tmpfiles-setup and
# systemd-tmpfiles-setup-dev on bookworm) fail at every boot with status 243
# (CREDENTIALS: "Failed to set up credentials: Invalid argument", the
# emulator lacks a system call it takes). A host whose only failed units are
# such counts as running. Prints the failed units with their status.
_sandbox_failed_units() {
  local unit
  for unit in $(host_exec "$1" systemctl list-units --failed --plain --no-legend | awk '{ print $1 }'); do
    echo "$unit $(host_exec "$1" systemctl show -P ExecMainStatus "$unit")"
  done
}

# host_create NAME: prepares a host's scratch folder without booting it.
# Files put under "$(host_upper NAME)" before host_start appear in the host.
host_create() {
  local name=$1 dir base hier cur
  [[ $name =~ ^[a-z][a-z0-9-]{0,40}$ ]] || sandbox_die "bad host name: $name"
  [ -z "${_host_dir[$name]:-}" ] || sandbox_die "host $name exists already"
  [ "$(id -u)" -eq 0 ] || sandbox_die "sandbox hosts need root"
  command -v systemd-nspawn >/dev/null || sandbox_die "systemd-nspawn is missing: run scripts/install-deps.sh"
  sandbox_reap_stale
  base=$(sandbox_base)
  if [ "$SANDBOX_ARCH" != amd64 ]; then
    emulation_acquire || sandbox_die "no emulator for $SANDBOX_ARCH hosts"
  fi
  dir=$(mktemp -d /tmp/talvorn-host.XXXXXX)
  _host_dir[$name]=$dir
  _hosts+=("$name")
  sandbox_mark_owned "$dir"
  echo "$base" >"$dir/base"
  [ "$SANDBOX_ARCH" = amd64 ] || echo "$SANDBOX_ARCH" >"$dir/emulated"
  mkdir -p "$dir/upper/etc" "$dir/work" "$dir/root"
  echo "$name" >"$dir/upper/etc/hostname"
  {
    cat "$base/etc/hosts"
  } >"$dir/upper/etc/hosts"
  : >"$dir/cgroups"
  while read -r hier cur; do
    mkdir "$hier$cur/talvorn-host-${dir##*.}"
    echo "$hier$cur/talvorn-host-${dir##*.}" >>"$dir/cgroups"
  done < <(_sandbox_hierarchies)
}

# host_scratch NAME: the host's scratch folder on the machine.
host_scratch() {
  echo "${_host_dir[$1]:?no host $1}"
}

# host_pid1 NAME: the host's PID 1 as the machine sees it.
host_pid1() {
  echo "${_host_pid1[$1]:?no host $1}"
}

# The host's upper layer on the machine: a file written there before
# host_start is part of the host's file system.
host_upper() {
  echo "${_host_dir[$1]:?no host $1}/upper"
}

# host_add_hosts_entry NAME ADDRESS HOSTNAME...: maps test host names in the
# host's /etc/hosts.
host_add_hosts_entry() {
  local name=$1 addr=$2
  shift 2
  printf '%s\t%s\n' "$addr" "$*" >>"$(host_upper "$name")/etc/hosts"
}

# host_start NAME: boots a created host and waits until systemd reports the
# system running (degraded is accepted only with ALLOW_DEGRADED=1).
host_start() {
  local name=$1 dir nspawn pid1 state i
  dir=${_host_dir[$name]:?no host $name}
  (
    _sandbox_join_cgroup "$dir" "$BASHPID"
    # shellcheck disable=SC2016 # the inner script gets its values as arguments
    SYSTEMD_NSPAWN_UNIFIED_HIERARCHY=1 exec unshare --mount --propagation private -- \
      bash -c 'mount -t overlay overlay -o "lowerdir=$1,upperdir=$2/upper,workdir=$2/work" "$2/root" &&
               exec systemd-nspawn --quiet --boot --register=no --keep-unit --private-network \
                 --console=read-only --machine="$3" -D "$2/root"' \
      _ "$(cat "$dir/base")" "$dir" "talvorn-${dir##*.}"
  ) >>"$dir/console.log" 2>&1 </dev/null &
  nspawn=$!
  echo "$nspawn" >"$dir/nspawn.pid"
  _host_nspawn[$name]=$nspawn
  for i in $(seq 400); do
    pid1=$(_sandbox_find_pid1 "$nspawn") && break
    kill -0 "$nspawn" 2>/dev/null || break
    sleep 0.05
  done
  if [ -z "$pid1" ]; then
    tail -n 20 "$dir/console.log" >&2
    sandbox_die "host $name did not start"
  fi
  _host_pid1[$name]=$pid1
  # shellcheck disable=SC2016 # the inner script gets its values as arguments
  state=$(timeout 120 bash -c '
      # "offline" comes back while PID 1 is not listening yet.
      until s=$("$@" systemctl is-system-running --wait 2>/dev/null); [ -n "$s" ] && [ "$s" != offline ]; do
        sleep 0.1
      done
      echo "$s"' _ nsenter -t "$pid1" -a -- env -i PATH="$SANDBOX_PATH") || true
  if [ "$state" = degraded ] && [ "$SANDBOX_ARCH" != amd64 ] &&
      ! _sandbox_failed_units "$name" | awk '$2 != 243 { found = 1 } END { exit !found }'; then
    state=running
  fi
  if [ "$state" != running ] && ! { [ "$state" = degraded ] && [ "${ALLOW_DEGRADED:-0}" = 1 ]; }; then
    host_exec "$name" systemctl --failed --no-pager >&2 || true
    tail -n 20 "$dir/console.log" >&2
    sandbox_die "host $name is not running after boot: ${state:-no answer}"
  fi
}

# host_boot NAME: a fresh host, created and booted.
host_boot() {
  host_create "$1"
  host_start "$1"
}

# host_exec NAME COMMAND [ARGS...]: runs COMMAND inside the host as root, in
# all its namespaces, with a clean environment like a root login's, standard
# input passed through; its status is returned. Extra environment entries
# can be given as NAME=VALUE arguments before COMMAND (env syntax).
host_exec() {
  local name=$1 dir
  shift
  dir=${_host_dir[$name]:?no host $name}
  (
    _sandbox_join_cgroup "$dir" "$BASHPID" exec
    exec nsenter -t "${_host_pid1[$name]}" -a -- \
      env -i PATH="$SANDBOX_PATH" HOME=/root USER=root LOGNAME=root SHELL=/bin/bash \
      LANG=C.UTF-8 TERM="${TERM:-dumb}" "$@"
  )
}

# host_sh NAME SCRIPT: runs a bash script inside the host.
host_sh() {
  host_exec "$1" bash -c "$2"
}

# host_net NAME COMMAND [ARGS...]: runs a program of the machine inside the
# host's network namespace only (its loopback, its ports), in the host's
# cgroup so that teardown ends it. Used for test servers.
host_net() {
  local name=$1 dir
  shift
  dir=${_host_dir[$name]:?no host $name}
  (
    _sandbox_join_cgroup "$dir" "$BASHPID" net
    exec nsenter -t "${_host_pid1[$name]}" -n -- "$@"
  )
}

# host_copy_in NAME SOURCE DEST [MODE]: copies a file of the machine into
# the running host, creating DEST's folder.
host_copy_in() {
  local name=$1 src=$2 dest=$3 mode=${4:-}
  host_exec "$name" mkdir -p "$(dirname "$dest")"
  # shellcheck disable=SC2016 # expanded by the inner shell
  host_exec "$name" sh -c 'cat >"$1"' _ "$dest" <"$src"
  if [ -n "$mode" ]; then
    host_exec "$name" chmod "$mode" "$dest"
  fi
}

# host_files_holding NAME TEXT [GREP-OPTIONS...] PATH...: the files under
# PATHs of the host that hold TEXT, one a line. TEXT reaches grep on its
# standard input, never on a command line of the host: the collector ships
# every command line it sees, and a secret given as a bare argument is not
# one anything could scrub.
host_files_holding() {
  local name=$1 text=$2
  shift 2
  printf '%s\n' "$text" | host_exec "$name" grep -r -l -a -F -f - "$@" 2>/dev/null || true
}

# host_read NAME PATH: prints a file of the host.
host_read() {
  host_exec "$1" cat "$2"
}

# host_wait NAME TIMEOUT_SECONDS SCRIPT: runs SCRIPT inside the host every
# half second until it succeeds; fails after TIMEOUT_SECONDS.
host_wait() {
  local name=$1 limit=$2 script=$3 deadline
  deadline=$((SECONDS + limit))
  until host_sh "$name" "$script" >/dev/null 2>&1; do
    if [ "$SECONDS" -ge "$deadline" ]; then
      echo "sandbox: waited ${limit} s on $name for: $script" >&2
      return 1
    fi
    sleep 0.5
  done
}

# host_reboot NAME: reboots the host the way an administrator does
# (systemctl reboot); nspawn ends with status 133 and is started again on
# the same root. Returns once the host runs again (degraded accepted: the
# test looks at what came back).
host_reboot() {
  local name=$1 dir nspawn status=0 i
  dir=${_host_dir[$name]:?no host $name}
  nspawn=${_host_nspawn[$name]}
  host_exec "$name" systemctl reboot || true
  for i in $(seq 600); do
    kill -0 "$nspawn" 2>/dev/null || break
    sleep 0.05
  done
  wait "$nspawn" || status=$?
  [ "$status" -eq 133 ] || sandbox_die "host $name: nspawn ended with $status on reboot, not 133"
  _sandbox_remove_cgroups_children "$dir"
  ALLOW_DEGRADED=1 host_start "$name"
}

# Removes what the previous boot left in the host's cgroups, keeping the
# cgroups themselves for the next boot.
_sandbox_remove_cgroups_children() {
  local dir=$1 cg sub
  while read -r cg; do
    for sub in "$cg"/*/; do
      [ -d "$sub" ] || continue
      [ -f "$sub/cgroup.kill" ] && echo 1 >"$sub/cgroup.kill" 2>/dev/null
      find "$sub" -depth -type d -exec rmdir {} + 2>/dev/null || true
    done
  done <"$dir/cgroups"
}

# host_stop NAME: orderly poweroff and removal of everything of the host.
host_stop() {
  local name=$1 i
  _sandbox_teardown_dir "${_host_dir[$name]:?no host $name}"
  unset "_host_dir[$name]" "_host_nspawn[$name]" "_host_pid1[$name]"
  for i in "${!_hosts[@]}"; do
    [ "${_hosts[$i]}" = "$name" ] && unset "_hosts[$i]"
  done
  return 0
}
