# shellcheck shell=bash
# Kill points: the installer stopped at one boundary of a run, then the same
# command run to its end, compared with a run that was never stopped.
#
#   source "$TALVORN_SOURCE_DIR/tests/e2e/lib/kill_points.sh"
#   kp_setup sweep                 # one booted host with its servers
#   kp_reference first             # an uninterrupted run: its points, its files
#   kp_point first clone3 4 KILL   # "converged" or the first difference
#
# A boundary is a system call of the installer's own process: each start of
# a child program (clone, clone3, vfork, fork; a thread of the process is
# started the same way) and each rename into place (rename, renameat,
# renameat2). strace, attached from the machine to the installer in the
# host before it starts, delivers the signal on entering the Nth call of one
# of them (-e inject=SYSCALL:signal=SIG:when=N); for SIGKILL the run ends
# there, before the call, and SIGINT and SIGTERM are caught by the installer,
# which lets the call and the program it starts finish, then stops.
#
# Two runs are swept, each from a reset host:
#   first   a first install (token A, organizational unit 1, the release of
#           the working collector) on a host without the agent;
#   rerun   after that first install, the command with token B,
#           organizational unit 2 and a new release (the collector's next
#           build: other archive and executable digests).
# After the stopped run, the same command is run to its end, and the host
# must show what the uninterrupted run left: status 0; the same files byte
# for byte (the entity identifier and host name aside), with modes and
# owners, and the services' records true; the three services active with
# the new inputs in force (the collector's environment holds the run's
# token, the responder serves its organizational unit, the collector started
# after its executable was put in place); the identity kept; nothing left in
# /tmp and no staging file.
# shellcheck source=scenario.sh
source "$TALVORN_SOURCE_DIR/tests/e2e/lib/scenario.sh"

readonly KP_SYSCALLS="clone clone3 vfork fork rename renameat renameat2"
readonly KP_TOKEN_A=tok-A-kX3vQ9mR2pL7wZ5n
readonly KP_TOKEN_B=tok-B-Jh8sT4yU6iO1aE3r
readonly KP_OU_1=0b7e2d4c-6a1f-4e3b-9c5d-2f8a1b3c4d5e
readonly KP_OU_2=7c9a1e3f-2b4d-4f6a-8e1c-3d5b7a9c1e2f
readonly KP_ENTITY=/var/lib/tvn-collector-agent/entity_id
readonly KP_RECORDS="otel-custom-metrics otel-process-metrics otel-collector"
# The files an install writes besides AGENT_FILES: the collector's record
# and the services' records.
# Set by kp_reference.
# shellcheck disable=SC2034 # read through indirection and by the scripts
KP_POINTS_first="" KP_POINTS_rerun="" KP_REFERENCE_first="" KP_REFERENCE_rerun=""
readonly KP_MORE_FILES="/opt/otel-collector/otelcol-contrib.sha256
/var/lib/tvn-collector-agent/otel-custom-metrics.inputs.sha256
/var/lib/tvn-collector-agent/otel-process-metrics.inputs.sha256
/var/lib/tvn-collector-agent/otel-collector.inputs.sha256"

# kp_setup HOST: boots HOST with its servers; the release site serves
# $SCENARIO_WORK/release-kp, which kp_release switches.
kp_setup() {
  KP_HOST=$1
  cp -a "$(scenario_release working)" "$SCENARIO_WORK/release-kp"
  scenario_release next >/dev/null
  scenario_host "$KP_HOST"
  scenario_servers "$KP_HOST" --release kp
  KP_TMP_BEFORE=$(kp_tmp)
}

# kp_release KIND: what the release site serves from now on.
kp_release() {
  rm -rf "$SCENARIO_WORK/release-kp/open-telemetry"
  cp -a "$(scenario_release "$1")/open-telemetry" "$SCENARIO_WORK/release-kp/"
}

# kp_args RUN: the command line of a run.
kp_args() {
  case $1 in
    first) echo "--gateway $GATEWAY --ou $KP_OU_1 --token $KP_TOKEN_A" ;;
    rerun) echo "--gateway $GATEWAY --ou $KP_OU_2 --token $KP_TOKEN_B" ;;
  esac
}

