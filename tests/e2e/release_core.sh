#!/usr/bin/env bash
# release_core.sh [--arch arm64 [--portable]] RELEASE [NETCAT]
#
# The core scenario on a booted host of one Debian release (bullseye,
# bookworm, trixie or sid), with NETCAT (openbsd, the default;
# traditional; ncat, nmap's) as the host's `nc`:
#   - a first install with an API key pair: the exchange, the token line,
#     the three services active;
#   - `systemd-analyze verify` of the three units (with their confinement
#     drop-ins) with no error, and the collector's memory cap as systemd
#     applies it (MemoryMax 800 MiB);
#   - the units' exposure as `systemd-analyze security` rates it, and what
#     systemd logged about settings it could not apply; the collector,
#     under its confinement, read the host (processes, file systems, the
#     journal, the process log), sent it to the gateway and was refused
#     nothing;
#   - the identity responder listening on the loopback address only, and
#     the collector's scrape of localhost:9999 (which resolves to both ::1
#     and 127.0.0.1) reaching it: the identity metric and stamped process
#     records reach the gateway collector;
#   - an identical rerun: every written file byte-identical, the services
#     left running;
#   - the process logger's own tests run on this release's ps, once with
#     mawk and once with gawk as the host's awk, on a second host.
# Bullseye runs the portable build (its C library is older than the default
# build needs), built here into $TALVORN_BUILD_DIR/portable; the others run
# the default build. Prints the versions measured inside the host.
#
# With --arch arm64, on an arm64 host under emulation, the installer built
# by scripts/build-arm64.sh into $TALVORN_BUILD_DIR/arm64 (the default form,
# installed from its Debian package) or, with --portable,
# $TALVORN_BUILD_DIR/arm64-portable; the process logger's tests run with the
# default form only (the helpers are the same bytes in both). On top: the
# host is an aarch64 one, the release site served it the arm64 archive and
# never the amd64 one, the collector installed is the arm64 archive's, and
# a release whose checksums file publishes another digest for the arm64
# archive is refused with that digest and the arm64 archive's own.
set -euo pipefail
arch=amd64
portable=0
while [ $# -gt 0 ]; do
  case $1 in
    --arch) arch=${2:?--arch needs a name}; shift 2 ;;
    --portable) portable=1; shift ;;
    *) break ;;
  esac
done
release=${1:?usage: release_core.sh [--arch arm64 [--portable]] RELEASE [NETCAT]}
netcat=${2:-openbsd}
: "${TALVORN_SOURCE_DIR:?}" "${TALVORN_BUILD_DIR:?}"

variant=$release
if [ "$arch" = arm64 ]; then
  if [ "$portable" = 1 ]; then
    variant=$release-arm64-portable
    export TALVORN_BINARY=$TALVORN_BUILD_DIR/arm64-portable/talvorn-linux-agent
  else
    variant=$release-arm64
    export TALVORN_BINARY=$TALVORN_BUILD_DIR/arm64/talvorn-linux-agent
    packages=("$TALVORN_BUILD_DIR"/arm64/talvorn-linux-agent_*_arm64.deb)
    [ -f "${packages[0]}" ] || { echo "no arm64 package in $TALVORN_BUILD_DIR/arm64" >&2; exit 1; }
    export TALVORN_PACKAGE=${packages[0]}
  fi
  export SANDBOX_ARCH=arm64
elif [ "$arch" != amd64 ]; then
  echo "release_core.sh: unknown processor $arch" >&2
  exit 2
elif [ "$release" = bullseye ]; then
  bash "$TALVORN_SOURCE_DIR/scripts/build-portable.sh" "$TALVORN_BUILD_DIR/portable" >&2
  export TALVORN_BINARY=$TALVORN_BUILD_DIR/portable/talvorn-linux-agent
fi
export SANDBOX_RELEASE=$release
# shellcheck source=lib/scenario.sh
source "$TALVORN_SOURCE_DIR/tests/e2e/lib/scenario.sh"

case $netcat in
  openbsd) nc_path=/bin/nc.openbsd ;;
  traditional) nc_path=/bin/nc.traditional ;;
  ncat) nc_path=/usr/bin/ncat ;;
  *) sandbox_die "unknown netcat $netcat" ;;
esac

ou=2b4d6f8a-1c3e-4a5b-9d7f-0e2c4a6b8d1f
host="core-$variant"
key_id=fleet-installer-3
secret=Kq7mW2pXr9vL4tN8
token=eyJhbGciOiJub25lIn0.eyJzdWIiOiJyZWxlYXNlIn0.UkVMRUFTRUNPUkU

scenario_host "$host"
host_exec "$host" update-alternatives --set nc "$nc_path" >/dev/null
assert_eq "$(host_exec "$host" readlink -f "$nc_path")" "$(host_exec "$host" readlink -f /bin/nc)" "the host's nc"

