#!/usr/bin/env bash
# Runs stopped at a spread sample of their boundaries (a program start or a
# rename into place of the installer's own process, tests/e2e/lib/
# kill_points.sh), on one host reset between points, each followed by the
# same command run to its end: every one converges to what the
# uninterrupted run leaves. Among them a token and organizational unit
# rotation killed after the environment file holds the new token and before
# any restart, whose rerun restarts the collector and the responder though
# it writes nothing. bench/kill-point-sweep.sh sweeps every boundary.
set -euo pipefail
# shellcheck source=lib/kill_points.sh
source "$TALVORN_SOURCE_DIR/tests/e2e/lib/kill_points.sh"

units_step() {
  sed -n '/^Setting up systemd service\.\.\.$/,/^Systemd services created and started$/p' \
    "$(scenario_file "$KP_HOST" install.out)"
}

kp_setup kill-points
kp_reference first
kp_reference rerun
echo "boundaries: $(wc -l <<<"$KP_POINTS_first") in the first install, $(wc -l <<<"$KP_POINTS_rerun") in the rerun"

# run|where|pattern|signal|what the rerun's units step must restart
samples=(
  "first|after|/var/lib/tvn-collector-agent/entity_id$|KILL|"
  "first|at|/opt/otel-collector/bin/otelcol-contrib$|INT|"
  "rerun|after|/etc/otel-collector/otel-collector.env$|KILL|otel-custom-metrics otel-collector"
  "rerun|at|/opt/otel-collector/otelcol-contrib.sha256$|KILL|otel-custom-metrics otel-collector"
  "rerun|before|/otel-custom-metrics.inputs.sha256$|TERM|otel-collector"
)
points=0 converged=0
for sample in "${samples[@]}"; do
  IFS='|' read -r run where pattern signal restarts <<<"$sample"
  read -r syscall n < <(kp_boundary "$run" "$where" "$pattern")
  label="$run: SIG$signal $where the rename of $pattern ($syscall #$n)"
  result=$(kp_point "$run" "$syscall" "$n" "$signal")
  points=$((points + 1))
  echo "--- $label: $result"
  if [ "$result" = converged ]; then converged=$((converged + 1)); else fail "$label: $result"; fi
  # What the completing rerun restarts: what the stopped run had not
  # restarted for the new release and environment file yet.
  if [ "$run" = rerun ]; then
    expected="Setting up systemd service..."
    for unit in $restarts; do
      case $unit in
        otel-custom-metrics) expected+=$'\n'"Restarted otel-custom-metrics (changed: otel-collector.env)" ;;
        otel-collector) expected+=$'\n'"Restarted otel-collector (changed: otelcol-contrib, otel-collector.env)" ;;
      esac
    done
    expected+=$'\n'"Systemd services created and started"
    assert_eq "$expected" "$(units_step)" "$label: the units step of the run that completed it"
  fi
done
echo "kill points: $points, converged: $converged"
