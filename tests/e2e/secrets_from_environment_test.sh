#!/usr/bin/env bash
# The two secrets handed over in the environment instead of the command
# line, as an administrator does with the token in a file only root reads:
# the API key secret is exchanged and the token reaches the environment file
# and the gateway as with the options. While the installer runs, no
# process's command line on the host and no environment of the installer's
# children holds either secret (the installer's own environment is checked
# too, once it has started children, by which time it must have wiped them). A non-empty
# option wins over the variable, and an error text never carries the token.
set -euo pipefail
# shellcheck source=lib/scenario.sh
source "$TALVORN_SOURCE_DIR/tests/e2e/lib/scenario.sh"

ou=7c1e9a3b-2d4f-4b6a-8e1c-5f9d3a7b2c4e
host="env-secrets"
key_id=fleet-installer-9
secret=s3cr3t-Env-Kq7wR4zLp2
token=eyJhbGciOiJub25lIn0.eyJzdWIiOiJlbnYifQ.RU5WVE9LRU5TSUdOQVRVUkU

scenario_host "$host"
scenario_servers "$host" --client-id "$key_id" --client-secret "$secret" --token "$token" --require-auth
dir=$(scenario_file "$host" "")

# The secrets as files only root reads, and the patterns the watcher looks
# for (grep -f keeps them off its own command line).
printf '%s' "$secret" >"$dir/secret"
printf '%s' "$token" >"$dir/token"
printf '%s\n' "$secret" "$token" >"$dir/patterns"
host_copy_in "$host" "$dir/secret" /root/api-key-secret 0600
host_copy_in "$host" "$dir/token" /root/gateway-token 0600
host_copy_in "$host" "$dir/patterns" /root/patterns 0600

