#!/bin/bash
# Writes process information as JSON lines for the collector's file-log receiver.
#
# Every 30 seconds, one pass appends one JSON record per process to the log
# file; the file is removed after a pass that leaves it larger than 50 MiB.
# A pass starts the same few programs however many processes the host runs:
# one ps listing, read by one awk program that reads each process's cgroup
# and stat files itself; docker only once per distinct container.
# TVN_ONE_PASS=1 makes a single pass and exits.

log_file=/var/log/otel-collector/process-metrics.log
interval=30

# The listing is parsed by position, so its format must not depend on the
# host's locale (a decimal comma would also break the JSON numbers).
# C.UTF-8 keeps UTF-8 process names intact; where it is missing, the C
# locale applies, which is just as predictable.
export LC_ALL=C.UTF-8

# Reads the listing of
#   ps -eo pid,ppid,user,pcpu,pmem,vsz,rss,tty,stat,start,time,comm,args
# and prints one record per line. The start column is a time of day for
# processes started within a day, and "Mmm dd" (two words) for older ones:
# then the columns after it sit one word further on. The command name
# contributes its first word.
read -r -d '' record_program <<'AWK'
BEGIN {
  for (i = 1; i < 32; i++) escaped[sprintf("%c", i)] = sprintf("\\u%04x", i)
  escaped["\\"] = "\\\\"
  escaped["\""] = "\\\""
  needs_escape = "[\\\\\"\001-\037]"
}

function json_string(s,    out, i, c) {
  if (s !~ needs_escape) return s
  out = ""
  for (i = 1; i <= length(s); i++) {
    c = substr(s, i, 1)
    out = out ((c in escaped) ? escaped[c] : c)
  }
  return out
}

# The first run of hexadecimal digits right after "docker/" in the
# process's cgroup file, or "".
function container_id(pid,    file, line, id) {
  file = "/proc/" pid "/cgroup"
  id = ""
  while ((getline line < file) > 0) {
    if (match(line, /docker\/[a-f0-9]+/)) {
      id = substr(line, RSTART + 7, RLENGTH - 7)
      break
    }
  }
  close(file)
  return id
}

# The container's image reference, asked of docker once per container in
# a pass; "" when docker is missing or fails. The identifier holds only
# hexadecimal digits, so it is safe in the command line.
function container_image(id,    command, line, text, n) {
  if (id == "") return ""
  if (id in image) return image[id]
  command = "docker inspect --format '{{.Config.Image}}' " id " 2>/dev/null"
  text = ""
  n = 0
  while ((command | getline line) > 0) text = (n++ ? text "\n" : "") line
  if (close(command) != 0) text = ""
  image[id] = text
  return text
}

# The thread count, or 0 when the process is gone: field 20 of the
# process's stat file, one short line. The command name (field 2, in
# parentheses) may hold blanks and parentheses itself, so the fields are
# counted from the last ")".
function thread_count(pid,    file, line, fields, count) {
  file = "/proc/" pid "/stat"
  count = 0
  if ((getline line < file) > 0 && match(line, /\)[^)]*$/)) {
    split(substr(line, RSTART + 1), fields, " ")
    if (fields[18] ~ /^[0-9]+$/) count = fields[18]
  }
  close(file)
  return count
}

{
  shift = ($10 ~ /^[A-Z][a-z][a-z]$/) ? 1 : 0
  start = shift ? $10 " " $11 : $10
  printf "{\"timestamp\":\"%s\",\"pid\":%s,\"ppid\":%s,\"user\":\"%s\",\"cpu_percent\":%s,\"memory_percent\":%s,\"vsz_kb\":%s,\"rss_kb\":%s,\"tty\":\"%s\",\"state\":\"%s\",\"start_time\":\"%s\",\"cpu_time\":\"%s\",\"process_name\":\"%s\",\"container\":\"%s\",\"threads\":%s}\n",
    timestamp, $1, $2, json_string($3), $4, $5, $6, $7, json_string($8),
    json_string($9), json_string(start), json_string($(11 + shift)),
    json_string($(12 + shift)), json_string(have_docker ? container_image(container_id($1)) : ""),
    thread_count($1)
  # One write per record, so that a reader never sees half a line.
  fflush()
}
AWK

mkdir -p "${log_file%/*}"

while true; do
  TZ=UTC0 printf -v timestamp '%(%Y-%m-%dT%H:%M:%SZ)T' -1
  # Without docker every container is empty: the cgroup files need no look.
  have_docker=0
  if command -v docker >/dev/null 2>&1; then have_docker=1; fi
  ps -eo pid,ppid,user,pcpu,pmem,vsz,rss,tty,stat,start,time,comm,args --no-headers 2>/dev/null |
    awk -v timestamp="$timestamp" -v have_docker="$have_docker" "$record_program" >> "$log_file"

  size=$(stat -c %s -- "$log_file" 2>/dev/null)
  if [[ $size =~ ^[0-9]+$ ]] && (( size > 52428800 )); then
    mv -f -- "$log_file" "$log_file.old" && rm -f -- "$log_file.old"
  fi

  if [ "${TVN_ONE_PASS:-}" = 1 ]; then
    break
  fi
  sleep "$interval"
done
