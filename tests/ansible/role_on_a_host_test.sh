#!/usr/bin/env bash
# The role on one host, in a light sandbox: site.yml (the collection's
# playbook, from the tree) runs against the sandbox itself (a local
# connection), with a stand-in installer that
# writes the agent's files and the records of what each service runs with
# as the installer does, and a stand-in systemctl whose services are active.
#   0. a role variable of the wrong type fails the host with Ansible's
#      message before the installer is put there: in site.yml by the role's
#      own task, in a playbook that lists the role under roles: by
#      Ansible's check; a variable named as the role's that the role does
#      not know fails the host, naming it;
#   1. first play with a proxy given only as role variables: the installer
#      gets it in its environment, never in its arguments; the local fact
#      reports the host (versions, identity, services, token expiry, last
#      run, last look) and no secret;
#   2. rerun: "ok", the installer not run, one line per host at default
#      verbosity, and the play's report (totals and file) with the token's
#      expiry;
#   2b. the collector's own metrics on localhost:8888 (as a real collector
#      0.113.0 served them) show its metrics and logs exports failing:
#      check mode names them, the report lists the host with them, the fact
#      reports them; with the exports accepted, the host is in place;
#   3. the configuration edited by hand: check mode names the drift and
#      --diff shows it against what the installer writes, the play keeps a
#      copy of the edited file, puts it back and the report names the copy;
#   4. the collector running on an older environment file than the one on
#      disk: "restart owed", in check mode and for the play;
#   5. a changed proxy: check mode names it, --diff shows it with its
#      password as ***, the play hands the new one to the installer;
#   5b. another collector release: check mode names the move, the play
#      hands the release and the extra secret words to the installer;
#   5c. a host that does not answer within talvorn_agent_timeout: reported
#      unreachable, naming the variable;
#   6. removal: the fact is gone.
# The proxy's password appears in no output, no log and no file of the
# role's; the token in neither output nor fact.
set -euo pipefail
# shellcheck source=../support/assert.sh
source "$TALVORN_SOURCE_DIR/tests/support/assert.sh"
[ "${TVN_IN_LIGHT_SANDBOX:-}" = 1 ] || fail "run me in the light sandbox"

work=$(mktemp -d /tmp/role-on-a-host.XXXXXX)
password=pr0xy-Pw-7Yd
proxy="http://fleet:$password@proxy.example:3128"
new_password=pr0xy-Pw-rotated-2Qk
runs=/root/installer-runs
# A JWT expiring 20 days from now: past the role's renewal margin, inside
# the report's 30-day window.
token_exp=$(($(date +%s) + 20 * 86400))
token_expires_at=$(date -u -d "@$token_exp" +%Y-%m-%dT%H:%M:%SZ)
token="eyJhbGciOiJSUzI1NiJ9.$(printf '{"exp":%d}' "$token_exp" | base64 -w0 | tr '+/' '-_' | tr -d '=').c2ln"

# The stand-in installer: the agent's files from its settings, the record
# of each service's inputs, the lines the module reads.
cat >"$work/installer" <<'SH'
#!/usr/bin/env bash
set -euo pipefail
# A host that does not answer: held until /root/hang goes.
if [ -e /root/hang ]; then
  echo "$PPID" >/root/hang-module
  while [ -e /root/hang ]; do sleep 0.1; done
fi
args=$*
ou=
while [ $# -gt 0 ]; do
  case $1 in --ou) ou=$2; shift ;; esac
  shift
done
printf 'argv=%s HTTPS_PROXY=%s NO_PROXY=%s\n' "$args" "${HTTPS_PROXY:-}" "${NO_PROXY:-}" >>/root/installer-runs
printf 'TALVORN_COLLECTOR_VERSION=%s TALVORN_SECRET_WORDS=%s\n' "${TALVORN_COLLECTOR_VERSION:-}" \
  "${TALVORN_SECRET_WORDS:-}" >>/root/installer-environment
