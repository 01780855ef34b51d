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

# Reads the environment file from standard input the way systemd reads it
# for the collector (EnvironmentFile=), so that both see the same values:
# "#" or ";" first on a line starts a comment; white space around a key and
# before a value is skipped; an unquoted value loses its trailing white
# space, and a backslash in it takes the next character literally (a line
# feed: the line goes on); '...' is taken literally; in "..." a backslash
# drops before one of " \ ` $, vanishes before a line feed and stays before
# anything else; quoted and unquoted pieces join up to the end of the line.
# The last assignment of a key wins. Keys other than the three labels are
# ignored.
read_settings() {
  local LC_ALL=C text="" c state=pre_key key="" value="" key_end=-1 value_end=-1
  local i n bs=\\ ws=$' \t\n\r' nl=$'\n\r'
  IFS= read -r -d '' text || true
  n=${#text}
  for (( i = 0; i <= n; i++ )); do
    if (( i == n )); then
      # The end of the file ends an assignment in progress like a line feed.
      case $state in pre_value|value|value_escape|single|double|double_escape) ;; *) break ;; esac
      c=$'\n'
      [ "$state" = value_escape ] && state=value
      [ "$state" = double_escape ] && state=double
      case $state in single|double) state=pre_value ;; esac
    else
      c=${text:i:1}
    fi
    case $state in
      pre_key)
        if [[ $c == [#\;] ]]; then
          state=comment
        elif [[ $ws != *"$c"* ]]; then
          state=key key=$c key_end=-1
        fi ;;
      key)
        if [[ $nl == *"$c"* ]]; then
          state=pre_key key=""
        elif [[ $c == "=" ]]; then
          state=pre_value value="" value_end=-1
        else
          if [[ $ws != *"$c"* ]]; then
            key_end=-1
          elif (( key_end < 0 )); then
            key_end=${#key}
          fi
          key+=$c
        fi ;;
      pre_value|value)
        if [[ $nl == *"$c"* ]]; then
          (( key_end >= 0 )) && key=${key:0:key_end}
          [ "$state" = value ] && (( value_end >= 0 )) && value=${value:0:value_end}
          case $key in
            OU) ou=$value ;;
            HOSTNAME) name=$value ;;
            ENTITY_ID) entity_id=$value ;;
          esac
          state=pre_key key=""
        elif [[ $state == pre_value && $c == "'" ]]; then
          state=single
        elif [[ $state == pre_value && $c == '"' ]]; then
          state=double
        elif [ "$c" = "$bs" ]; then
          state=value_escape value_end=-1
        elif [ "$state" = value ]; then
          if [[ $ws != *"$c"* ]]; then
            value_end=-1
          elif (( value_end < 0 )); then
            value_end=${#value}
          fi
          value+=$c
        elif [[ $ws != *"$c"* ]]; then
          state=value value+=$c
        fi ;;
      value_escape)
        state=value
        [[ $nl == *"$c"* ]] || value+=$c ;;
      single)
        if [ "$c" = "'" ]; then state=pre_value; else value+=$c; fi ;;
      double)
        if [ "$c" = '"' ]; then
          state=pre_value
        elif [ "$c" = "$bs" ]; then
          state=double_escape
        else
          value+=$c
        fi ;;
      double_escape)
        state=double
        if [[ $c == [\"\\\`\$] ]]; then
          value+=$c
        elif [ "$c" != $'\n' ]; then
          value+=$bs$c
        fi ;;
      comment)
        if [ "$c" = "$bs" ]; then
          state=comment_escape
        elif [[ $nl == *"$c"* ]]; then
          state=pre_key
        fi ;;
      comment_escape)
        if [[ $nl == *"$c"* ]]; then state=pre_key; else state=comment; fi ;;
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
