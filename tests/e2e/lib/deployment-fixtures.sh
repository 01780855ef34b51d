# shellcheck shell=bash
# What a sandbox host needs for a real installation, all on its own
# loopback: a release mirror answering as the collector's release site with
# a stand-in collector archive and its checksums file, a gateway with a
# token endpoint, and a throwaway certificate authority the host trusts.
#
#   source tests/e2e/lib/sandbox-host.sh
#   source tests/e2e/lib/deployment-fixtures.sh
#   fixtures_init "$scratch"                   # once per test
#   host_boot web1
#   fixtures_serve web1 --client-id ID --client-secret SECRET --token TOKEN
#   host_exec web1 talvorn-linux-agent --gateway "$FIXTURE_GATEWAY" ...
#
# The gateway answers at $FIXTURE_GATEWAY (gateway.test, 127.0.0.2:443), the
# mirror at the installer's built-in release host (127.0.0.1:443). The
# stand-in collector serves the health endpoint on port 13133 and nothing
# else.

_fixtures_servers=${TALVORN_SOURCE_DIR:?}/tests/servers
readonly FIXTURE_GATEWAY=gateway.test
readonly FIXTURE_COLLECTOR_VERSION=0.113.0
_fixtures_dir=""

# The release host the installer was built with (TALVORN_RELEASE_HOST).
_fixtures_release_host() {
  sed -n 's/^TALVORN_RELEASE_HOST:STRING=//p' "${TALVORN_BUILD_DIR:?}/CMakeCache.txt"
}

# fixtures_init DIR: the authority, the server certificate and the release
# tree, made once under DIR.
fixtures_init() {
  local dir=$1 release stage archive
  _fixtures_dir=$dir
  bash "$_fixtures_servers/make-test-ca.sh" "$dir/ca" "$(_fixtures_release_host)" \
    "$FIXTURE_GATEWAY" >/dev/null
  release=$dir/release/open-telemetry/opentelemetry-collector-releases/releases/download/v$FIXTURE_COLLECTOR_VERSION
  stage=$dir/stage
  mkdir -p "$release" "$stage"
  cat >"$stage/otelcol-contrib" <<'EOF'
#!/usr/bin/python3
# Stand-in collector: answers the health check on port 13133 until stopped.
import http.server


class Health(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        self.send_response(200)
        self.end_headers()
        self.wfile.write(b'{"status":"Server available"}')

    def log_message(self, *args):
        pass


http.server.HTTPServer(("0.0.0.0", 13133), Health).serve_forever()
EOF
  chmod 0755 "$stage/otelcol-contrib"
  archive=otelcol-contrib_${FIXTURE_COLLECTOR_VERSION}_linux_amd64.tar.gz
  tar -C "$stage" -czf "$release/$archive" otelcol-contrib
  (cd "$release" && sha256sum "$archive" >opentelemetry-collector-releases_otelcol-contrib_checksums.txt)
}

# fixtures_serve HOST [GATEWAY_OPTION...]: the host trusts the authority and
# maps the two names to its loopback; the mirror and a gateway (started with
# the given gateway_server.py options) listen in its network namespace.
fixtures_serve() {
  local name=$1
  shift
  local cert=$_fixtures_dir/ca/server.crt key=$_fixtures_dir/ca/server.key
  local ports=$_fixtures_dir/ports-$name
  mkdir -p "$ports"
  host_copy_in "$name" "$_fixtures_dir/ca/ca.crt" /usr/local/share/ca-certificates/talvorn-test.crt
  host_exec "$name" update-ca-certificates >/dev/null 2>&1
  host_exec "$name" sh -c 'printf "%s\t%s\n" 127.0.0.1 "$1" 127.0.0.2 "$2" >>/etc/hosts' _ \
    "$(_fixtures_release_host)" "$FIXTURE_GATEWAY"
  host_net "$name" python3 "$_fixtures_servers/release_mirror.py" --cert "$cert" --key "$key" \
    --root "$_fixtures_dir/release" --bind 127.0.0.1 --port 443 --port-file "$ports/mirror" \
    >"$ports/mirror.log" 2>&1 &
  host_net "$name" python3 "$_fixtures_servers/gateway_server.py" --cert "$cert" --key "$key" \
    --bind 127.0.0.2 --port 443 --port-file "$ports/gateway" "$@" \
    >"$ports/gateway.log" 2>&1 &
  for _ in $(seq 200); do
    [ -s "$ports/mirror" ] && [ -s "$ports/gateway" ] && return 0
    sleep 0.05
  done
  cat "$ports"/*.log >&2
  sandbox_die "the test servers of $name did not start"
}