mkdir -p /etc/otel-collector /opt/otel-collector/bin /var/lib/tvn-collector-agent /etc/systemd/system
printf 'GATEWAY_TOKEN=%s\nHTTPS_PROXY=%s\n' "$TALVORN_GATEWAY_TOKEN" "${HTTPS_PROXY:-}" >/etc/otel-collector/otel-collector.env
printf 'ou: %s\n' "$ou" >/etc/otel-collector/config.yaml
echo responder >/opt/otel-collector/custom-metrics-server.sh
echo logger >/opt/otel-collector/process-metrics-logger.sh
for unit in otel-collector otel-custom-metrics otel-process-metrics; do
  echo "[Unit] $unit" >"/etc/systemd/system/$unit.service"
done
echo collector >/opt/otel-collector/bin/otelcol-contrib
(cd /opt/otel-collector && printf '%s  otelcol-contrib_%s_linux_amd64.tar.gz\n' "$(echo archive | sha256sum | cut -c1-64)" \
  "${TALVORN_COLLECTOR_VERSION:-0.113.0}" \
  && sha256sum bin/otelcol-contrib) >/opt/otel-collector/otelcol-contrib.sha256
[ -s /var/lib/tvn-collector-agent/entity_id ] || echo 51a5610e-0b7e-4c5e-9a3d-2f1e0c9b8a76 >/var/lib/tvn-collector-agent/entity_id
sha256sum /opt/otel-collector/custom-metrics-server.sh /etc/otel-collector/otel-collector.env \
  /etc/systemd/system/otel-custom-metrics.service >/var/lib/tvn-collector-agent/otel-custom-metrics.inputs.sha256
sha256sum /opt/otel-collector/process-metrics-logger.sh /etc/systemd/system/otel-process-metrics.service \
  >/var/lib/tvn-collector-agent/otel-process-metrics.inputs.sha256
sha256sum /opt/otel-collector/bin/otelcol-contrib /etc/otel-collector/config.yaml \
  /etc/otel-collector/otel-collector.env /etc/systemd/system/otel-collector.service \
  >/var/lib/tvn-collector-agent/otel-collector.inputs.sha256
echo "[INFO] Talvorn Linux Agent v9.9.9"
echo "✓ New entity ID generated: $(cat /var/lib/tvn-collector-agent/entity_id)"
SH
chmod 0755 "$work/installer"
cat >/usr/local/sbin/systemctl <<'SH'
#!/usr/bin/env bash
if [ "$1" = is-active ]; then shift; for _ in "$@"; do echo active; done; fi
exit 0
SH
chmod 0755 /usr/local/sbin/systemctl

inventory() {
  cat >"$work/hosts.yml" <<EOV
all:
  children:
    monitored:
      hosts:
        web1:
          ansible_connection: local
          ansible_python_interpreter: /usr/bin/python3
          talvorn_agent_source: binary
          talvorn_agent_binary: $work/installer
          talvorn_agent_gateway: gw.example
          talvorn_agent_ou: ou-1
          talvorn_agent_token: "$token"
          talvorn_agent_https_proxy: "$1"
          talvorn_agent_no_proxy: 10.0.0.0/8
EOV
}
export ANSIBLE_CONFIG=$TALVORN_SOURCE_DIR/deploy/ansible/ansible.cfg ANSIBLE_HOME=$work/ansible-home
export ANSIBLE_LOCAL_TEMP=$work/ansible-tmp ANSIBLE_LOG_PATH=$work/ansible.log ANSIBLE_NOCOLOR=1
# play LABEL [ARGS...]: site.yml at default verbosity; output in $work/LABEL.out.
play() {
  local label=$1
  shift
  ansible-playbook -i "$work/hosts.yml" "$@" "$TALVORN_SOURCE_DIR/deploy/ansible/site.yml" >"$work/$label.out" 2>&1 ||
    { cat "$work/$label.out" >&2; fail "$label: ansible-playbook failed"; }
}
runs() { grep -c . "$runs" || true; }
recap() { sed -n 's/^web1 *: .*\(changed=[0-9]*\).*/\1/p' "$work/$1.out"; }

# --- 0. a wrong role variable, checked before anything reaches the host
inventory "$proxy"
cat >"$work/roles.yml" <<'EOP'
- name: The role under roles
  hosts: monitored
  remote_user: root
  gather_facts: false
  roles:
    - talvorn.linux_agent.talvorn_agent
