# shellcheck shell=bash
# What the end-to-end scenarios share: sandbox hosts prepared as an
# administrator's host that reaches a release site and a gateway.
#
#   source "$TALVORN_SOURCE_DIR/tests/e2e/lib/scenario.sh"
#   scenario_host web1                      # booted, installer on PATH
#   scenario_servers web1 --client-id ...   # mirror + gateway in its network
#   scenario_install web1 --gateway "$GATEWAY" --ou "$OU"
#   echo "$INSTALL_STATUS"; cat "$(scenario_file web1 install.out)"
#
# Each host gets, before it boots: the installer at
# /usr/local/sbin/talvorn-linux-agent (or, with TALVORN_PACKAGE naming a
# Debian package of it, that package installed with dpkg once the host
# runs, which puts it in /usr/sbin), "github.com" (the release site) on
# 127.0.0.1 and the gateway's name on 127.0.0.2 in /etc/hosts, and a test
# certificate authority made for this run, which only the host trusts. The
# servers run from the source tree (tests/servers) inside the host's own
# network namespace, on port 443 of those addresses, and record every
# request in the test's work folder. The release site serves the real
# collector (tests/e2e/fixtures/make-release.sh); behind the gateway's
# front server, which answers the token exchange and records every
# request, the same collector is the gateway (tests/collector/gateway.yaml)
# on 127.0.0.3:4318 and keeps what it accepted.
#
# Environment (set by ctest): TALVORN_BINARY, TALVORN_SOURCE_DIR,
# TALVORN_BUILD_DIR; TALVORN_PACKAGE if a scenario sets it;
# TALVORN_COLLECTOR_DIR, a collector build to use instead of
# scripts/build-collector.sh's.

: "${TALVORN_SOURCE_DIR:?}" "${TALVORN_BINARY:?}"
_scenario_lib=$TALVORN_SOURCE_DIR/tests/e2e/lib
# shellcheck source=sandbox-host.sh
source "$_scenario_lib/sandbox-host.sh"
# shellcheck source=../../support/assert.sh
source "$TALVORN_SOURCE_DIR/tests/support/assert.sh"

readonly GATEWAY=gateway.talvorn.test
readonly GATEWAY_ADDRESS=127.0.0.2
readonly GATEWAY_COLLECTOR=127.0.0.3:4318
readonly RELEASE_SITE=github.com
readonly RELEASE_SITE_ADDRESS=127.0.0.1
# shellcheck disable=SC2034 # the scenarios use these
readonly RELEASE_PATH=/open-telemetry/opentelemetry-collector-releases/releases/download/v0.113.0
# shellcheck disable=SC2034
readonly SUCCESS_LINE="[INFO] Linux host monitoring agent deployed successfully!"
# System python of the machine: the servers use only its standard library.
readonly SERVER_PYTHON=/usr/bin/python3
readonly SERVERS_DIR=$TALVORN_SOURCE_DIR/tests/servers

[ -x "$TALVORN_BINARY" ] || sandbox_die "no installer binary at $TALVORN_BINARY"
# What tests that were killed outright left goes with the next test.
sandbox_reap_stale
SCENARIO_WORK=$(mktemp -d /tmp/talvorn-e2e.XXXXXX)
# Removed at exit, unless kept with its host (host_keep).
sandbox_at_exit "[ \"\$(cat '$SCENARIO_WORK/owner' 2>/dev/null)\" = kept ] || rm -rf '$SCENARIO_WORK'"
sandbox_mark_owned "$SCENARIO_WORK"
bash "$SERVERS_DIR/make-test-ca.sh" -n gateway "$SCENARIO_WORK/tls" "$GATEWAY" >/dev/null
bash "$SERVERS_DIR/make-test-ca.sh" -n mirror "$SCENARIO_WORK/tls" "$RELEASE_SITE" >/dev/null
bash "$SERVERS_DIR/make-test-ca.sh" -n collector "$SCENARIO_WORK/tls" "${GATEWAY_COLLECTOR%:*}" >/dev/null
# The collector of the machine's own processor, which the gateway runs.
if [ -z "${TALVORN_COLLECTOR_DIR:-}" ]; then
  TALVORN_COLLECTOR_DIR=$(bash "$TALVORN_SOURCE_DIR/scripts/build-collector.sh" --print-dir) ||
    sandbox_die "no collector build"
  export TALVORN_COLLECTOR_DIR
fi
GATEWAY_COLLECTOR_BINARY=$TALVORN_COLLECTOR_DIR/$(dpkg --print-architecture)/otelcol-contrib
readonly GATEWAY_COLLECTOR_BINARY

