#!/bin/bash
# The identity metric responder, run for real with bash and nc on port 9999
# of the light sandbox's own network.
# shellcheck disable=SC2317 # the test functions are called by run_tests
set -u -o pipefail
# shellcheck source=tests/support/assert.sh
source "$(dirname "$0")/../support/assert.sh"

responder=$source_dir/internal/installer/scripts/custom-metrics-server.sh
env_file=/etc/otel-collector/otel-collector.env
work=$(mktemp -d)
responder_pid=""

# Starts the responder in a process group of its own, with its standard
# output and error in $work/out and $work/err.
start_responder() {
  setsid bash "$responder" > "$work/out" 2> "$work/err" &
  responder_pid=$!
}

stop_responder() {
  kill -- "-$responder_pid" 2>/dev/null
  wait "$responder_pid" 2>/dev/null
  responder_pid=""
}

listening() {
  [ -n "$(ss -ltnH 'sport = :9999')" ]
}

# Prints what the responder sends back for a request of PATH. A connection
# that is refused or reset (no listener yet, or the previous cycle's netcat
# still quitting) is tried again, for up to 10 seconds.
scrape() {
  python3 - "$1" <<'PY'
import socket, sys, time
data = b""
for attempt in range(100):
    try:
        with socket.create_connection(("127.0.0.1", 9999)) as s:
            s.sendall(f"GET {sys.argv[1]} HTTP/1.1\r\nHost: localhost:9999\r\n\r\n".encode())
            data = b""
            while chunk := s.recv(4096):
                data += chunk
        if data:
            break
    except (ConnectionRefusedError, ConnectionResetError):
        pass
    time.sleep(0.1)
sys.stdout.buffer.write(data)
PY
}

# The whole response for a sample line.
response_for() {
  printf '%s\n' "HTTP/1.1 200 OK" "Content-Type: text/plain; version=0.0.4" \
    "Connection: close" "" "# HELP hostname Hostname identifier metric" \
    "# TYPE hostname gauge" "$1"
}

write_env() {
  mkdir -p /etc/otel-collector
  printf '%s\n' "$@" > "$env_file"
}