EOP
for playbook in "$TALVORN_SOURCE_DIR/deploy/ansible/site.yml" "$work/roles.yml"; do
  label=$(basename "$playbook" .yml)
  if ansible-playbook -i "$work/hosts.yml" -e talvorn_agent_force=maybe "$playbook" >"$work/wrong-$label.out" 2>&1; then
    fail "a wrong role variable ($label): the play passed"
  fi
  assert_contains "$(cat "$work/wrong-$label.out")" "Validation of arguments failed:\\nargument 'talvorn_agent_force' is of type" \
    "a wrong role variable ($label): Ansible's message"
  assert_contains "$(cat "$work/wrong-$label.out")" "and we were unable to convert to bool" \
    "a wrong role variable ($label): the reason"
  [ ! -e "$runs" ] || fail "a wrong role variable ($label): the installer ran"
done
assert_contains "$(cat "$work/wrong-roles.out")" "TASK [talvorn.linux_agent.talvorn_agent : Validating arguments against arg spec 'main'" \
  "a wrong role variable (roles): Ansible's own check"
if ansible-playbook -i "$work/hosts.yml" -e talvorn_agent_gatway=gw.example "$TALVORN_SOURCE_DIR/deploy/ansible/site.yml" \
    >"$work/unknown.out" 2>&1; then
  fail "an unknown role variable: the play passed"
fi
assert_contains "$(cat "$work/unknown.out")" \
  "talvorn_agent_gatway is not a variable of the role talvorn.linux_agent.talvorn_agent (did you mean talvorn_agent_gateway?)" \
  "an unknown role variable: named"
[ ! -e "$runs" ] || fail "an unknown role variable: the installer ran"

# --- 1. first play, the proxy from the role
play first
assert_eq changed=1 "$(recap first)" "first play"
assert_eq "argv=--gateway gw.example --ou ou-1 HTTPS_PROXY=$proxy NO_PROXY=10.0.0.0/8" "$(cat "$runs")" \
  "the proxy in the installer's environment, not its arguments"
ansible monitored -i "$work/hosts.yml" -m setup -a filter=ansible_local >"$work/facts.out" 2>&1 ||
  { cat "$work/facts.out" >&2; fail "fact gathering failed"; }