# Inside the host, until /root/stop appears: every process's command line,
# and the environment of the installer's children and their children; the
# installer's own too once it has children. (The collector started by
# systemd holds the token in its environment by design, and so does the
# new collector's check of its configuration, run by the installer.) Hits go to
# /root/hits, the children seen to /root/children.
cat >"$dir/watch.sh" <<'WATCH'
: >/root/hits
: >/root/children
# descends PID: whether the installer is PID or one of its ancestors.
descends() {
  local pid=$1
  while [ -n "$pid" ] && [ "$pid" -gt 1 ]; do
    [ "$pid" = "$installer" ] && return 0
    pid=$(awk '{ print $4 }' "/proc/$pid/stat" 2>/dev/null)
  done
  return 1
}
until [ -e /root/stop ]; do
  installer=$(pgrep -x -o talvorn-linux-a || true)
  kids=""
  [ -n "$installer" ] && kids=$(pgrep -P "$installer" || true)
  if [ -n "$kids" ]; then
    ps -o comm= -p "$(echo $kids | tr ' ' ,)" >>/root/children 2>/dev/null || true
  fi
  for file in $(grep -laFf /root/patterns /proc/[0-9]*/cmdline /proc/[0-9]*/environ 2>/dev/null); do
    pid=${file#/proc/}
    pid=${pid%%/*}
    if [ "$file" = "/proc/$pid/environ" ]; then
      [ -n "$installer" ] && descends "$pid" || continue
      [ "$pid" = "$installer" ] && [ -z "$kids" ] && continue
      # The new collector's check of its configuration runs with the
      # environment file's variables, as the unit gives them: the token by
      # design, never the API key secret (the first pattern). It lasts a
      # blink: a process gone by now counts for the secret alone too.
      case $(cat "/proc/$pid/comm" 2>/dev/null) in
        otelcol-contrib | "") grep -qaF -- "$(head -n 1 /root/patterns)" "$file" 2>/dev/null || continue ;;
      esac
    fi
    echo "$file $(cat "/proc/$pid/comm" 2>/dev/null)" >>/root/hits
  done
done
WATCH
host_copy_in "$host" "$dir/watch.sh" /root/watch.sh 0755

# run_with_secrets NAME VARIABLE=FILE... -- OPTIONS...: runs the installer
# with each VARIABLE read from its FILE by a root shell (which then becomes
# the installer), while the watcher runs.
run_with_secrets() {
  local run=$1 script="" status=0
  shift
  while [ "$1" != -- ]; do
    script+="export ${1%%=*}=\$(cat ${1#*=}); "
    shift
  done
  shift
  host_exec "$host" rm -f /root/stop
  host_exec "$host" bash /root/watch.sh &
  local watcher=$!
  host_exec "$host" bash -c "${script}exec talvorn-linux-agent \"\$@\"" _ "$@" \
    >"$dir/$run.out" 2>"$dir/$run.err" || status=$?
  host_exec "$host" touch /root/stop
  wait "$watcher"
  echo "$status" >"$dir/$run.status"
  { echo "--- $run (status $status)"; cat "$dir/$run.out" "$dir/$run.err"; } >>"$dir/log"
}

# The API key secret from the environment is exchanged for the token.
run_with_secrets exchange TALVORN_API_KEY_SECRET=/root/api-key-secret -- \
  --gateway "$GATEWAY" --ou "$ou" --api-key-id "$key_id"
assert_eq 0 "$(cat "$dir/exchange.status")" "installer status with the secret in the environment"
assert_eq "$SUCCESS_LINE" "$(last_line "$dir/exchange.out")" "last line of the output"
assert_contains "$(cat "$dir/exchange.out")" "Exchanging API key for gateway token...
Gateway token obtained successfully" "token exchange lines"
assert_contains "$(cat "$dir/exchange.out")" "Gateway accepted a test export from this host" "test export"
assert_eq "GATEWAY_TOKEN=$token" "$(host_exec "$host" tail -n 1 /etc/otel-collector/otel-collector.env)" \
  "token line after the exchange"
assert_eq "" "$(host_exec "$host" cat /root/hits)" "secrets seen in /proc during the exchange run"
children=$(host_exec "$host" sort -u /root/children)
grep -qx systemctl <<<"$children" ||
  fail "the watcher never saw the installer's child systemctl, only: $children"

# The token from the environment, with an empty --token (which does not win).
# shellcheck disable=SC2016 # sed's "last line"
host_exec "$host" sed -i '$d' /etc/otel-collector/otel-collector.env
run_with_secrets token TALVORN_GATEWAY_TOKEN=/root/gateway-token -- \
  --gateway "$GATEWAY" --ou "$ou" --token ""
assert_eq 0 "$(cat "$dir/token.status")" "installer status with the token in the environment"
assert_contains "$(cat "$dir/token.out")" "Gateway accepted a test export from this host" "test export"
assert_not_contains "$(cat "$dir/token.out")" "Exchanging API key" "no exchange"
assert_eq "GATEWAY_TOKEN=$token" "$(host_exec "$host" tail -n 1 /etc/otel-collector/otel-collector.env)" \
  "token line from the environment"
assert_eq "" "$(host_exec "$host" cat /root/hits)" "secrets seen in /proc during the token run"

# A non-empty --token wins over the variable.
printf 'not-the-token' | host_exec "$host" sh -c 'cat >/root/other-token'
# Meanwhile a decoy holds the token in its command line for a few seconds:
# the watcher must see it, or its silence above proves nothing.
# shellcheck disable=SC2016 # the decoy's own script
host_exec "$host" bash -c 'sleep 8; :' "$token" &
decoy=$!
run_with_secrets precedence TALVORN_GATEWAY_TOKEN=/root/other-token -- \
  --gateway "$GATEWAY" --ou "$ou" --token "$token"
wait "$decoy"
assert_eq 0 "$(cat "$dir/precedence.status")" "installer status with both"
assert_contains "$(host_exec "$host" cat /root/hits)" "/cmdline bash" "the watcher's view of the decoy"
assert_eq "GATEWAY_TOKEN=$token" "$(host_exec "$host" tail -n 1 /etc/otel-collector/otel-collector.env)" \
  "the option's token wins"

# A token the environment file refuses: the error names the key, never the
# token, and the file keeps the last good token.
printf '%s\nOU=other' "$token-bad" | host_exec "$host" sh -c 'cat >/root/bad-token'
run_with_secrets bad TALVORN_GATEWAY_TOKEN=/root/bad-token -- --gateway "$GATEWAY" --ou "$ou"
assert_eq 1 "$(cat "$dir/bad.status")" "installer status with a token holding a line feed"
assert_eq "[ERROR] Deployment failed: failed to generate config: failed to write env file: value of GATEWAY_TOKEN holds a line break" \
  "$(cat "$dir/bad.err")" "error for a token holding a line feed"
assert_eq "GATEWAY_TOKEN=$token" "$(host_exec "$host" tail -n 1 /etc/otel-collector/otel-collector.env)" \
  "the file keeps the last good token"
assert_eq "" "$(host_exec "$host" cat /root/hits)" "secrets seen in /proc during the refused run"

for run in exchange token precedence bad; do
  for secret_text in "$token" "$secret"; do
    assert_not_contains "$(cat "$dir/$run.out" "$dir/$run.err")" "$secret_text" "a secret in the output of the $run run"
  done
done
