#!/usr/bin/env bash
# Runs stopped at the worst moments, each on a fresh host: a Ctrl-C
# (SIGINT to the installer's process group) in the middle of the archive
# download, SIGTERM during the unit step, SIGKILL during the verification
# pauses and SIGKILL right after the entity file is written. A stopped run
# ends with the step's words around "interrupted by SIG...", status 1 and no
# download folder; after each, a rerun succeeds, keeps the identifier that
# the stopped run stored, writes files identical to those of an
# uninterrupted install, and all three services run.
set -euo pipefail
# shellcheck source=lib/scenario.sh
source "$TALVORN_SOURCE_DIR/tests/e2e/lib/scenario.sh"

ou=5b6c7d8e-9f0a-4b1c-8d2e-3f4a5b6c7d8e
units="otel-collector otel-custom-metrics otel-process-metrics"
texts="/etc/otel-collector/otel-collector.env /etc/otel-collector/config.yaml
/opt/otel-collector/custom-metrics-server.sh /opt/otel-collector/process-metrics-logger.sh
/opt/otel-collector/libexec/journalctl /etc/systemd/system/otel-collector.service /etc/systemd/system/otel-custom-metrics.service
/etc/systemd/system/otel-process-metrics.service
/etc/systemd/system/otel-collector.service.d/confinement.conf
/etc/systemd/system/otel-custom-metrics.service.d/confinement.conf
/etc/systemd/system/otel-process-metrics.service.d/confinement.conf"
entity=/var/lib/tvn-collector-agent/entity_id
archive_path="$RELEASE_PATH/otelcol-contrib_0.113.0_linux_amd64.tar.gz"

# What an install wrote, with the host's own name and identifier replaced,
# so that two hosts can be compared: the texts, the executable's digest,
# every mode and owner, and the link.
installed_files() {
  local host=$1 id path
  id=$(host_exec "$host" cat "$entity")
  for path in $texts; do
    echo "== $path"
    host_read "$host" "$path" | sed -e "s/$id/ENTITY-ID/g" -e "s/=$host\$/=HOST-NAME/"
  done
  # shellcheck disable=SC2086 # one argument per path
  host_exec "$host" stat -c '%a %U:%G %n' $texts "$entity" /opt/otel-collector/bin/otelcol-contrib
  host_exec "$host" sha256sum /opt/otel-collector/bin/otelcol-contrib
  host_exec "$host" readlink /usr/local/bin/otelcol-contrib
}

download_folders() {
  host_exec "$1" find /tmp -maxdepth 1 -name 'otel-download-*'
}

scenario_host reference-host
scenario_servers reference-host
scenario_install reference-host --gateway "$GATEWAY" --ou "$ou"
assert_eq 0 "$INSTALL_STATUS" "uninterrupted install"
reference=$(installed_files reference-host)
host_stop reference-host

# stop_run HOST KIND: starts the installer and stops it at one of the kill
# points; sets STOPPED_ERROR to the last line of its standard error.
stop_run() {
  local host=$1 kind=$2
  case $kind in
    int-mid-download)
      scenario_mirror_mode "$host" throttle 1000
      scenario_start "$host" --gateway "$GATEWAY" --ou "$ou"
      until grep -qF "$archive_path" "$(scenario_file "$host" mirror.jsonl)" 2>/dev/null; do sleep 0.05; done
      sleep 1
      host_exec "$host" kill -INT -- "-$INSTALL_PID"
      ;;
    term-in-unit-step)
      scenario_start "$host" --gateway "$GATEWAY" --ou "$ou"
      scenario_wait_output "$host" 120 "Setting up systemd service..."
      host_exec "$host" kill -TERM "$INSTALL_PID"
      ;;
    kill-in-verification)
      scenario_start "$host" --gateway "$GATEWAY" --ou "$ou"
      scenario_wait_output "$host" 120 "Verifying systemd installation..."
      sleep 1
      host_exec "$host" kill -KILL "$INSTALL_PID"
      ;;
    kill-after-entity-file)
      scenario_mirror_mode "$host" throttle 1000
      scenario_start "$host" --gateway "$GATEWAY" --ou "$ou"
      until host_exec "$host" test -s "$entity"; do :; done
      host_exec "$host" kill -KILL "$INSTALL_PID"
      ;;
  esac
  scenario_finish "$host"
  STOPPED_ERROR=$(last_line "$(scenario_file "$host" install.err)" || true)
  scenario_mirror_mode "$host"
}

# kind, signal sent, the error line of the stopped run ("" after SIGKILL)
kill_points=(
  "int-mid-download|[ERROR] Deployment failed: failed to download binary: interrupted by SIGINT"
  "term-in-unit-step|[ERROR] Deployment failed: failed to setup systemd service: interrupted by SIGTERM"
  "kill-in-verification|"
  "kill-after-entity-file|"
)
for point in "${kill_points[@]}"; do
  kind=${point%%|*}
  expected_error=${point#*|}
  host=$kind
  echo "--- kill point: $kind"
  scenario_host "$host"
  scenario_servers "$host"
  stop_run "$host" "$kind"
  id=$(host_exec "$host" cat "$entity")
  if [ -n "$expected_error" ]; then
    assert_eq 1 "$INSTALL_STATUS" "$kind: status of the stopped run"
    assert_eq "$expected_error" "$STOPPED_ERROR" "$kind: error line"
    assert_eq "" "$(download_folders "$host")" "$kind: download folders after the stopped run"
    assert_contains "$(cat "$(scenario_file "$host" install.out)")" "✓ New entity ID generated: $id" \
      "$kind: the stopped run printed the identifier it stored"
  else
    [ "$INSTALL_STATUS" -ne 0 ] || fail "$kind: the killed run ended with status 0"
  fi
  assert_eq "" "$(host_exec "$host" pgrep -x curl || true)" "$kind: a download or probe outlived the run"
  if [ "$kind" = int-mid-download ]; then
    assert_eq "" "$(host_exec "$host" find /opt /usr/local/bin -name 'otelcol-contrib*')" \
      "$kind: an executable or link after an interrupted download"
  fi

  scenario_install "$host" --gateway "$GATEWAY" --ou "$ou"
  out=$(scenario_file "$host" install.out)
  assert_eq 0 "$INSTALL_STATUS" "$kind: rerun status"
  assert_eq "$SUCCESS_LINE" "$(last_line "$out")" "$kind: last line of the rerun"
  assert_contains "$(cat "$out")" "✓ Existing entity ID found: $id (reinstallation)" "$kind: identifier kept"
  assert_eq "$reference" "$(installed_files "$host")" "$kind: files after the rerun"
  for unit in $units; do
    assert_eq active "$(host_exec "$host" systemctl is-active "$unit")" "$kind: $unit active"
  done
  assert_eq "" "$(host_exec "$host" find / -xdev -name '.*.tvn-new-*' -print)" "$kind: staging files"
  echo "--- converged after $kind with entity ID $id"
  host_stop "$host"
done