test_serves_seven_lines_on_any_path_with_values_read_at_start() {
  write_env "GATEWAY_OTLP_ENDPOINT=https://gw.example.com" "HOSTNAME=web-01" \
    "K8S_CLUSTER_NAME=default-cluster" "OU=3f6c0d4e-ou" \
    "ENTITY_ID=0b7e4a52-9c51-4f7e-8a3e-2d5f6c7b8a90" "GATEWAY_TOKEN=secret"
  start_responder
  local expected
  expected=$(response_for 'hostname{ou="3f6c0d4e-ou",name="web-01",entity_id="0b7e4a52-9c51-4f7e-8a3e-2d5f6c7b8a90",agent_type="systemd"} 1'; echo .)
  local path got
  for path in /metrics / /anything; do
    got=$(scrape "$path"; echo .)
    assert_eq "$expected" "$got" "response to $path"
  done
  assert_eq "" "$(cat "$work/err")" "standard error"

# serve_each_case CASE...: for each "label|file line|...|expected sample
# line", writes the environment file, starts the responder, and checks its
# answer and that it wrote nothing to standard error.
serve_each_case() {
  local entry label sample lines got
  local -a lines_array
  for entry in "$@"; do
    label=${entry%%|*}
    sample=${entry##*|}
    lines=${entry#*|}
    lines=${lines%|*}
    IFS='|' read -r -a lines_array <<< "$lines"
    write_env "${lines_array[@]}"
    start_responder
    got=$(scrape /metrics; echo .)
    assert_eq "$(response_for "$sample"; echo .)" "$got" "$label"
    assert_eq "" "$(cat "$work/err")" "$label: standard error"
    stop_responder
  done
}

  # A rewritten file takes effect only at the next start.
  write_env "OU=other" "HOSTNAME=other" "ENTITY_ID=other"
  got=$(scrape /metrics; echo .)
  assert_eq "$expected" "$got" "response after the file changed"
  stop_responder
}

test_label_values_are_escaped_and_never_run() {
  # shellcheck disable=SC2016 # the file's lines hold shell syntax on purpose
  local -a cases=(
    # label | environment file lines (separated by |) | expected sample line
    'quote and backslash|OU=a"b\\c|HOSTNAME="h\\"|ENTITY_ID=\"|hostname{ou="a\"b\\c",name="h\\",entity_id="\"",agent_type="systemd"} 1'
    'command text|OU=$(touch /tmp/ran-ou)|HOSTNAME=`touch /tmp/ran-host`|ENTITY_ID=${PATH};x|hostname{ou="$(touch /tmp/ran-ou)",name="`touch /tmp/ran-host`",entity_id="${PATH};x",agent_type="systemd"} 1'
    'equals signs and blanks|OU=" a=b "|HOSTNAME=h|ENTITY_ID=e|hostname{ou=" a=b ",name="h",entity_id="e",agent_type="systemd"} 1'
    'missing keys|OU=ou|hostname{ou="ou",name="sandbox-host",entity_id="",agent_type="systemd"} 1'
  )
  serve_each_case "${cases[@]}"
  assert_true "no command of the file ran" test ! -e /tmp/ran-ou -a ! -e /tmp/ran-host
}

# The file is read the way systemd reads it for the collector, so that the
# responder serves what the collector gets in its environment.
test_values_are_read_as_systemd_reads_them() {
  # shellcheck disable=SC2016 # the file's lines hold shell syntax on purpose
  local -a cases=(
    # label | environment file lines (separated by |) | expected sample line
    'double quotes as the installer writes them|OU="ou\\x \"q\" "|HOSTNAME=" h\$\`"|ENTITY_ID=e|hostname{ou="ou\\x \"q\" ",name=" h$`",entity_id="e",agent_type="systemd"} 1'
    'other escapes in double quotes stay|OU="a\nb\\"|HOSTNAME=h|ENTITY_ID=e|hostname{ou="a\\nb\\",name="h",entity_id="e",agent_type="systemd"} 1'
    'bare backslashes and blanks|OU= a\ b\\c |HOSTNAME=h|ENTITY_ID=e|hostname{ou="a b\\c",name="h",entity_id="e",agent_type="systemd"} 1'
    'a backslash at the end joins the next line|OU=ou|HOSTNAME=h\|ENTITY_ID=e|hostname{ou="ou",name="hENTITY_ID=e",entity_id="",agent_type="systemd"} 1'
    'leading quotes quote|OU='"'"'x  y'"'"'"z"|HOSTNAME="h" i|ENTITY_ID=e|hostname{ou="x  yz",name="hi",entity_id="e",agent_type="systemd"} 1'
    'comments, blanks around keys, last one wins|# OU=no|  OU = first|; HOSTNAME=no|HOSTNAME=h|OU=second|ENTITY_ID=e|hostname{ou="second",name="h",entity_id="e",agent_type="systemd"} 1'
    'a line without "=" is skipped|OU|ENTITY_ID=e|hostname{ou="",name="sandbox-host",entity_id="e",agent_type="systemd"} 1'
  )
  serve_each_case "${cases[@]}"
  # The last line of a file without a final line feed counts too.
  printf 'OU=ou\nHOSTNAME=h\nENTITY_ID=" e"' > "$env_file"
  start_responder
  got=$(scrape /metrics; echo .)
  assert_eq \
    "$(response_for 'hostname{ou="ou",name="h",entity_id=" e",agent_type="systemd"} 1'; echo .)" "$got" \
    "no final line feed"
  stop_responder
}

test_missing_file_serves_empty_labels_with_a_message() {
  rm -f "$env_file"
  start_responder
  local got
  got=$(scrape /metrics; echo .)
  assert_eq \
    "$(response_for 'hostname{ou="",name="sandbox-host",entity_id="",agent_type="systemd"} 1'; echo .)" "$got" \
    "response"
  assert_eq \
    "custom-metrics-server: cannot read /etc/otel-collector/otel-collector.env; serving empty labels" \
    "$(cat "$work/err")" "message"
  stop_responder
}

test_listens_on_loopback_only_and_localhost_reaches_it() {
  write_env "OU=ou" "HOSTNAME=h" "ENTITY_ID=e"
  # A second address on this network, as a host's own network address.
  ip addr add 192.0.2.10/32 dev lo
  start_responder
  wait_until listening
  assert_eq "127.0.0.1:9999" "$(ss -ltnH 'sport = :9999' | awk '{ print $4 }')" "listening address"
  local expected address order got
  expected=$(response_for 'hostname{ou="ou",name="h",entity_id="e",agent_type="systemd"} 1'; echo .)
  for address in 192.0.2.10 ::1; do
    got=$(python3 - "$address" <<'PY'
import socket, sys
try:
    socket.create_connection((sys.argv[1], 9999), timeout=5).close()
    print("connected")
except ConnectionRefusedError:
    print("refused")
PY
)
    assert_eq refused "$got" "connection to $address"
  done
  # "localhost" resolving to both loopback addresses, in either order: a
  # client that tries each address in turn, as the collector's scrape
  # does, reaches the responder.
  local -a addresses
  for order in "::1 127.0.0.1" "127.0.0.1 ::1"; do
    read -r -a addresses <<< "$order"
    printf '%s localhost\n' "${addresses[@]}" > /etc/hosts
    assert_eq "127.0.0.1 ::1" "$(python3 -c '
import socket
print(" ".join(sorted({a[4][0] for a in socket.getaddrinfo("localhost", 9999, type=socket.SOCK_STREAM)})))')" \
      "addresses of localhost"
    got=$(python3 - <<'PY'
import time, urllib.request
for attempt in range(100):
    try:
        with urllib.request.urlopen("http://localhost:9999/metrics", timeout=5) as response:
            print(response.read().decode(), end="")
        break
    except OSError:
        time.sleep(0.1)
PY
echo .)
    assert_eq "$(response_for 'hostname{ou="ou",name="h",entity_id="e",agent_type="systemd"} 1' | tail -n 3; echo .)" "$got" \
      "scrape of localhost:9999 with $order"
  done
  assert_eq "" "$(cat "$work/err")" "standard error"
  stop_responder
}

test_taken_port_does_not_spin_and_is_served_once_free() {
  write_env "OU=ou" "HOSTNAME=h" "ENTITY_ID=e"
  # A listener without SO_REUSEPORT, which netcat cannot share.
  python3 -c 'import socket, time
s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1); s.bind(("0.0.0.0", 9999)); s.listen(); time.sleep(60)' &
  local holder=$!
  wait_until listening
  start_responder
  # netcat-openbsd and ncat give up at once; netcat-traditional retries the
  # bind itself for about 8 seconds first ("Can't grab ... with bind").
  local failed='Address already in use|with bind' i
  for (( i = 0; i < 150; i++ )); do
    grep -Eq "$failed" "$work/err" && break
    sleep 0.1
  done
  sleep 3
  # utime, stime, cutime and cstime of the responder, in clock ticks.
  local ticks
  ticks=$(awk '{ print $14 + $15 + $16 + $17 }' "/proc/$responder_pid/stat")
  local attempts
  attempts=$(grep -Ec "$failed" "$work/err")
  kill "$holder"
  wait "$holder" 2>/dev/null
  (( attempts >= 1 && attempts <= 6 )) ||
    fail "netcat failed $attempts times in the 3 seconds after its first failure, expected one a second"
  (( ticks < 100 )) || fail "the responder used $ticks clock ticks of CPU"

  local got
  got=$(scrape /metrics; echo .)
  assert_eq \
    "$(response_for 'hostname{ou="ou",name="h",entity_id="e",agent_type="systemd"} 1'; echo .)" "$got" \
    "response once the port is free"
  stop_responder
}

run_tests
status=$?
rm -rf "$work"
exit "$status"
