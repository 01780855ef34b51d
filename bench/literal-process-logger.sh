#!/bin/bash
# The process logger written the straightforward way, one process at a time,
# with several programs started per process (grep, head, cat, awk, docker).
# Kept only as the baseline of process-logger-bench.sh; the product is
# internal/installer/scripts/process-metrics-logger.sh. It keeps two faults
# that the product no longer has: the listing is in the host's locale (the
# product's in C.UTF-8), and the columns after a two-word start value (a
# process started more than a day ago) move by one place. The benchmark's
# sleeping processes, started moments before, have a one-word start value.
# TVN_ONE_PASS=1 makes a single pass and exits.

LOG_FILE="/var/log/otel-collector/process-metrics.log"
INTERVAL=30

# Sets REPLY to the text escaped for a JSON string.
json_escape() {
  local s=$1 out="" c i
  s=${s//\\/\\\\}
  s=${s//\"/\\\"}
  if [[ $s != *[[:cntrl:]]* ]]; then
    REPLY=$s
    return
  fi
  for (( i = 0; i < ${#s}; i++ )); do
    c=${s:i:1}
    if [[ $c == [[:cntrl:]] ]]; then
      printf -v c '\\u%04x' "'$c"
    fi
    out+=$c
  done
  REPLY=$out
}

mkdir -p "$(dirname "$LOG_FILE")"

while true; do
  TIMESTAMP=$(date -u +"%Y-%m-%dT%H:%M:%SZ")

  ps -eo pid,ppid,user,pcpu,pmem,vsz,rss,tty,stat,start,time,comm,args --no-headers 2>/dev/null |
    while read -r pid ppid user cpu mem vsz rss tty stat start time comm _; do
      container=""
      if [ -f "/proc/$pid/cgroup" ]; then
        container_id=$(grep -oP 'docker/\K[a-f0-9]+' "/proc/$pid/cgroup" 2>/dev/null | head -1)
        if [ -n "$container_id" ]; then
          container=$(docker inspect --format '{{.Config.Image}}' "$container_id" 2>/dev/null) || container=""
        fi
      fi
      # shellcheck disable=SC2002 # the per-process programs are the point
      threads=$(cat "/proc/$pid/status" 2>/dev/null | grep Threads | awk '{print $2}')
      threads=${threads:-0}

      json_escape "$user"; user=$REPLY
      json_escape "$tty"; tty=$REPLY
      json_escape "$stat"; stat=$REPLY
      json_escape "$start"; start=$REPLY
      json_escape "$time"; time=$REPLY
      json_escape "$comm"; comm=$REPLY
      json_escape "$container"; container=$REPLY
      echo "{\"timestamp\":\"$TIMESTAMP\",\"pid\":$pid,\"ppid\":$ppid,\"user\":\"$user\",\"cpu_percent\":$cpu,\"memory_percent\":$mem,\"vsz_kb\":$vsz,\"rss_kb\":$rss,\"tty\":\"$tty\",\"state\":\"$stat\",\"start_time\":\"$start\",\"cpu_time\":\"$time\",\"process_name\":\"$comm\",\"container\":\"$container\",\"threads\":$threads}" >> "$LOG_FILE"
    done

  if [ -f "$LOG_FILE" ]; then
    size=$(stat -f%z "$LOG_FILE" 2>/dev/null || stat -c%s "$LOG_FILE" 2>/dev/null)
    if [ -n "$size" ] && [ "$size" -gt 52428800 ]; then
      mv "$LOG_FILE" "$LOG_FILE.old"
      rm -f "$LOG_FILE.old"
    fi
  fi

  if [ "${TVN_ONE_PASS:-}" = 1 ]; then
    break
  fi
  sleep "$INTERVAL"
done
