#!/bin/bash
# Writes process information as JSON lines for the collector's file-log receiver.
#
# Every 30 seconds, one pass appends one JSON record per process to the log
# file; the file is removed after a pass that leaves it larger than 50 MiB.
# A pass starts the same two programs however many processes the host runs:
# one ps listing, which holds every member of a record but the container,
# and one awk program that reads it. Where docker is installed, awk reads
# each process's cgroup file itself and asks docker once per distinct
# container.
# TVN_ONE_PASS=1 makes a single pass and exits.

log_file=/var/log/otel-collector/process-metrics.log
interval=30

# The listing is parsed by position, so its format must not depend on the
# host's locale (a decimal comma would also break the JSON numbers).
# C.UTF-8 keeps UTF-8 process names intact; where it is missing, the C
# locale applies, which is just as predictable.
export LC_ALL=C.UTF-8

# Reads the listing of
#   ps -eo pid,ppid,user,pcpu,pmem,vsz,rss,tty,stat,nlwp,start,time,comm,args
# and prints one record per line. nlwp is the thread count, the value the
# process's stat and status files hold. The start column is a time of day
# for processes started within a day, and "Mmm dd" (two words) for older
# ones: then the columns after it sit one word further on. The command name
# contributes its first word.
#
# awk runs in the C locale, where a string's length is its size in bytes;
# ps has already turned every byte that is not valid UTF-8 into "?", so
# the records are the same as in a UTF-8 locale, with either awk.
read -r -d '' record_program <<'AWK'
BEGIN {
  for (i = 1; i < 32; i++) escaped[sprintf("%c", i)] = sprintf("\\u%04x", i)
  escaped["\\"] = "\\\\"
  escaped["\""] = "\\\""
  needs_escape = "[\\\\\"\001-\037]"
  format = "{\"timestamp\":\"%s\",\"pid\":%s,\"ppid\":%s,\"user\":\"%s\",\"cpu_percent\":%s,\"memory_percent\":%s,\"vsz_kb\":%s,\"rss_kb\":%s,\"tty\":\"%s\",\"state\":\"%s\",\"start_time\":\"%s\",\"cpu_time\":\"%s\",\"process_name\":\"%s\",\"container\":\"%s\",\"threads\":%d}\n"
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

# Records are written in chunks of whole records, one write each, so that
# a reader never sees half a line and a pass makes a few hundred writes
# rather than one per process. A chunk stays within 4096 bytes, the size of
# stdio's buffer for a file on the usual Linux file systems (their block
# size), so that stdio writes it whole.
function write_pending() {
  if (pending == "") return
  printf "%s", pending
  fflush()
  pending = ""
}

{
  shift = ($11 ~ /^[A-Z][a-z][a-z]$/) ? 1 : 0
  start = shift ? $11 " " $12 : $11
  container = have_docker ? container_image(container_id($1)) : ""
  # Most lines hold nothing to escape: one look at the whole line then
  # spares a look at each string.
  if ($0 ~ needs_escape || container ~ needs_escape)
    record = sprintf(format, timestamp, $1, $2, json_string($3), $4, $5, $6, $7,
      json_string($8), json_string($9), json_string(start), json_string($(12 + shift)),
      json_string($(13 + shift)), json_string(container), $10)
  else
    record = sprintf(format, timestamp, $1, $2, $3, $4, $5, $6, $7,
      $8, $9, start, $(12 + shift), $(13 + shift), container, $10)
  if (length(pending) + length(record) > 4096) write_pending()
  pending = pending record
}

END { write_pending() }
AWK

[ -d "${log_file%/*}" ] || mkdir -p "${log_file%/*}"

while true; do
  TZ=UTC0 printf -v timestamp '%(%Y-%m-%dT%H:%M:%SZ)T' -1
  # Without docker every container is empty: the cgroup files need no look.
  have_docker=0
  if command -v docker >/dev/null 2>&1; then have_docker=1; fi
  # The shell opens the log itself, as descriptor 3: appending moves the
  # position of that open file to the file's end, so the size the pass
  # leaves is read from the kernel's note on the descriptor, by a builtin
  # instead of a stat program. A pass that wrote nothing leaves position 0,
  # and then nothing is removed.
  size=
  {
    ps -eo pid,ppid,user,pcpu,pmem,vsz,rss,tty,stat,nlwp,start,time,comm,args --no-headers 2>/dev/null |
      LC_ALL=C awk -v timestamp="$timestamp" -v have_docker="$have_docker" "$record_program" >&3 3>&-
    read -r _ size < /proc/self/fdinfo/3
  } 3>> "$log_file"
  if [[ $size =~ ^[0-9]+$ ]] && (( size > 52428800 )); then
    mv -f -- "$log_file" "$log_file.old" && rm -f -- "$log_file.old"
  fi

  if [ "${TVN_ONE_PASS:-}" = 1 ]; then
    break
  fi
  sleep "$interval"
done