# What this host is made of, for the table of releases in
# docs/hosts-and-releases.md; also kept in $TALVORN_BUILD_DIR/release-core/.
measured=$TALVORN_BUILD_DIR/release-core/$variant-$netcat.txt
mkdir -p "$(dirname "$measured")"
echo "measured on the $variant host:" | tee "$measured"
# shellcheck disable=SC2016 # expanded inside the host
host_sh "$host" '
  # The package of the program an alternative (nc, awk) points to.
  package_of() {
    local program
    program=$(update-alternatives --query "$1" | sed -n "s/^Value: //p")
    # Merged /usr: trixie and later record /usr/bin/nc.openbsd, not /bin/...
    { dpkg-query -S "$program" 2>/dev/null || dpkg-query -S "$(readlink -f "$program")"; } | cut -d: -f1
  }
  version_of() { dpkg-query -W -f="\${Version}" "$1"; }
  . /etc/os-release
  echo "  $PRETTY_NAME, $(uname -m)"
  echo "  systemd $(systemctl --version | head -n 1)"
  echo "  procps $(version_of procps) ($(ps --version))"
  echo "  nc: $(package_of nc) $(version_of "$(package_of nc)")"
  echo "  awk: $(package_of awk) $(version_of "$(package_of awk)")"
  echo "  glibc $(version_of libc6)"' | tee -a "$measured"

scenario_servers "$host" --client-id "$key_id" --client-secret "$secret" --token "$token" --require-auth
scenario_install "$host" --gateway "$GATEWAY" --ou "$ou" --api-key-id "$key_id" --api-key-secret "$secret"
out=$(scenario_file "$host" install.out)
assert_eq 0 "$INSTALL_STATUS" "first install status"
assert_eq "$SUCCESS_LINE" "$(last_line "$out")" "last line of the first install"
assert_contains "$(cat "$out")" "Exchanging API key for gateway token...
Gateway token obtained successfully" "token exchange lines"
assert_eq "GATEWAY_TOKEN=$token" "$(host_exec "$host" tail -n 1 /etc/otel-collector/otel-collector.env)" \
  "token line of the environment file"
for unit in $AGENT_UNITS; do
  assert_eq active "$(host_exec "$host" systemctl is-active "$unit")" "$unit active"
done

status=0
report=$(host_exec "$host" systemd-analyze verify /etc/systemd/system/otel-collector.service \
  /etc/systemd/system/otel-custom-metrics.service /etc/systemd/system/otel-process-metrics.service 2>&1) ||
  status=$?
{
  echo "systemd-analyze verify on $release reported:"
  echo "${report:-(nothing)}"
} | tee -a "$measured"
assert_eq 0 "$status" "systemd-analyze verify status"
echo "what systemd logged about the memory settings on $release:" | tee -a "$measured"
host_exec "$host" journalctl --no-pager -b -o cat | grep -E 'Memory(Limit|Max)' | sort -u | tee -a "$measured" || true
assert_eq 838860800 "$(host_exec "$host" systemctl show -P MemoryMax otel-collector)" \
  "the collector's MemoryMax as systemd applies it"
echo "systemd-analyze security on $release, with the confinement drop-ins:" | tee -a "$measured"
for unit in $AGENT_UNITS; do
  host_exec "$host" systemd-analyze security --no-pager "$unit.service" |
    grep -F 'Overall exposure level' | sed 's/^→ */  /' | tee -a "$measured"
done
echo "what systemd logged about the confinement on $release:" | tee -a "$measured"
host_exec "$host" journalctl --no-pager -b -o cat |
  grep -iE 'seccomp|system call|BPF|firewall|namespace|not supported|ignoring' |
  grep -iE 'otel|seccomp|BPF|firewall' | sort -u | tee -a "$measured" || true
assert_host_reads "$host" | tee -a "$measured"

# The responder: the loopback address only; "localhost" is both addresses.
# An emulated host's own ss cannot open its netlink socket ("Protocol not
# supported": the emulator passes no socket diagnostics through); the
# machine's ss reads the same network namespace.
if [ "$arch" = amd64 ]; then
  host_wait "$host" 20 "ss -ltnH 'sport = :9999' | grep -q ." ||
    fail "nothing listens on port 9999"
  listening=$(host_sh "$host" "ss -ltnH 'sport = :9999' | awk '{ print \$4 }'")
else
  for _ in $(seq 40); do
    listening=$(host_net "$host" ss -ltnH 'sport = :9999' | awk '{ print $4 }')
    [ -n "$listening" ] && break
    sleep 0.5
  done
  [ -n "$listening" ] || fail "nothing listens on port 9999"
fi
assert_eq "127.0.0.1:9999" "$listening" "the responder's listening address"
assert_eq "127.0.0.1 ::1" "$(host_exec "$host" python3 -c '
import socket
print(" ".join(sorted({a[4][0] for a in socket.getaddrinfo("localhost", 9999, type=socket.SOCK_STREAM)})))')" \
  "the addresses of localhost on the host"

