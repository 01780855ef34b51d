#!/usr/bin/env bash
# The download's progress line: on a terminal (script(1) gives the installer
# one) it is redrawn in place with bytes, total and rate and erased before
# the next line, so the lines that stay are the usual ones; through a pipe
# the output has no trace of it.
set -euo pipefail
# shellcheck source=lib/scenario.sh
source "$TALVORN_SOURCE_DIR/tests/e2e/lib/scenario.sh"

ou=9a0b1c2d-3e4f-4a5b-8c6d-7e8f9a0b1c2d
host=progress
scenario_host "$host"
scenario_servers "$host"
# About four seconds for the collector archive: a dozen frames or more.
scenario_mirror_mode "$host" throttle 8000000

terminal=$(scenario_file "$host" terminal.out)
status=0
host_exec "$host" script -qec "talvorn-linux-agent --gateway $GATEWAY --ou $ou" /dev/null >"$terminal" || status=$?
assert_eq 0 "$status" "status on a terminal"
esc=$'\e'
cr=$'\r'
text=$(cat "$terminal")
# Frames: a carriage return, the line, erase to the end of the line; the
# last one erases the line and leaves the cursor at its start.
frame_re="${cr}[^${cr}${esc}]*${esc}\\[K"
[[ $text =~ Downloading\ OpenTelemetry\ Collector\.\.\.${cr}$'\n'(${frame_re})+${cr}${esc}\[KInstalling\ binary\.\.\. ]] ||
  fail "no progress line between the download and the next line: $(grep -a -A3 Downloading "$terminal" | od -c | head -40)"
[[ $text =~ ${cr}[0-9.]+\ [kM]?B\ of\ [0-9.]+\ MB,\ [0-9.]+\ [kM]?B/s${esc}\[K ]] ||
  fail "no frame with bytes, total and rate: $(grep -a -A3 Downloading "$terminal" | od -c | head -40)"
# Without the frames, the lines are those of a run without a terminal.
stripped=$(sed -E "s/(${cr}[^${cr}${esc}]*${esc}\[K)+//g; s/${cr}\$//" "$terminal")
assert_contains "$stripped" $'Downloading OpenTelemetry Collector...\nInstalling binary...\nBinary installed successfully\n' \
  "lines on a terminal"

piped=$(scenario_file "$host" piped.out)
# Without the record of the first run, the collector is downloaded again.
host_exec "$host" rm /opt/otel-collector/otelcol-contrib.sha256
host_exec "$host" bash -c "talvorn-linux-agent --gateway $GATEWAY --ou $ou | cat" >"$piped"
assert_eq 0 "$(grep -c "[${cr}${esc}]" "$piped" || true)" "carriage returns or escapes through a pipe"
assert_contains "$(cat "$piped")" $'Downloading OpenTelemetry Collector...\nInstalling binary...\nBinary installed successfully\n' \
  "lines through a pipe"
assert_eq "$SUCCESS_LINE" "$(last_line "$piped")" "last line through a pipe"
