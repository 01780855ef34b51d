#!/usr/bin/env bash
# demo.sh [--keep | --remove]
#
# The installer at work, without touching this machine: installs what is
# needed, builds the installer, boots a throwaway Debian host (systemd as
# PID 1, its own network), starts a local gateway and release site inside
# that host's network, runs the installer there as an administrator would,
# shows that the gateway accepted the installer's test export and what it
# received from the host, and removes the host; then says where to go next.
#
# --keep leaves the host running, with its gateway and release site, and
# ends by saying how to enter it, what to look at there and on this
# machine, and how to remove it: demo.sh --remove, which powers off and
# removes every host a demo kept.
#
# Run as root on Debian 12. It installs only what the demo needs
# (scripts/install-deps.sh demo), builds the installer alone in build-demo/,
# and the first run also builds the OpenTelemetry Collector 0.113.0 from its
# own modules with Go (scripts/build-collector.sh; cached in
# /var/cache/talvorn-collector) beside the sandbox hosts' base image (one
# to five minutes, by the mirror's speed and the machine's load; cached in
# /var/cache/talvorn-sandbox).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
demo_started=$SECONDS
host=demo-host

keep=0
case ${1:-} in
  "") ;;
  --keep) keep=1 ;;
  --remove)
    # shellcheck source=../tests/e2e/lib/sandbox-host.sh
    source tests/e2e/lib/sandbox-host.sh
    removed=0
    while read -r dir name; do
      [ "$name" = "$host" ] || continue
      sandbox_remove_kept "$dir"
      echo "Removed the kept host $name ($dir), its gateway and release site, and what they received."
      removed=$((removed + 1))
    done < <(sandbox_kept_hosts)
    [ "$removed" -gt 0 ] || echo "No kept demo host to remove."
    exit 0
    ;;
  *)
    echo "usage: demo.sh [--keep | --remove]" >&2
    exit 2
    ;;
esac

# Headings are bold at a terminal only: a file or a pipe gets plain text.
if [ -t 1 ]; then
  bold=$'\033[1m' plain=$'\033[0m'
else
  bold='' plain=''
fi
step() {
  printf '\n%s== %s%s\n' "$bold" "$*" "$plain"
}

cat <<'INTRO'
This demo installs the monitoring agent on a throwaway Debian 12 host booted
here with systemd as PID 1, as an administrator would: with an API key pair
that the installer exchanges for a gateway token. It then shows what the
host's gateway received. The collector is the real OpenTelemetry Collector
0.113.0, built here from its own Go modules with the components the agent
uses (not the release archive, which this machine cannot download). Only
the release site serving it and the gateway are local: a small HTTPS server
with the archives and their checksums file, and in front of a second copy
of the same collector as the gateway, a test server that hands out the
token.
INTRO

step "Installing what the build and the sandbox need"
bash scripts/install-deps.sh demo

step "Building the installer"
cmake -S . -B build-demo -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTALVORN_BUILD_TESTS=OFF >/dev/null
cmake --build build-demo -j"$(nproc)" --target talvorn-linux-agent | tail -n 1

export TALVORN_SOURCE_DIR=$top TALVORN_BINARY=$top/build-demo/talvorn-linux-agent TALVORN_BUILD_DIR=$top/build-demo
step "Building the collector from its modules and the sandbox host's base image (the first run: a few minutes)"
started=$SECONDS
collector_log=$(mktemp)
bash scripts/build-collector.sh --arch amd64 --print-dir >"$collector_log" 2>&1 &
collector_build=$!
image=$(bash tests/e2e/lib/base-image.sh "$TALVORN_BINARY")
echo "Base image ready in $((SECONDS - started)) s: $image"
wait "$collector_build" || { cat "$collector_log" >&2; exit 1; }
TALVORN_COLLECTOR_DIR=$(tail -n 1 "$collector_log")
export TALVORN_COLLECTOR_DIR
rm -f "$collector_log"
echo "Collector ready in $((SECONDS - started)) s: $TALVORN_COLLECTOR_DIR ($(($(stat -c %s "$TALVORN_COLLECTOR_DIR/amd64/otelcol-contrib") / 1000000)) MB for amd64)"

# shellcheck source=../tests/e2e/lib/scenario.sh
source tests/e2e/lib/scenario.sh

ou=3f6c2a8e-5b1d-4c7a-9e2f-8d4b6a1c0e93
key_id=demo-installer
secret=demo-secret-$RANDOM$RANDOM
token=demo-token-$RANDOM$RANDOM$RANDOM

step "Booting the sandbox host \"$host\" with a gateway ($GATEWAY) and a release site ($RELEASE_SITE)"
echo "Both names answer inside that host's network only, where they lead to the local servers."
scenario_host "$host"
scenario_servers "$host" --client-id "$key_id" --client-secret "$secret" --token "$token" --require-auth
# shellcheck disable=SC2016 # expanded inside the host
echo "Host running: systemd $(host_exec "$host" systemctl --version | awk 'NR == 1 { print $2 }'), $(host_exec "$host" sh -c '. /etc/os-release; echo "$PRETTY_NAME"')"