fact=$(/usr/bin/python3 -c '
import json, sys
text = open(sys.argv[1]).read()
print(json.dumps(json.loads(text[text.index("{"):])["ansible_facts"]["ansible_local"]["talvorn_agent"], sort_keys=True))
' "$work/facts.out")
last_time=$(/usr/bin/python3 -c 'import json, sys; print(json.loads(sys.argv[1])["last_run"]["time"])' "$fact")
seen_time=$(/usr/bin/python3 -c 'import json, sys; print(json.loads(sys.argv[1])["last_seen"]["time"])' "$fact")
# No collector answers on port 8888 here: its exports are unknown (null).
assert_eq "{\"cluster_name\": \"\", \"collector_archive_sha256\": \"$(echo archive | sha256sum | cut -c1-64)\", \"collector_running_version\": \"\", \"collector_version\": \"0.113.0\", \"entity_id\": \"51a5610e-0b7e-4c5e-9a3d-2f1e0c9b8a76\", \"exports\": null, \"gateway\": \"gw.example\", \"installer_version\": \"9.9.9\", \"last_run\": {\"result\": \"deployed (new host)\", \"time\": \"$last_time\"}, \"last_seen\": {\"result\": \"deployed\", \"time\": \"$seen_time\"}, \"ou\": \"ou-1\", \"services\": {\"otel-collector\": \"active\", \"otel-custom-metrics\": \"active\", \"otel-process-metrics\": \"active\"}, \"token_expires_at\": \"$token_expires_at\"}" \
  "$fact" "the local fact"
assert_eq "root 755" "$(stat -c '%U %a' /etc/ansible/facts.d/talvorn_agent.fact)" "the fact program's mode"

# --- 2. converged: one line, the installer not run, the play's report
play converged -e talvorn_agent_report_expiry_within=30d -e "talvorn_agent_report_file=$work/report.json"
assert_eq changed=0 "$(recap converged)" "converged play"
assert_eq "1 hosts: 1 in place, 0 changed, 0 with exports failing, 0 failed, 0 unreachable, 1 with a token expiring within 30d; collector 0.113.0: 1
Tokens expiring within 30d: web1 ($token_expires_at)" \
  "$(sed -n '/^TALVORN AGENT REPORT/,/^$/p' "$work/converged.out" | sed '1d;/^$/d')" "converged play: the report"
assert_eq '["web1"]' "$(/usr/bin/python3 -c 'import json, sys; print(json.dumps(json.load(open(sys.argv[1]))["expiring"]))' "$work/report.json")" \
  "converged play: the report's file"
assert_eq 1 "$(runs)" "converged play: the installer not run"
# One line for the host: the role's one task, which checks the role's
# variables too.
assert_eq 'ok: [web1]' "$(grep '^ok: \[web1\]' "$work/converged.out")" "converged play: one line"
ansible monitored -i "$work/hosts.yml" -m setup -a filter=ansible_local >"$work/facts-converged.out" 2>&1 ||
  { cat "$work/facts-converged.out" >&2; fail "fact gathering failed"; }
assert_contains "$(cat "$work/facts-converged.out")" '"result": "in place"' "converged play: the fact's last look"

# --- 2b. the collector's exports failing, then accepted
fixtures=$TALVORN_SOURCE_DIR/deploy/ansible_collections/talvorn/linux_agent/tests/unit/plugins/fixtures
# serve_metrics FILE: FILE as the collector's metrics on localhost:8888 (the
# sandbox's own network), until stop_metrics.
serve_metrics() {
  /usr/bin/python3 -c '
import http.server, sys
body = open(sys.argv[1], "rb").read()
class Metrics(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        self.send_response(200)
        self.end_headers()
        self.wfile.write(body)
    def log_message(self, *args):
        pass
http.server.HTTPServer(("127.0.0.1", 8888), Metrics).serve_forever()' "$1" &
  metrics_pid=$!
  until (exec 3<>/dev/tcp/127.0.0.1/8888) 2>/dev/null; do sleep 0.1; done
}
stop_metrics() { kill "$metrics_pid"; wait "$metrics_pid" 2>/dev/null || true; }
serve_metrics "$fixtures/collector-metrics-exports-failing.txt"
play exports-check --check -v
assert_contains "$(cat "$work/exports-check.out")" \
  "would run the installer on web1 (amd64): exports failing: metrics, logs" "check mode names the failing exports"
exports_report=$(sed -n '/^TALVORN AGENT REPORT/,/^$/p' "$work/exports-check.out")
assert_contains "$exports_report" "1 hosts: 0 in place, 1 changed (exports failing: metrics, logs: 1), 1 with exports failing, 0 failed" \
  "exports failing: the report's totals"
assert_contains "$exports_report" "  exports failing: metrics since " "exports failing: the report's line for web1"
ansible monitored -i "$work/hosts.yml" -m setup -a filter=ansible_local >"$work/facts-exports.out" 2>&1 ||
  { cat "$work/facts-exports.out" >&2; fail "fact gathering failed"; }
assert_eq '["metrics", "logs"]' "$(/usr/bin/python3 -c '
import json, sys
text = open(sys.argv[1]).read()
print(json.dumps(json.loads(text[text.index("{"):])["ansible_facts"]["ansible_local"]["talvorn_agent"]["exports"]["failing"]))
' "$work/facts-exports.out")" "exports failing: the fact"
stop_metrics
serve_metrics "$fixtures/collector-metrics-exports-accepted.txt"
play exports-accepted --check
assert_eq changed=0 "$(recap exports-accepted)" "exports accepted: in place"
stop_metrics
assert_eq 1 "$(runs)" "exports: the installer not run"

# --- 3. drift: the configuration edited by hand
echo "ou: edited-by-hand" >/etc/otel-collector/config.yaml
play drift-check --check --diff -v
assert_contains "$(cat "$work/drift-check.out")" "drift: config.yaml" "check mode names the drift"
assert_contains "$(cat "$work/drift-check.out")" $'-ou: edited-by-hand\n+ou: ou-1' "--diff shows the edit"
assert_contains "$(cat "$work/drift-check.out")" "+++ after: /etc/otel-collector/config.yaml (as the installer writes it)" \
  "--diff names the file"
assert_eq "ou: edited-by-hand" "$(cat /etc/otel-collector/config.yaml)" "check mode changed nothing"
play drift
assert_eq changed=1 "$(recap drift)" "drift: the play ran the installer"
assert_eq "ou: ou-1" "$(cat /etc/otel-collector/config.yaml)" "drift: the configuration put back"
backup=$(ls /etc/otel-collector/config.yaml.*~)
assert_eq "ou: edited-by-hand" "$(cat "$backup")" "drift: the edited file kept"
assert_eq "root 600" "$(stat -c '%U %a' "$backup")" "drift: the copy root's alone"
assert_contains "$(cat "$work/drift.out")" "settings applied (drift: config.yaml, restart owed); kept $backup" \
  "drift: the report names the copy"

# --- 4. the collector on an older environment file than the one on disk
sed -i "s|^[0-9a-f]*  /etc/otel-collector/otel-collector.env|$(printf '0%.0s' {1..64})  /etc/otel-collector/otel-collector.env|" \
  /var/lib/tvn-collector-agent/otel-collector.inputs.sha256
play owed-check --check -v
assert_contains "$(cat "$work/owed-check.out")" "would run the installer on web1 (amd64): restart owed" \
  "check mode reports the restart owed"
play owed
assert_eq changed=1 "$(recap owed)" "restart owed: the play ran the installer"
play owed-after
assert_eq changed=0 "$(recap owed-after)" "restart owed: then in place"

# --- 5. a changed proxy
inventory "http://fleet:$new_password@proxy.example:3128"
play proxy-check --check --diff -v
assert_contains "$(cat "$work/proxy-check.out")" "would run the installer on web1 (amd64): proxy changed" \
  "check mode names the proxy"
assert_contains "$(cat "$work/proxy-check.out")" "+https_proxy: http://fleet:***@proxy.example:3128" \
  "--diff shows the proxy without its password"
play proxy -v
assert_eq "argv=--gateway gw.example --ou ou-1 HTTPS_PROXY=http://fleet:$new_password@proxy.example:3128 NO_PROXY=10.0.0.0/8" \
  "$(tail -1 "$runs")" "the new proxy handed to the installer"

# --- 5b. another collector release, extra secret words
release=(-e talvorn_agent_collector_version=0.166.0 -e '{"talvorn_agent_secret_words": ["db_pass", "pin"]}')
play release-check --check -v "${release[@]}"
assert_contains "$(cat "$work/release-check.out")" \
  "would run the installer on web1 (amd64): secret words changed, collector 0.113.0 -> 0.166.0" \
  "check mode names the collector's move and the secret words"
play release "${release[@]}"
assert_eq changed=1 "$(recap release)" "another release: the play ran the installer"
assert_eq "TALVORN_COLLECTOR_VERSION=0.166.0 TALVORN_SECRET_WORDS=db_pass,pin" "$(tail -1 /root/installer-environment)" \
  "another release: the release and the words handed to the installer"
play release-after "${release[@]}"
assert_eq changed=0 "$(recap release-after)" "another release: then in place"

# --- 5c. a host that does not answer in time
touch /root/hang
if ansible-playbook -i "$work/hosts.yml" -e talvorn_agent_timeout=3 -e talvorn_agent_force=true "${release[@]}" \
    "$TALVORN_SOURCE_DIR/deploy/ansible/site.yml" >"$work/hung.out" 2>&1; then
  fail "a host that does not answer: the play passed"
fi
assert_contains "$(cat "$work/hung.out")" "fatal: [web1]: UNREACHABLE!" "a host that does not answer: unreachable"
assert_contains "$(cat "$work/hung.out")" "talvorn-linux-agent: no answer from web1 within 3 s (talvorn_agent_timeout)" \
  "a host that does not answer: the limit named"
# Let the held module finish before the host is used again.
rm /root/hang
while kill -0 "$(cat /root/hang-module)" 2>/dev/null; do sleep 0.1; done

# --- 6. removal
play removal -e talvorn_agent_state=absent
[ ! -e /etc/ansible/facts.d/talvorn_agent.fact ] || fail "removal left the local fact"

for secret in "$password" "$new_password"; do
  if grep -rl -e "$secret" "$work"/*.out "$work/ansible.log" /var/lib/talvorn-linux-agent /etc/ansible 2>/dev/null; then
    fail "the proxy's password in the files above"
  fi
done
if grep -l -e "$token" "$work"/*.out "$work/ansible.log"; then fail "the token in the files above"; fi
echo "role on a host: all checks passed"
