#!/usr/bin/env bash
# light_sandbox_test.sh LIGHT_SANDBOX
#
# Checks from the machine's side that the light sandbox keeps everything
# inside: files written to the overlaid folders, a new account, the host
# name, a listening port and the scratch folder itself. Runs on the machine
# (not inside a sandbox); the machine is only read. Should isolation ever
# fail, the trap removes what leaked.
set -euo pipefail
sandbox=${1:?usage: light_sandbox_test.sh LIGHT_SANDBOX}

probe=tvn-isolation-$$
user=tvnprobe$$
# shellcheck source=../support/assert.sh
source "$(dirname "$0")/../support/assert.sh"
keep_going
dirs=(/etc /opt /var /usr/local /home /root /tmp /run /dev/shm)

cleanup() {
  for dir in "${dirs[@]}"; do rm -f "$dir/$probe"; done
  if getent passwd "$user" >/dev/null; then userdel "$user" || true; fi
}
trap cleanup EXIT

# A port nobody on the machine listens on.
port=47613
while [ -n "$(ss -ltnH "sport = :$port")" ]; do port=$((port + 1)); done
host_name=$(hostname)

# The sandbox writes everywhere it may, opens the port, reports where its
# scratch folder is, and waits for the machine's side to look.
# shellcheck disable=SC2016  # the script runs inside, with its own arguments
coproc inside {
  "$sandbox" bash -c '
    set -e
    probe=$1 user=$2 port=$3
    for dir in /etc /opt /var /usr/local /home /root /tmp /run /dev/shm; do
      echo probe > "$dir/$probe"
    done
    useradd --system --no-create-home --shell /bin/false "$user"
    getent passwd "$user" >/dev/null
    nc -l 127.0.0.1 "$port" >/dev/null &
    until [ -n "$(ss -ltnH "sport = :$port")" ]; do sleep 0.05; done
    upper=$(findmnt -no OPTIONS /etc | tr , "\n" | sed -n "s/^upperdir=//p")
    echo "ready ${upper%/upper/etc} $(hostname) ${PATH%%:*} $TVN_IN_LIGHT_SANDBOX"
    read -r _
  ' sandboxed "$probe" "$user" "$port" 2>&1
}
read -r ready scratch inner_host_name first_path flag <&"${inside[0]}" || true
[ "$ready" = ready ] || fail "the sandbox did not get ready: $ready $scratch"
[ "$inner_host_name" = sandbox-host ] || fail "host name inside: $inner_host_name"
[ "$first_path" = /usr/local/sbin ] || fail "PATH inside starts with $first_path"
[ "$flag" = 1 ] || fail "TVN_IN_LIGHT_SANDBOX inside: $flag"
[ -d "$scratch/upper/etc" ] || fail "no scratch folder at $scratch"
[ -z "$(ss -ltnH "sport = :$port")" ] || fail "port $port opened inside is visible outside"
echo "done" >&"${inside[1]}"
# shellcheck disable=SC2154  # set by coproc
wait "$inside_PID" || fail "the sandboxed command failed"

for dir in "${dirs[@]}"; do
  [ ! -e "$dir/$probe" ] || fail "$dir/$probe reached the machine"
done
! getent passwd "$user" >/dev/null || fail "account $user reached the machine"
[ "$(hostname)" = "$host_name" ] || fail "host name changed to $(hostname)"
[ ! -e "$scratch" ] || fail "scratch folder $scratch left behind"

# The command's exit status comes back; sandboxes nest.
status=0
"$sandbox" bash -c 'exit 7' || status=$?
[ "$status" = 7 ] || fail "exit status $status instead of 7"
"$sandbox" bash -c "$sandbox touch /etc/$probe && test ! -e /etc/$probe" ||
  fail "a nested sandbox leaked into its parent"

checks_passed || exit 1
echo "light sandbox isolation: ok"