step "On $host, as root:"
echo "# talvorn-linux-agent --gateway $GATEWAY --ou $ou --api-key-id $key_id --api-key-secret '...'"
status=0
transcript=$(scenario_file "$host" demo-install.out)
# What the installer and the programs it runs write to standard error (among
# them systemctl's "Created symlink /etc/systemd/system/..." lines) is
# labelled: it happens on the sandbox host, not on this machine.
{
  host_exec "$host" talvorn-linux-agent --gateway "$GATEWAY" --ou "$ou" \
    --api-key-id "$key_id" --api-key-secret "$secret" 2>&1 1>&3 3>&- |
    sed -u "s|^|[$host, standard error] |" >&2
} 3>&1 | tee "$transcript" || status=$?
echo "(exit status $status)"
[ "$status" -eq 0 ] || exit "$status"

step "The gateway check: does the gateway accept this host's telemetry?"
# The probe's line (the gateway requires a token, so it answers the probe's
# GET with 401) and the outcome of the test export sent with the token.
grep -E 'reachable at|Cannot reach|Gateway (accepted|refused|requires|answered|did not)' "$transcript"
if grep -q '^401Gateway OTLP endpoint is reachable' "$transcript"; then
  echo "(401 is the probe's HTTP status: the gateway answered and wants a token, which the test export then proves.)"
fi
grep -qx "Gateway accepted a test export from this host" "$transcript" ||
  { echo "The gateway did not accept the test export." >&2; exit 1; }

step "Waiting for the four kinds of telemetry to reach the gateway (batches leave every 30 s, the identity scrape runs every 60 s)"
started=$SECONDS
line="demo: a line written to $host's journal with logger"
host_exec "$host" logger -t demo "$line"
scenario_wait_otlp "$host" 150 metric system.cpu.utilization --resource "ou=$ou"
scenario_wait_otlp "$host" 150 logs --resource job=otel-journalctl-logs --body "$line"
scenario_wait_otlp "$host" 150 logs --resource job=otel-process-metrics
scenario_wait_otlp "$host" 150 metric hostname --resource "ou=$ou"
echo "The gateway received host metrics, the journal, process records and the identity metric, $((SECONDS - started)) s after the install."

step "What the release site served (the local server answering as $RELEASE_SITE)"
"$SERVER_PYTHON" - "$(scenario_file "$host" mirror.jsonl)" "$RELEASE_SITE" <<'PY'
import json, sys
for line in open(sys.argv[1], encoding="utf-8"):
    request = json.loads(line)
    print(f"{request['method']} https://{sys.argv[2]}{request['path']}")
PY
echo "The installer checked the archive's SHA-256 digest against the checksums file before installing it."

step "What the gateway received from $host"
scenario_otlp "$host" summary | sed "s/$token/<token>/g"

elapsed=$((SECONDS - demo_started))
if [ "$keep" -eq 1 ]; then
  pid1=$(host_pid1 "$host")
  host_keep "$host" "$SCENARIO_WORK"
  received=$(scenario_file "$host" received.jsonl)
  requests=$(scenario_file "$host" gateway.jsonl)
  step "The host \"$host\" keeps running (ready in $((elapsed / 60)) min $((elapsed % 60)) s)"
  cat <<KEPT
Enter it, as root (a login shell there; leaving it leaves the host running):

    nsenter -t $pid1 -a -- env -i PATH=$SANDBOX_PATH HOME=/root TERM=${TERM:-dumb} bash -l

(machinectl shell does not reach it: the sandbox hosts are booted without
systemd-machined.) There, the installer's "Useful Commands" above apply:

    systemctl status otel-collector otel-custom-metrics otel-process-metrics
    journalctl -u otel-collector -n 50
    ls -l /etc/otel-collector /opt/otel-collector; cat /etc/otel-collector/config.yaml
    systemctl cat otel-collector         # the unit and its confinement drop-in
    curl -s http://localhost:8888/metrics | grep otelcol_exporter_sent
    talvorn-linux-agent --help           # a rerun changes nothing unless its inputs do

On this machine, the gateway goes on receiving what the host sends: what
its collector accepted (OTLP JSON, a line per export), every request to it,
and an account of the two:

    $received
    $requests
    python3 tests/e2e/lib/otlp_records.py $requests $received summary

Remove the host, its gateway and what it received:

    scripts/demo.sh --remove
KEPT
  exit 0
fi

step "Removing the sandbox host"
host_stop "$host"
elapsed=$((SECONDS - demo_started))
echo "Done in $((elapsed / 60)) min $((elapsed % 60)) s: nothing of the host is left on this machine."
echo "The installer's \"Useful Commands\" above were for $host, now gone: scripts/demo.sh --keep keeps it to look around."

step "Where to go next"
cat <<'NEXT'
- Real use on a host: the README's "Real use on a host" (getting the
  installer onto a host, its options, what it leaves there, what the agent
  sends), and for many hosts the Ansible collection
  (deploy/ansible_collections/talvorn/linux_agent/README.md).
- The manual page: man -l docs/talvorn-linux-agent.8 (also how to remove
  the agent by hand).
- The tests: scripts/test.sh runs them all; the README's "Build and test"
  gives the loop (cmake, ctest -L unit, one scenario).
NEXT