id=$(host_exec "$host" cat /var/lib/tvn-collector-agent/entity_id)
scenario_wait_otlp "$host" 150 metric hostname \
  --point "ou=$ou" --point "name=$host" --point "entity_id=$id" --point agent_type=systemd \
  --resource "hostname=$host"
stamped=(--resource "hostname=$host" --resource "ou=$ou" --resource "entity_id=$id"
         --resource job=otel-process-metrics --resource log_type=process_metrics)
scenario_wait_otlp "$host" 150 logs "${stamped[@]}" --attribute pid=1 --attribute process_name=systemd
assert_eq "Bearer $token" "$(scenario_otlp "$host" auth)" "Authorization of every export"

# An identical rerun changes nothing and leaves the services running.
before=$(snapshot "$host")
pids_before=$(main_pids "$host")
scenario_install "$host" --gateway "$GATEWAY" --ou "$ou" --api-key-id "$key_id" --api-key-secret "$secret"
assert_eq 0 "$INSTALL_STATUS" "rerun status"
assert_eq "$SUCCESS_LINE" "$(last_line "$out")" "last line of the rerun"
assert_contains "$(cat "$out")" "✓ Existing entity ID found: $id (reinstallation)" "reinstallation line"
assert_eq "$before" "$(snapshot "$host")" "written files after the rerun"
assert_eq "$pids_before" "$(main_pids "$host")" "main processes of the services after the rerun"

if [ "$arch" = arm64 ]; then
  assert_eq aarch64 "$(host_exec "$host" uname -m)" "the host's processor"
  folder=$(scenario_release working)$RELEASE_PATH
  requested=$("$SERVER_PYTHON" -c '
import json, sys
for line in open(sys.argv[1]):
    request = json.loads(line)
    if request["method"] == "GET":
        print(request["path"])' "$(scenario_file "$host" mirror.jsonl)" | sort -u)
  assert_eq "$RELEASE_PATH/opentelemetry-collector-releases_otelcol-contrib_checksums.txt
$RELEASE_PATH/otelcol-contrib_0.113.0_linux_arm64.tar.gz" "$requested" "what the release site served"
  assert_eq "$(tar -xzOf "$folder/otelcol-contrib_0.113.0_linux_arm64.tar.gz" otelcol-contrib | sha256sum)" \
    "$(host_exec "$host" cat /opt/otel-collector/bin/otelcol-contrib | sha256sum)" \
    "the installed collector is the arm64 archive's"
  # The arm64 archive's digest is the one checked: published wrong, it is
  # refused with the arm64 archive's own digest named.
  checksums=opentelemetry-collector-releases_otelcol-contrib_checksums.txt
  cp "$(scenario_release mismatch)$RELEASE_PATH/$checksums" "$folder/$checksums"
  scenario_install "$host" --gateway "$GATEWAY" --ou "$ou" --api-key-id "$key_id" --api-key-secret "$secret"
  assert_eq 1 "$INSTALL_STATUS" "status with a wrong arm64 digest"
  published=$(awk '$2 ~ /_linux_arm64\.tar\.gz$/ { print $1 }' "$folder/$checksums")
  actual=$(sha256sum "$folder/otelcol-contrib_0.113.0_linux_arm64.tar.gz" | cut -d' ' -f1)
  assert_contains "$(cat "$(scenario_file "$host" install.err)")" \
    "SHA-256 digest mismatch for otelcol-contrib_0.113.0_linux_arm64.tar.gz: expected $published, got $actual" \
    "the refusal of a wrong arm64 digest"
fi

# The process logger's tests on this release's ps, with each awk, on a host
# of its own (they write the process log the service would write).
if [ "$netcat" = openbsd ] && [ "$portable" = 0 ]; then
  logger_host="logger-$variant"
  host_boot "$logger_host"
  inside=/root/talvorn-src
  for file in tests/shell/process_metrics_logger_test.sh tests/support/assert.sh \
      internal/installer/scripts/process-metrics-logger.sh; do
    host_copy_in "$logger_host" "$TALVORN_SOURCE_DIR/$file" "$inside/$file"
  done
  for awk in mawk gawk; do
    host_exec "$logger_host" update-alternatives --set awk "/usr/bin/$awk" >/dev/null
    status=0
    result=$(host_exec "$logger_host" TALVORN_SOURCE_DIR="$inside" \
      bash "$inside/tests/shell/process_metrics_logger_test.sh" 2>&1) || status=$?
    printf 'process logger tests on %s with %s:\n%s\n' "$variant" "$awk" "$result" | tee -a "$measured"
    assert_eq 0 "$status" "process logger tests on $variant's ps with $awk"
  done
fi
