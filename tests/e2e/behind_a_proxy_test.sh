#!/usr/bin/env bash
# A host whose only way to the release site and the gateway is an HTTP
# CONNECT proxy that asks for a user name and password: neither name
# resolves inside the host, the proxy resolves both. Without the proxy
# variables the run fails at the download (all_proxy and http_proxy, which
# the collector would not use, are not taken either). With https_proxy the
# install succeeds, the environment file carries the proxy to the collector,
# whose exports reach the gateway through it; the password shows in no
# output, no journal line and no file but the environment file. A NO_PROXY
# entry for the gateway then sends the installer's checks and the
# collector's exports past the proxy alike.
set -euo pipefail
# shellcheck source=lib/scenario.sh
source "$TALVORN_SOURCE_DIR/tests/e2e/lib/scenario.sh"

ou=0c1d2e3f-4a5b-4c6d-8e7f-9a0b1c2d3e4f
host=behind-proxy
password=pw-Vx93-SECRET
proxy_address=127.0.0.3
proxy_url="http://ops:$password@$proxy_address:3128"
shown_url="http://ops:***@$proxy_address:3128"
record=$(scenario_file "$host" proxy.jsonl)

# run ENV...: the installer with these environment entries added.
run() {
  RUN_STATUS=0
  host_exec "$host" "$@" talvorn-linux-agent --gateway "$GATEWAY" --ou "$ou" \
    >"$(scenario_file "$host" run.out)" 2>"$(scenario_file "$host" run.err)" || RUN_STATUS=$?
  {
    echo "--- installer run with $* (status $RUN_STATUS)"
    cat "$(scenario_file "$host" run.out)" "$(scenario_file "$host" run.err)"
  } >>"$(scenario_file "$host" log)"
}

# tunnels: "TARGET STATUS" for each CONNECT the proxy was asked for.
tunnels() {
  "$SERVER_PYTHON" -c '
import json, sys
for line in open(sys.argv[1]):
    r = json.loads(line)
    print(r["target"], r["status"], "authorized" if r["authorized"] else "refused")' "$record" 2>/dev/null || true
}

scenario_host "$host"
# The names resolve only for the proxy.
host_exec "$host" sed -i "/[[:space:]]$RELEASE_SITE\$/d; /[[:space:]]$GATEWAY\$/d" /etc/hosts
scenario_servers "$host"
host_net "$host" "$SERVER_PYTHON" "$SERVERS_DIR/connect_proxy.py" --bind "$proxy_address" --port 3128 \
  --user "ops:$password" --record "$record" --port-file "$(scenario_file "$host" proxy.port)" \
  --resolve "$RELEASE_SITE=$RELEASE_SITE_ADDRESS" --resolve "$GATEWAY=$GATEWAY_ADDRESS" \
  >>"$(scenario_file "$host" servers.log)" 2>&1 &
for _ in $(seq 200); do
  [ -s "$(scenario_file "$host" proxy.port)" ] && break
  sleep 0.05
done
[ -s "$(scenario_file "$host" proxy.port)" ] || sandbox_die "the proxy did not start"

echo "--- no proxy variables: the download cannot get out"
run all_proxy="$proxy_url" ALL_PROXY="$proxy_url" http_proxy="$proxy_url"
assert_eq 1 "$RUN_STATUS" "status without a proxy"
assert_eq "[ERROR] Deployment failed: failed to download binary: failed to download: Could not resolve host: $RELEASE_SITE" \
  "$(last_line "$(scenario_file "$host" run.err)")" "error without a proxy"
assert_eq "" "$(tunnels)" "tunnels without a proxy"

echo "--- https_proxy with a user name and password"
run https_proxy="$proxy_url"
out=$(cat "$(scenario_file "$host" run.out)")
assert_eq 0 "$RUN_STATUS" "status through the proxy"
assert_eq "$SUCCESS_LINE" "$(last_line "$(scenario_file "$host" run.out)")" "success line"
assert_contains "$out" "  OTLP endpoint: https://$GATEWAY
  Proxy: $shown_url

" "summary"
assert_contains "$out" "200Gateway OTLP endpoint is reachable at https://$GATEWAY
Gateway accepted a test export from this host
" "gateway checks through the proxy"
assert_eq "$RELEASE_SITE:443 200 authorized
$RELEASE_SITE:443 200 authorized
$GATEWAY:443 200 authorized
$GATEWAY:443 200 authorized" "$(tunnels | head -n 4)" "the installer's tunnels: archive, checksums, probe, test export"
assert_eq "HTTPS_PROXY=$proxy_url" "$(host_exec "$host" tail -n 1 /etc/otel-collector/otel-collector.env)" \
  "environment file's last line"
assert_eq "640 root:root" "$(host_exec "$host" stat -c '%a %U:%G' /etc/otel-collector/otel-collector.env)" \
  "environment file: root's alone"

# The collector's own exports: through the proxy, since nothing else resolves.
id=$(host_exec "$host" cat /var/lib/tvn-collector-agent/entity_id)
scenario_wait_otlp "$host" 150 metric hostname --point "entity_id=$id" --resource "hostname=$host"
[ "$(tunnels | grep -c "^$GATEWAY:443 200 authorized")" -gt 2 ] ||
  fail "the collector's exports did not go through the proxy: $(tunnels)"

echo "--- the password: only in the environment file"
assert_not_contains "$out$(cat "$(scenario_file "$host" run.err)")" "$password" "installer output"
assert_eq "" "$(host_exec "$host" journalctl --no-pager -a -o cat | grep -F -- "$password" || true)" "journal"
assert_eq "/etc/otel-collector/otel-collector.env" \
  "$(host_files_holding "$host" "$password" /etc /opt /var /usr/local /root /tmp /run /home)" \
  "files holding the password"

echo "--- NO_PROXY names the gateway: the installer and the collector both go direct"
failed_exports() {
  host_sh "$host" "journalctl --no-pager -u otel-collector -o cat | grep -c 'Exporting failed'" || true
}
assert_eq 0 "$(failed_exports)" "failed exports through the proxy"
run https_proxy="$proxy_url" no_proxy="$GATEWAY"
out=$(cat "$(scenario_file "$host" run.out)")
assert_eq 0 "$RUN_STATUS" "status with NO_PROXY"
assert_contains "$out" "  Proxy: $shown_url
  No proxy for: $GATEWAY
" "summary with NO_PROXY"
assert_contains "$out" "Restarted otel-collector (changed: otel-collector.env)" "collector restarted"
assert_contains "$out" "Warning: Gateway did not answer a test export: Could not resolve host: $GATEWAY" \
  "the test export went direct"
assert_eq "NO_PROXY=$GATEWAY" "$(host_exec "$host" tail -n 1 /etc/otel-collector/otel-collector.env)" \
  "NO_PROXY carried to the collector"
since=$(tunnels | grep -c "^$GATEWAY:" || true)
host_wait "$host" 30 "journalctl --no-pager -u otel-collector -o cat | grep -q 'Exporting failed'" ||
  fail "the collector did not try the gateway directly"
sleep 6
assert_eq "$since" "$(tunnels | grep -c "^$GATEWAY:" || true)" "no gateway tunnel once NO_PROXY names it"