# scenario_file HOST NAME: a file of the host's in the test's work folder
# (installer output, the gateway's records...).
scenario_file() {
  echo "$SCENARIO_WORK/$1/$2"
}

# scenario_release KIND: the release site's document root for one kind of
# release (see tests/e2e/fixtures/make-release.sh), made once per test.
scenario_release() {
  local root="$SCENARIO_WORK/release-$1"
  [ -d "$root" ] || bash "$TALVORN_SOURCE_DIR/tests/e2e/fixtures/make-release.sh" "$root" "$1"
  echo "$root"
}

# scenario_host HOST: boots a fresh host prepared as described above.
scenario_host() {
  local name=$1 upper
  mkdir -p "$SCENARIO_WORK/$name"
  host_create "$name"
  upper=$(host_upper "$name")
  if [ -n "${TALVORN_PACKAGE:-}" ]; then
    install -D -m 0644 "$TALVORN_PACKAGE" "$upper/root/$(basename "$TALVORN_PACKAGE")"
  else
    install -D -m 0755 "$TALVORN_BINARY" "$upper/usr/local/sbin/talvorn-linux-agent"
  fi
  install -D -m 0644 "$SCENARIO_WORK/tls/ca.crt" "$upper/usr/local/share/ca-certificates/talvorn-test-ca.crt"
  host_add_hosts_entry "$name" "$RELEASE_SITE_ADDRESS" "$RELEASE_SITE"
  host_add_hosts_entry "$name" "$GATEWAY_ADDRESS" "$GATEWAY"
  host_start "$name"
  host_exec "$name" update-ca-certificates >/dev/null 2>&1 ||
    sandbox_die "update-ca-certificates failed on $name"
  if [ -n "${TALVORN_PACKAGE:-}" ]; then
    host_exec "$name" dpkg -i "/root/$(basename "$TALVORN_PACKAGE")" >>"$SCENARIO_WORK/$name/log" 2>&1 ||
      { cat "$SCENARIO_WORK/$name/log" >&2; sandbox_die "dpkg could not install $TALVORN_PACKAGE on $name"; }
  fi
  sandbox_before_teardown "_scenario_diagnostics $name"
}

# scenario_servers HOST [--release KIND] [GATEWAY OPTIONS...]: starts the
# release site (the working release unless KIND says otherwise) and the
# gateway in the host's network. Gateway options are those of
# tests/servers/gateway_server.py (--client-id, --client-secret, --token,
# --require-auth...); the reachability probe is answered with 200. Unless
# the options give a --script, or --no-collector (taken here: the front
# server then accepts every export itself, for benches of many hosts), the
# exports go on to the gateway collector, which wants the --token when
# --require-auth is given. Requests are recorded in
# $(scenario_file HOST mirror.jsonl) and $(scenario_file HOST gateway.jsonl),
# what the gateway collector accepted in $(scenario_file HOST received.jsonl).
scenario_servers() {
  local name=$1 kind=working dir
  shift
  if [ "${1:-}" = --release ]; then
    kind=$2
    shift 2
  fi
  dir=$SCENARIO_WORK/$name
  rm -f "$dir/mirror.port"
  host_net "$name" "$SERVER_PYTHON" "$SERVERS_DIR/release_mirror.py" \
    --cert "$SCENARIO_WORK/tls/mirror.crt" --key "$SCENARIO_WORK/tls/mirror.key" \
    --bind "$RELEASE_SITE_ADDRESS" --port 443 --root "$(scenario_release "$kind")" \
    --record "$dir/mirror.jsonl" --port-file "$dir/mirror.port" --mode-file "$dir/mirror.mode" \
    >>"$dir/servers.log" 2>&1 &
  _scenario_gateway "$name" "$@"
  for _ in $(seq 200); do
    [ -s "$dir/mirror.port" ] && return 0
    sleep 0.05
  done
  cat "$dir/servers.log" >&2
  sandbox_die "the release site of $name did not start"
}