# What /tmp of the host holds (systemd's private folders of services aside).
kp_tmp() {
  host_exec "$KP_HOST" find /tmp -mindepth 1 -maxdepth 1 ! -name 'systemd-private-*' | sort
}

# kp_reset RUN: the host as the run finds it: without the agent (the
# manual's removal and clean-identity commands, and what a killed run may
# leave in /tmp), and for the rerun after the uninterrupted first install.
kp_reset() {
  host_sh "$KP_HOST" '
    systemctl disable --now otel-collector otel-custom-metrics otel-process-metrics >/dev/null 2>&1
    rm -f /etc/systemd/system/otel-collector.service /etc/systemd/system/otel-custom-metrics.service \
      /etc/systemd/system/otel-process-metrics.service
    systemctl daemon-reload
    systemctl reset-failed >/dev/null 2>&1
    rm -rf /opt/otel-collector /etc/otel-collector /var/log/otel-collector /var/lib/tvn-collector-agent
    rm -f /usr/local/bin/otelcol-contrib
    rm -rf /tmp/otel-download-*
    if id otel >/dev/null 2>&1; then userdel otel; fi
    true' || fail "the host could not be reset"
  kp_release working
  if [ "$1" = rerun ]; then
    # shellcheck disable=SC2046 # one argument per word
    scenario_install "$KP_HOST" $(kp_args first)
    assert_eq 0 "$INSTALL_STATUS" "the first install before a rerun point"
    kp_release next
  fi
}

# The installer's process inside the host while it waits, stopped, for
# strace: the shell that becomes the installer, as the machine sees it.
_kp_stopped_pid() {
  local ns pid
  ns=$(readlink "/proc/$(host_pid1 "$KP_HOST")/ns/pid")
  for pid in $(pgrep -f 'kill -STOP [$][$]; exec talvorn-linux-agent' || true); do
    [ "$(readlink "/proc/$pid/ns/pid" 2>/dev/null)" = "$ns" ] || continue
    grep -q '^State:[[:space:]]*T' "/proc/$pid/status" 2>/dev/null || continue
    echo "$pid"
    return 0
  done
  return 1
}

# kp_traced_run RUN [STRACE OPTIONS...]: runs RUN's command in the host as
# an administrator's terminal would (a process group of its own, SIGINT at
# its default), with strace attached from the machine before the installer
# starts; its trace of the boundaries goes to strace.out. Sets
# INSTALL_STATUS.
kp_traced_run() {
  local run=$1 dir pid strace_pid
  shift
  dir=$SCENARIO_WORK/$KP_HOST
  rm -f "$dir/install.status"
  # shellcheck disable=SC2016,SC2046 # $$ and "$@" are the inner shell's; one argument per word
  (
    status=0
    host_exec "$KP_HOST" env --default-signal=INT setsid \
      sh -c 'kill -STOP $$; exec talvorn-linux-agent "$@"' talvorn-linux-agent $(kp_args "$run") \
      >"$dir/install.out" 2>"$dir/install.err" || status=$?
    echo "$status" >"$dir/install.status"
  ) &
  pid=""
  for _ in $(seq 400); do
    pid=$(_kp_stopped_pid) && break
    sleep 0.025
  done
  [ -n "$pid" ] || sandbox_die "the installer did not start on $KP_HOST"
  # shellcheck disable=SC2086 # one option per word
  strace -qq -o "$dir/strace.out" -e trace="${KP_SYSCALLS// /,}" "$@" -p "$pid" 2>"$dir/strace.err" &
  strace_pid=$!
  until [ "$(awk '/^TracerPid:/ { print $2 }' "/proc/$pid/status")" != 0 ]; do sleep 0.01; done
  # nsenter, the shell's parent, stopped itself with its child and passes
  # SIGCONT on once continued.
  kill -CONT "$(awk '/^PPid:/ { print $2 }' "/proc/$pid/status")" "$pid"
  scenario_finish "$KP_HOST"
  wait "$strace_pid" || true
}

