#!/usr/bin/env bash
# An install with an API key pair: the token is obtained and reaches the
# environment file (0640, root) and the collector's bearer authentication,
# the gateway accepts the installer's one test export with it and sees
# "Authorization: Bearer <token>" on every export, and
# neither the token nor the secret shows in the installer's output, the
# journal, or the installer's command line in the process list.
set -euo pipefail
# shellcheck source=lib/scenario.sh
source "$TALVORN_SOURCE_DIR/tests/e2e/lib/scenario.sh"

ou=5a7b9c1d-3e5f-4a7b-8c9d-1e2f3a4b5c6d
host="api-key"
key_id=fleet-installer-7
secret=s3cr3t-Zq8wP2xLr5vN
token=eyJhbGciOiJub25lIn0.eyJzdWIiOiJ0ZXN0In0.Tk9UQVJFQUxTSUdOQVRVUkU

scenario_host "$host"
scenario_servers "$host" --client-id "$key_id" --client-secret "$secret" --token "$token" --require-auth

# Run the installer in the background and read its command line from the
# process list once it has started a program of its own (so its options
# have been parsed), then again while it waits for the services.
seen=$(scenario_file "$host" process-list)
scenario_install "$host" --gateway "$GATEWAY" --ou "$ou" --api-key-id "$key_id" --api-key-secret "$secret" &
installer=$!
pid=""
while kill -0 "$installer" 2>/dev/null; do
  pid=${pid:-$(host_exec "$host" pgrep -x -o talvorn-linux-a || true)}
  if [ -n "$pid" ] && host_exec "$host" pgrep -P "$pid" >/dev/null; then
    host_exec "$host" ps -o args= -p "$pid" >>"$seen" || true
  fi
  sleep 0.2
done
wait "$installer"
INSTALL_STATUS=$(cat "$(scenario_file "$host" install.status)")
out=$(scenario_file "$host" install.out)
err=$(scenario_file "$host" install.err)
assert_eq 0 "$INSTALL_STATUS" "installer status"
assert_eq "$SUCCESS_LINE" "$(last_line "$out")" "last line of the output"
[ -s "$seen" ] || fail "the installer's command line was never seen in the process list"
assert_contains "$(cat "$seen")" "--api-key-id $key_id" "the process list shows the installer"
assert_not_contains "$(cat "$seen")" "$secret" "the secret in the process list"

assert_contains "$(cat "$out")" "Exchanging API key for gateway token...
Gateway token obtained successfully" "token exchange lines"
# The gateway requires the token: it answers the probe with 401, which
# counts as reachable, and accepts the one test export, sent with the
# exchanged token.
assert_contains "$(cat "$out")" "Testing connectivity to gateway collector...
401Gateway OTLP endpoint is reachable at https://$GATEWAY
Gateway accepted a test export from this host
" "gateway check lines"
assert_eq "GET (none) (none) \"\" 401
POST application/json Bearer $token \"{}\" 200" "$(scenario_otlp "$host" checks)" "the probe and the test export"
assert_eq "GATEWAY_TOKEN=$token" "$(host_exec "$host" tail -n 1 /etc/otel-collector/otel-collector.env)" \
  "token line of the environment file"
assert_eq "640 root:root" "$(host_exec "$host" stat -c '%a %U:%G' /etc/otel-collector/otel-collector.env)" \
  "environment file mode and owner"
config=$(host_exec "$host" cat /etc/otel-collector/config.yaml)
# shellcheck disable=SC2016 # the placeholder as written in the file
assert_contains "$config" '  bearertokenauth:
    token: "${GATEWAY_TOKEN}"' "bearer token extension"
assert_contains "$config" "    auth:
      authenticator: bearertokenauth" "exporter authentication"
assert_contains "$config" "  extensions: [health_check, file_storage, bearertokenauth]" "extension enabled"

scenario_wait_otlp "$host" 150 metric hostname --resource "hostname=$host"
scenario_wait_otlp "$host" 150 logs --resource job=otel-process-metrics
assert_eq "Bearer $token" "$(scenario_otlp "$host" auth)" "Authorization of every export"

journal=$(host_exec "$host" journalctl --no-pager -o verbose)
[ -n "$journal" ] || fail "the journal is empty"
for secret_text in "$token" "$secret"; do
  assert_not_contains "$(cat "$out" "$err")" "$secret_text" "a secret in the installer's output"
  assert_not_contains "$journal" "$secret_text" "a secret in the journal"
done
