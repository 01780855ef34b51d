#!/bin/bash
# Custom metrics server: serves the host-name identifier metric.
#
# Answers every connection on TCP port 9999 of the loopback address with one
# gauge in the Prometheus text exposition format, labelled with the host's
# organizational unit, name and entity identifier. The values come from the collector's environment
# file, read once at start as data: the file is never run as commands.

env_file=/etc/otel-collector/otel-collector.env

ou=""
entity_id=""
# The name the system reports, kept when the file has no HOSTNAME line.
name=""
read -r name < /proc/sys/kernel/hostname || name=$(uname -n)

# Reads KEY=VALUE lines from standard input; the value runs to the end of
# the line. Keys other than the three labels are ignored.
read_settings() {
  local line
  while IFS= read -r line || [ -n "$line" ]; do
    case $line in
      OU=*) ou=${line#*=} ;;
      HOSTNAME=*) name=${line#*=} ;;
      ENTITY_ID=*) entity_id=${line#*=} ;;
    esac
  done
}

if ! { [ -f "$env_file" ] && read_settings < "$env_file"; } 2>/dev/null; then
  echo "custom-metrics-server: cannot read $env_file; serving empty labels" >&2
fi

# Sets REPLY to the value escaped as the exposition format requires:
# backslash, double quote and line feed.
escape_label() {
  local bs=\\ value=$1
  value=${value//"$bs"/"$bs$bs"}
  value=${value//'"'/"$bs"'"'}
  value=${value//$'\n'/"$bs"n}
  REPLY=$value
}

escape_label "$ou"; ou_label=$REPLY
escape_label "$name"; name_label=$REPLY
escape_label "$entity_id"; entity_id_label=$REPLY
response="HTTP/1.1 200 OK
Content-Type: text/plain; version=0.0.4
Connection: close

# HELP hostname Hostname identifier metric
# TYPE hostname gauge
hostname{ou=\"$ou_label\",name=\"$name_label\",entity_id=\"$entity_id_label\",agent_type=\"systemd\"} 1
"

# Only this host's own collector scrapes the responder, so netcat listens on
# the loopback address alone. The options depend on which netcat the host
# has, found once at start: nmap's ncat takes the address to listen on as
# its host argument, refuses -s with -l and has no -q (it ends the
# connection itself once the response is sent; -i gives up on a peer that
# stays silent); netcat-openbsd and netcat-traditional take -s and -p (to
# netcat-traditional a host argument names the only peer let in, not the
# address to listen on).
if [[ $(nc --version 2>&1 < /dev/null) == Ncat:* ]]; then
  listen=(-l -i 1 127.0.0.1 9999)
else
  listen=(-l -s 127.0.0.1 -p 9999 -q 1)
fi

while true; do
  started=${EPOCHREALTIME//[!0-9]/}
  if ! printf '%s' "$response" | nc "${listen[@]}"; then
    # netcat failed. When it failed at once (the port is taken, or this
    # netcat rejects the options), pause rather than spin a core and flood
    # the journal with its message.
    if (( ${EPOCHREALTIME//[!0-9]/} - started < 1000000 )); then
      sleep 1
    fi
  fi
done