# kp_state: what the comparison looks at, the entity identifier and the host
# name replaced: the texts, the digests of the executable and the records'
# truth, every mode and owner, the link.
kp_state() {
  local id path
  id=$(host_exec "$KP_HOST" cat "$KP_ENTITY")
  for path in $AGENT_FILES $KP_MORE_FILES; do
    case $path in
      */bin/otelcol-contrib) continue ;;
    esac
    echo "== $path"
    host_read "$KP_HOST" "$path" | sed -e "s/$id/ENTITY-ID/g" -e "s/=$KP_HOST\$/=HOST-NAME/" |
      sed -E 's/^[0-9a-f]{64}  (\/etc\/otel-collector\/otel-collector.env)$/ENV-DIGEST  \1/'
  done
  # shellcheck disable=SC2086 # one argument per path
  host_exec "$KP_HOST" stat -c '%a %U:%G %n' $AGENT_FILES $KP_MORE_FILES /etc/otel-collector \
    /var/lib/tvn-collector-agent
  host_exec "$KP_HOST" sha256sum /opt/otel-collector/bin/otelcol-contrib
  host_exec "$KP_HOST" readlink /usr/local/bin/otelcol-contrib
  for unit in $KP_RECORDS; do
    host_exec "$KP_HOST" sha256sum --quiet -c "/var/lib/tvn-collector-agent/$unit.inputs.sha256" 2>&1 ||
      echo "the record of $unit is not true"
  done
}

# kp_reference RUN: the uninterrupted run, traced: KP_REFERENCE_<RUN> (its
# state) and KP_POINTS_<RUN> (one "SYSCALL N" line per boundary it passed).
kp_reference() {
  local run=$1 state points
  kp_reset "$run"
  kp_traced_run "$run"
  assert_eq 0 "$INSTALL_STATUS" "the uninterrupted $run run"
  assert_eq "$SUCCESS_LINE" "$(last_line "$(scenario_file "$KP_HOST" install.out)")" \
    "the last line of the uninterrupted $run run"
  state=$(kp_state)
  cp "$SCENARIO_WORK/$KP_HOST/strace.out" "$SCENARIO_WORK/reference-$run.strace"
  points=$(_kp_boundaries "$run")
  [ -n "$points" ] || fail "strace saw no boundary of the $run run"
  printf -v "KP_REFERENCE_$run" '%s' "$state"
  printf -v "KP_POINTS_$run" '%s' "$points"
}

