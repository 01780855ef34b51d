#!/usr/bin/env bash
# Reruns and the collector archive: a rerun on a host in place asks the
# release site for the checksums file alone, prints one line for the
# collector and leaves it running; a host whose executable was altered, and
# a release whose listed digest changed, download and install again (and
# the collector is restarted for its new executable).
set -euo pipefail
# shellcheck source=lib/scenario.sh
source "$TALVORN_SOURCE_DIR/tests/e2e/lib/scenario.sh"

ou=3a4b5c6d-7e8f-4a9b-8c1d-2e3f4a5b6c7d
host=rerun-archive
executable=/opt/otel-collector/bin/otelcol-contrib
record=/opt/otel-collector/otelcol-contrib.sha256
archive_name=otelcol-contrib_0.113.0_linux_amd64.tar.gz
checksums_name=opentelemetry-collector-releases_otelcol-contrib_checksums.txt
release=$(scenario_release working)
folder=$release$RELEASE_PATH
out=$(scenario_file "$host" install.out)
mirror=$(scenario_file "$host" mirror.jsonl)
in_place="Collector 0.113.0 already installed from the archive the checksums file lists (SHA-256 unchanged)"
downloaded=$'Downloading OpenTelemetry Collector...\nInstalling binary...\nBinary installed successfully'

# The paths the release site was asked for since the last call, one a line,
# the release's folder left out.
requests_since_last() {
  if [ -f "$mirror" ]; then
    "$SERVER_PYTHON" -c 'import json, sys
for line in open(sys.argv[1]):
    print(json.loads(line)["path"].removeprefix(sys.argv[2] + "/"))' "$mirror" "$RELEASE_PATH"
    rm -f "$mirror"
  fi
}
collector_pid() {
  host_exec "$host" systemctl show -p MainPID --value otel-collector
}
# rerun LABEL: runs the installer again with the same settings.
rerun() {
  scenario_install "$host" --gateway "$GATEWAY" --ou "$ou"
  assert_eq 0 "$INSTALL_STATUS" "$1: status"
  assert_eq "$SUCCESS_LINE" "$(last_line "$out")" "$1: last line"
}
# expect_download LABEL DIGEST: the last run fetched the checksums file and
# the archive, printed the usual three lines, installed the executable
# with DIGEST, recorded it, and restarted the collector for it.
expect_download() {
  local label=$1 digest=$2
  assert_eq "$checksums_name
$archive_name" "$(requests_since_last)" "$label: release site requests"
  assert_contains "$(cat "$out")" "Detected architecture: amd64
$downloaded
Creating service user..." "$label: download lines"
  assert_not_contains "$(cat "$out")" "$in_place" "$label"
  assert_eq "$digest" "$(host_exec "$host" sha256sum "$executable" | cut -d' ' -f1)" "$label: executable"
  assert_eq "$digest  bin/otelcol-contrib" "$(host_exec "$host" tail -n 1 "$record")" "$label: record"
  assert_contains "$(cat "$out")" "Restarted otel-collector (changed: otelcol-contrib)" "$label: restart line"
  assert_eq active "$(host_exec "$host" systemctl is-active otel-collector)" "$label: collector active"
}

scenario_host "$host"
scenario_servers "$host"
scenario_install "$host" --gateway "$GATEWAY" --ou "$ou"
assert_eq 0 "$INSTALL_STATUS" "first install status"
assert_eq "$archive_name
$checksums_name" "$(requests_since_last)" "first install: release site requests"
assert_contains "$(cat "$out")" "$downloaded" "first install: download lines"
assert_eq "600 root:root" "$(host_exec "$host" stat -c '%a %U:%G' "$record")" "the record's mode and owner"
assert_eq "bin/otelcol-contrib: OK" "$(host_sh "$host" "cd /opt/otel-collector && sha256sum -c --ignore-missing otelcol-contrib.sha256")" \
  "the record checked by sha256sum"
release_digest=$(sha256sum "$folder/$archive_name" | cut -d' ' -f1)
assert_eq "$release_digest  $archive_name" "$(host_exec "$host" head -n 1 "$record")" "the record's archive line"
installed_digest=$(host_exec "$host" sha256sum "$executable" | cut -d' ' -f1)

echo "--- rerun on the host in place"
pid=$(collector_pid)
inode=$(host_exec "$host" stat -c %i "$executable")
rerun "in place"
assert_eq "$checksums_name" "$(requests_since_last)" "in place: release site requests"
assert_contains "$(cat "$out")" "Detected architecture: amd64
$in_place
Creating service user..." "in place: the collector line"
assert_not_contains "$(cat "$out")" "Downloading OpenTelemetry Collector..." "in place"
assert_not_contains "$(cat "$out")" "Restarted" "in place"
assert_eq "$pid" "$(collector_pid)" "in place: the collector's main process"
assert_eq "$inode" "$(host_exec "$host" stat -c %i "$executable")" "in place: the executable's inode"

echo "--- rerun after the executable was altered on the host"
# The running collector's file cannot be written (ETXTBSY): the altered
# copy replaces it, as an administrator's copy or another tool would.
host_sh "$host" "cp -p $executable $executable.altered && echo '# altered' >>$executable.altered &&
  mv $executable.altered $executable"
rerun "altered executable"
expect_download "altered executable" "$installed_digest"

echo "--- rerun after the release changed the archive it lists"
stage=$(mktemp -d)
tar -C "$stage" -xzf "$folder/$archive_name"
echo "# rebuilt" >>"$stage/otelcol-contrib"
tar -C "$stage" --owner=0 --group=0 --mtime=@0 -czf "$folder/$archive_name" LICENSE README.md otelcol-contrib
new_digest=$(sha256sum "$stage/otelcol-contrib" | cut -d' ' -f1)
rm -rf "$stage"
sed -i "s/^$release_digest  $archive_name\$/$(sha256sum "$folder/$archive_name" | cut -d' ' -f1)  $archive_name/" \
  "$folder/$checksums_name"
rerun "new release archive"
expect_download "new release archive" "$new_digest"

echo "--- and in place again"
rerun "in place again"
assert_eq "$checksums_name" "$(requests_since_last)" "in place again: release site requests"
assert_contains "$(cat "$out")" "$in_place" "in place again: the collector line"