# scenario_gateway_token HOST TOKEN: the host's gateway (its front server
# and its gateway collector, as scenario_servers started them) stopped and
# started again wanting TOKEN: with the same options but --require-auth
# and --token TOKEN. From then on the host's exports with another token are
# refused. The gateway collector starts received.jsonl anew, as it does
# whenever it starts.
scenario_gateway_token() {
  local name=$1 token=$2 dir options=() kept=() i
  dir=$SCENARIO_WORK/$name
  mapfile -d '' options <"$dir/gateway.options"
  for ((i = 0; i < ${#options[@]}; i++)); do
    case ${options[i]} in
      --token) i=$((i + 1)) ;;
      --require-auth) ;;
      *) kept+=("${options[i]}") ;;
    esac
  done
  _scenario_stop_listener "$name" "$GATEWAY_ADDRESS:443"
  _scenario_stop_listener "$name" "$GATEWAY_COLLECTOR"
  _scenario_gateway "$name" "${kept[@]}" --require-auth --token "$token"
}

# _scenario_stop_listener HOST ADDRESS:PORT: ends the test server that
# listens there in the host's network, if one does, and waits until it has
# exited (the gateway collector writes its file until then).
_scenario_stop_listener() {
  local name=$1 address=$2 pid
  pid=$(host_net "$name" ss -H -ltnp "src $address" | sed -n 's/.*pid=\([0-9]*\),.*/\1/p' | head -n 1)
  [ -n "$pid" ] || return 0
  kill "$pid" 2>/dev/null || return 0
  for _ in $(seq 600); do
    [ -e "/proc/$pid" ] || return 0
    sleep 0.05
  done
  sandbox_die "the test server on $address of $name did not end"
}

# _scenario_gateway HOST [GATEWAY OPTIONS...]: starts the gateway (its
# front server and, without --script or --no-collector, the gateway
# collector behind it) and waits until it serves; keeps the options for
# scenario_gateway_token.
_scenario_gateway() {
  local name=$1 dir forward=() collector=true options=() option
  shift
  dir=$SCENARIO_WORK/$name
  printf '%s\0' "$@" >"$dir/gateway.options"
  for option in "$@"; do
    case $option in
      --no-collector) collector=false ;;
      --script) collector=false; options+=("$option") ;;
      *) options+=("$option") ;;
    esac
  done
  set -- "${options[@]}"
  if "$collector"; then
    _scenario_gateway_collector "$name" "$@"
    forward=(--forward "https://$GATEWAY_COLLECTOR" --forward-ca "$SCENARIO_WORK/tls/ca.crt")
  fi
  set -- "${forward[@]}" "$@"
  : >"$dir/gateway-front.options"
  [ $# -eq 0 ] || printf '%s\0' "$@" >"$dir/gateway-front.options"
  _scenario_gateway_front "$name"
}

# _scenario_gateway_front HOST: starts the gateway's front server with the
# options _scenario_gateway chose, and waits until it serves.
_scenario_gateway_front() {
  local name=$1 dir options=()
  dir=$SCENARIO_WORK/$name
  mapfile -d '' options <"$dir/gateway-front.options"
  rm -f "$dir/gateway.port"
  host_net "$name" "$SERVER_PYTHON" "$SERVERS_DIR/gateway_server.py" \
    --cert "$SCENARIO_WORK/tls/gateway.crt" --key "$SCENARIO_WORK/tls/gateway.key" \
    --bind "$GATEWAY_ADDRESS" --port 443 --probe-status 200 \
    --record "$dir/gateway.jsonl" --port-file "$dir/gateway.port" "${options[@]}" \
    >>"$dir/servers.log" 2>&1 &
  for _ in $(seq 200); do
    [ -s "$dir/gateway.port" ] && return 0
    sleep 0.05
  done
  cat "$dir/servers.log" >&2
  sandbox_die "the gateway of $name did not start"
}

# scenario_gateway_away HOST: the host's gateway goes away: its front
# server stops, so the host's exports find nothing listening (the gateway
# collector behind it keeps what it accepted, and runs on).
# scenario_gateway_back HOST: the front server starts again as it was.
scenario_gateway_away() {
  _scenario_stop_listener "$1" "$GATEWAY_ADDRESS:443"
}
scenario_gateway_back() {
  _scenario_gateway_front "$1"
}