# The boundaries of the uninterrupted RUN, in order: "SYSCALL N LABEL", the
# label being a rename's target, or for a program start the last rename
# before it ("-" before any).
_kp_boundaries() {
  awk '
    match($0, /^[a-z0-9_]+\(/) {
      name = substr($0, 1, RLENGTH - 1)
      n[name]++
      if (name ~ /^rename/) {
        target = $0
        sub(/^[^,]*, /, "", target)
        if (name != "rename") sub(/^[^,]*, /, "", target)
        split(target, quoted, "\"")
        last = quoted[2]
        print name, n[name], last
      } else {
        print name, n[name], "after:" (last == "" ? "-" : last)
      }
    }' "$SCENARIO_WORK/reference-$1.strace"
}

# kp_boundary RUN WHERE PATTERN: one boundary of the uninterrupted RUN as
# "SYSCALL N": WHERE is "at" (the rename whose target matches the extended
# regular expression PATTERN), "after" (the first program start after it)
# or "before" (the last program start before it).
kp_boundary() {
  local points=KP_POINTS_$1
  awk -v where="$2" -v pattern="$3" '
    { line[NR] = $0; is_start[NR] = ($3 ~ /^after:/) }
    !found && !is_start[NR] && $3 ~ pattern { found = NR }
    END {
      if (!found) exit 1
      if (where == "at") { pick = found }
      else if (where == "after") { for (i = found + 1; i <= NR && !pick; i++) if (is_start[i]) pick = i }
      else { for (i = found - 1; i >= 1 && !pick; i--) if (is_start[i]) pick = i }
      if (!pick) exit 1
      split(line[pick], f, " ")
      print f[1], f[2]
    }' <<<"${!points}" || fail "no boundary $2 a rename of $3 in the $1 run"
}

# kp_converged RUN ID: prints the first way in which the host differs from
# what the uninterrupted run left (nothing when it does not); ID is the
# entity identifier that must have been kept (empty: any).
kp_converged() {
  local run=$1 id=$2 reference token ou out collector
  reference=KP_REFERENCE_$run
  token=$KP_TOKEN_A ou=$KP_OU_1
  [ "$run" = rerun ] && token=$KP_TOKEN_B ou=$KP_OU_2
  out=$(scenario_file "$KP_HOST" install.out)
  [ "$INSTALL_STATUS" = 0 ] || { echo "status $INSTALL_STATUS: $(last_line "$(scenario_file "$KP_HOST" install.err)")"; return; }
  [ "$(last_line "$out")" = "$SUCCESS_LINE" ] || { echo "last line: $(last_line "$out")"; return; }
  if [ -n "$id" ] && [ "$(host_exec "$KP_HOST" cat "$KP_ENTITY")" != "$id" ]; then
    echo "the entity identifier $id was not kept"
    return
  fi
  if [ "$(kp_state)" != "${!reference}" ]; then
    echo "the files differ:"
    diff <(echo "${!reference}") <(kp_state) | head -n 20
    return
  fi
  for unit in $AGENT_UNITS; do
    [ "$(host_exec "$KP_HOST" systemctl is-active "$unit")" = active ] || { echo "$unit is not active"; return; }
  done
  collector=$(host_exec "$KP_HOST" systemctl show -p MainPID --value otel-collector)
  host_exec "$KP_HOST" cat "/proc/$collector/environ" | tr '\0' '\n' | grep -qxF "GATEWAY_TOKEN=$token" ||
    { echo "the collector does not run with token ${token:0:5}..."; return; }
  # shellcheck disable=SC2016 # expanded by the host's shell
  host_sh "$KP_HOST" '
    started=$(date -d "$(systemctl show -p ExecMainStartTimestamp --value otel-collector)" +%s)
    [ "$started" -ge "$(stat -c %Z /opt/otel-collector/bin/otelcol-contrib)" ]' ||
    { echo "the collector runs an executable older than the one in place"; return; }
  host_wait "$KP_HOST" 20 "curl -s http://localhost:9999/metrics | grep -qF 'ou=\"$ou\"'" 2>/dev/null ||
    { echo "the responder does not serve OU $ou"; return; }
  [ "$(kp_tmp)" = "$KP_TMP_BEFORE" ] || { echo "left in /tmp: $(kp_tmp | xargs)"; return; }
  local staging
  staging=$(host_exec "$KP_HOST" find / -xdev -name '.*.tvn-new-*' -print)
  [ -z "$staging" ] || { echo "staging files: $staging"; return; }
}

# kp_point RUN SYSCALL N SIGNAL: one kill point. Prints "converged" or
# "not reached" (the run ended without that call), else what differs; for
# SIGINT and SIGTERM a stopped run must also say so and end non-zero.
kp_point() {
  local run=$1 syscall=$2 n=$3 signal=$4 err id=""
  kp_reset "$run"
  [ "$run" = rerun ] && id=$(host_exec "$KP_HOST" cat "$KP_ENTITY")
  kp_traced_run "$run" -e inject="$syscall:signal=$signal:when=$n"
  err=$(scenario_file "$KP_HOST" install.err)
  if [ "$INSTALL_STATUS" = 0 ]; then
    echo "not reached"
    return
  fi
  if [ "$signal" != KILL ] && ! last_line "$err" | grep -qE "^\[ERROR\] Deployment failed: .*interrupted by SIG$signal\$"; then
    echo "the stopped run did not say so: $(last_line "$err")"
    return
  fi
  [ -n "$id" ] || id=$(host_exec "$KP_HOST" cat "$KP_ENTITY" 2>/dev/null || true)
  # shellcheck disable=SC2046 # one argument per word
  scenario_install "$KP_HOST" $(kp_args "$run")
  local difference
  difference=$(kp_converged "$run" "$id")
  echo "${difference:-converged}"
}