# _scenario_gateway_collector HOST [GATEWAY OPTIONS...]: starts the gateway
# collector in the host's network, with the bearer token of --token when
# the options hold --require-auth, and waits until it serves.
_scenario_gateway_collector() {
  local name=$1 dir token="" auth=false configs
  shift
  dir=$SCENARIO_WORK/$name
  while [ $# -gt 0 ]; do
    case $1 in
      --token) token=$2; shift ;;
      --require-auth) auth=true ;;
    esac
    shift
  done
  configs=(--config "$TALVORN_SOURCE_DIR/tests/collector/gateway.yaml")
  "$auth" && configs+=(--config "$TALVORN_SOURCE_DIR/tests/collector/gateway-auth.yaml")
  : >"$dir/gateway-collector.log"
  GATEWAY_ENDPOINT=$GATEWAY_COLLECTOR GATEWAY_TOKEN=$token GATEWAY_RECEIVED=$dir/received.jsonl \
    GATEWAY_CERT=$SCENARIO_WORK/tls/collector.crt GATEWAY_KEY=$SCENARIO_WORK/tls/collector.key \
    host_net "$name" "$GATEWAY_COLLECTOR_BINARY" "${configs[@]}" >>"$dir/gateway-collector.log" 2>&1 &
  for _ in $(seq 600); do
    grep -q 'Everything is ready' "$dir/gateway-collector.log" && return 0
    sleep 0.05
  done
  cat "$dir/gateway-collector.log" >&2
  sandbox_die "the gateway collector of $name did not start"
}

# scenario_mirror_mode HOST [MODE...]: how the host's release site sends
# the archive from the next request on: "throttle RATE", "stall N" or
# "silent" (see tests/servers/release_mirror.py); no MODE: normally.
scenario_mirror_mode() {
  local dir=$SCENARIO_WORK/$1
  shift
  if [ $# -eq 0 ]; then
    rm -f "$dir/mirror.mode"
  else
    echo "$*" >"$dir/mirror.mode"
  fi
}

# scenario_installer_pid HOST: the process ID of the installer running in
# the host, empty when none runs. While the installer starts a program, its
# child carries the installer's name until it has run exec: the oldest
# (lowest, in a fresh host's PID namespace) is the installer.
scenario_installer_pid() {
  host_exec "$1" pidof talvorn-linux-agent | tr ' ' '\n' | sort -n | head -n 1
}

# scenario_start HOST ARGS...: starts the installer inside the host in the
# background the way a terminal does: in a process group of its own, led
# by the installer, with the default action for SIGINT (a background job of
# a script would start with it ignored). Sets INSTALL_PID (the installer's
# process ID inside the host, also its group) once it runs; scenario_finish
# waits for it. Output goes to install.out and install.err.
scenario_start() {
  local name=$1 dir
  shift
  dir=$SCENARIO_WORK/$name
  rm -f "$dir/install.status"
  (
    status=0
    host_exec "$name" env --default-signal=INT setsid talvorn-linux-agent "$@" \
      >"$dir/install.out" 2>"$dir/install.err" || status=$?
    echo "$status" >"$dir/install.status"
  ) &
  INSTALL_PID=""
  for _ in $(seq 200); do
    INSTALL_PID=$(scenario_installer_pid "$name" || true)
    [ -n "$INSTALL_PID" ] && return 0
    [ -s "$dir/install.status" ] && break
    sleep 0.05
  done
  sandbox_die "the installer did not start on $name"
}

# scenario_finish HOST: waits (up to 5 minutes) for the installer that
# scenario_start started and sets INSTALL_STATUS.
scenario_finish() {
  local name=$1 dir
  dir=$SCENARIO_WORK/$name
  for _ in $(seq 3000); do
    [ -s "$dir/install.status" ] && break
    sleep 0.1
  done
  [ -s "$dir/install.status" ] || sandbox_die "the installer on $name did not end"
  INSTALL_STATUS=$(cat "$dir/install.status")
  {
    echo "--- installer output on $name (status $INSTALL_STATUS)"
    cat "$dir/install.out"
    echo "--- its standard error"
    cat "$dir/install.err"
  } >>"$dir/log"
}

# scenario_wait_output HOST SECONDS TEXT: waits until the running
# installer's standard output holds TEXT.
scenario_wait_output() {
  local name=$1 limit=$2 text=$3 deadline
  deadline=$((SECONDS + limit))
  until grep -qF -- "$text" "$SCENARIO_WORK/$name/install.out" 2>/dev/null; do
    [ "$SECONDS" -lt "$deadline" ] || fail "the installer on $name did not print '$text' within $limit s"
    sleep 0.02
  done
}

# scenario_install HOST [NAME=VALUE...] ARGS...: runs the installer inside
# the host as an administrator does, as root from a login shell's
# environment, with the NAME=VALUE words added to it. Sets INSTALL_STATUS
# (also written to install.status, for a run in the background); the
# output is in install.out and install.err.
scenario_install() {
  local name=$1 dir variables=()
  shift
  while [[ ${1:-} =~ ^[A-Z_][A-Z0-9_]*= ]]; do
    variables+=("$1")
    shift
  done
  dir=$SCENARIO_WORK/$name
  INSTALL_STATUS=0
  host_exec "$name" env "${variables[@]}" talvorn-linux-agent "$@" >"$dir/install.out" 2>"$dir/install.err" ||
    INSTALL_STATUS=$?
  echo "$INSTALL_STATUS" >"$dir/install.status"
  {
    echo "--- installer output on $name (status $INSTALL_STATUS)"
    cat "$dir/install.out"
    echo "--- its standard error"
    cat "$dir/install.err"
  } >>"$dir/log"
}

# scenario_install_package HOST PACKAGE: installs PACKAGE from this
# machine's package cache on the host (the hosts reach no mirror).
scenario_install_package() {
  local name=$1 package=$2 packages=$SCENARIO_WORK/packages log
  log=$(scenario_file "$name" "dpkg-$package.log")
  mkdir -p "$packages"
  (cd "$packages" && apt-get download "$package" >/dev/null 2>&1) || fail "apt-get download $package failed"
  host_copy_in "$name" "$(echo "$packages/${package}"_*.deb)" "/root/$package.deb"
  host_exec "$name" dpkg -i "/root/$package.deb" >"$log" 2>&1 ||
    { cat "$log" >&2; fail "dpkg could not install $package"; }
}

# scenario_otlp HOST QUERY...: asks tests/e2e/lib/otlp_records.py about
# what the host's gateway received.
scenario_otlp() {
  local name=$1
  shift
  "$SERVER_PYTHON" "$_scenario_lib/otlp_records.py" "$SCENARIO_WORK/$name/gateway.jsonl" \
    "$SCENARIO_WORK/$name/received.jsonl" "$@"
}

# scenario_wait_otlp HOST SECONDS QUERY...: waits until the query succeeds.
# The collector's batches leave every 30 s (at once when one fills) and it
# scrapes the identity metric every 60 s, at a point of the interval of
# its own choosing: waits for what it sends take 150 s, which a loaded
# machine needs.
scenario_wait_otlp() {
  local name=$1 limit=$2 deadline
  shift 2
  deadline=$((SECONDS + limit))
  until scenario_otlp "$name" "$@" >/dev/null 2>&1; do
    if [ "$SECONDS" -ge "$deadline" ]; then
      scenario_otlp "$name" "$@" || true
      fail "the gateway of $name received nothing matching '$*' within $limit s"
    fi
    sleep 1
  done
}

# scenario_wait_four_kinds HOST OU ENTITY_ID: waits until the four kinds of
# telemetry (host metrics, the identity metric, the journal, the process
# records) reach the host's gateway with its identity, from now on; the
# CPU's figures per logical CPU, as every release is configured to send
# them.
scenario_wait_four_kinds() {
  local name=$1 identity=(--resource "hostname=$1" --resource "ou=$2" --resource "entity_id=$3") received
  received=$(scenario_file "$name" received.jsonl)
  OTLP_RECEIVED_FROM=0
  [ ! -f "$received" ] || OTLP_RECEIVED_FROM=$(wc -l <"$received")
  export OTLP_RECEIVED_FROM
  scenario_wait_otlp "$name" 150 metric system.cpu.utilization --point cpu=cpu0 "${identity[@]}" \
    --resource job=otel-hostmetrics
  scenario_wait_otlp "$name" 150 metric hostname --point "entity_id=$3" "${identity[@]}"
  scenario_wait_otlp "$name" 150 logs "${identity[@]}" --resource job=otel-journalctl-logs
  scenario_wait_otlp "$name" 150 logs "${identity[@]}" --resource job=otel-process-metrics
  unset OTLP_RECEIVED_FROM
}

# The installer's services, and every file it writes on a host.
readonly AGENT_UNITS="otel-collector otel-custom-metrics otel-process-metrics"
readonly AGENT_FILES="/etc/otel-collector/otel-collector.env /etc/otel-collector/config.yaml
/opt/otel-collector/bin/otelcol-contrib /opt/otel-collector/custom-metrics-server.sh
/opt/otel-collector/process-metrics-logger.sh /opt/otel-collector/libexec/journalctl
/var/lib/tvn-collector-agent/entity_id
/etc/systemd/system/otel-collector.service /etc/systemd/system/otel-custom-metrics.service
/etc/systemd/system/otel-process-metrics.service
/etc/systemd/system/otel-collector.service.d/confinement.conf
/etc/systemd/system/otel-custom-metrics.service.d/confinement.conf
/etc/systemd/system/otel-process-metrics.service.d/confinement.conf"

# snapshot HOST: digest, mode and owner of every file the installer writes
# on HOST and of its two folders, and where the collector's link points.
snapshot() {
  local name=$1
  # shellcheck disable=SC2086 # one argument per path
  host_exec "$name" sha256sum $AGENT_FILES
  # shellcheck disable=SC2086
  host_exec "$name" stat -c '%a %U:%G %n' $AGENT_FILES /etc/otel-collector /var/lib/tvn-collector-agent \
    /var/lib/tvn-collector-agent/storage
  host_exec "$name" readlink /usr/local/bin/otelcol-contrib
}

# main_pids HOST: "UNIT PID" for each service of HOST, one line each, in
# the order of AGENT_UNITS (PID 0 for a service that is not running).
main_pids() {
  local name=$1 unit
  for unit in $AGENT_UNITS; do
    echo "$unit $(host_exec "$name" systemctl show -p MainPID --value "$unit")"
  done
}

# assert_host_reads HOST [--fresh] [MOUNT_POINT...]: the collector, under
# its unit's confinement, has read the host and sent it on (waited for up
# to 150 s: the batches leave every 30 s, the identity scrape every 60):
# every process's exe and io (PID 1's, root's, among them), the file
# systems on a disk (each MOUNT_POINT among them: in a sandbox host, the
# root and /tmp are an overlay and a tmpfs, which the collector leaves out
# as it does every file system without a device), the journal, a line
# written to it with logger, and the process log; and its journal holds no
# refusal (a permission, a system call). With --fresh, only what arrives
# from now on counts (after a restart). Prints one "host reads:" line of
# what arrived.
assert_host_reads() {
  local name=$1 mount query refused line
  shift
  if [ "${1:-}" = --fresh ]; then
    shift
    OTLP_RECEIVED_FROM=$(wc -l <"$SCENARIO_WORK/$name/received.jsonl")
    export OTLP_RECEIVED_FROM
  fi
  local queries=(
    "metric process.disk.io --resource process.pid=1"
    "metric process.memory.usage --resource process.pid=1"
    "metric system.cpu.utilization"
    "metric system.memory.utilization"
    "metric system.filesystem.utilization"
    "logs --resource job=otel-journalctl-logs"
    "logs --resource job=otel-process-metrics"
  )
  for mount in "$@"; do
    queries+=("metric system.filesystem.utilization --point mountpoint=$mount")
  done
  # A line of the host's own in its journal.
  line=talvorn-journal-check-$RANDOM$RANDOM
  host_exec "$name" logger -p user.info -t talvorn-e2e "$line"
  queries+=("logs --resource job=otel-journalctl-logs --body $line")
  for query in "${queries[@]}"; do
    # shellcheck disable=SC2086 # a query is words
    scenario_wait_otlp "$name" 150 $query
  done
  assert_contains "$(scenario_otlp "$name" metric process.disk.io --resource process.pid=1)" \
    "process.executable.path=/" "PID 1's executable read by the collector on $name"
  refused=$(host_exec "$name" journalctl --no-pager -o cat -u otel-collector |
    grep -iE 'permission denied|operation not permitted|bad system call|seccomp|SIGSYS' || true)
  assert_eq "" "$refused" "refusals in the collector's journal on $name"
  echo "host reads: $(scenario_otlp "$name" metrics | grep -c .) metrics," \
    "$(scenario_otlp "$name" logs --resource job=otel-journalctl-logs) journal records," \
    "$(scenario_otlp "$name" logs --resource job=otel-process-metrics) process records"
  unset OTLP_RECEIVED_FROM
}

# The last line of a file.
last_line() {
  tail -n 1 "$1"
}

# Shown when a test fails: what the installer printed and how the services
# fared, before the host goes away.
_scenario_diagnostics() {
  local name=$1
  [ "${SANDBOX_EXIT_STATUS:-0}" -ne 0 ] || return 0
  {
    echo "=== diagnostics of host $name"
    cat "$SCENARIO_WORK/$name/log" 2>/dev/null
    host_exec "$name" systemctl --no-pager --all list-units 'otel-*' 2>&1
    host_exec "$name" journalctl --no-pager -n 40 -u otel-collector -u otel-custom-metrics \
      -u otel-process-metrics 2>&1
    echo "--- what the gateway received"
    scenario_otlp "$name" summary 2>&1
    echo "--- test servers"
    tail -n 20 "$SCENARIO_WORK/$name/servers.log" 2>/dev/null
  } >&2 || true
}
