#!/usr/bin/env bash
# kill-point-sweep.sh: the installer stopped at every boundary of a run,
# and whether the same command, run again to its end, converges.
#
# Boots one sandbox host (tests/e2e/lib, so it needs root, strace and a
# built installer; nothing reaches the machine), measures an uninterrupted
# first install and an uninterrupted rerun (another token, organizational
# unit and collector release) with strace, which lists their boundaries:
# each start of a child program and each rename into place by the
# installer's own process. Then, for each boundary of the chosen runs, from
# a reset host: the run stopped there with SIGKILL (and with SIGINT and
# SIGTERM at every STEP-th boundary), then the same command to its end,
# compared with the uninterrupted run (tests/e2e/lib/kill_points.sh says
# what is compared).
#
#   sudo TALVORN_BINARY=build/talvorn-linux-agent bash bench/kill-point-sweep.sh [RUNS] [STEP]
#
# RUNS: "first", "rerun" or "first rerun" (default: both); STEP: how far
# apart the SIGINT and SIGTERM points are (default 6). SHARD=K/N takes only
# every Nth boundary from the Kth (1 to N), so that N copies, each with a
# host of its own, share a sweep. Prints one line per point and a table per
# run and signal: points, converged, not reached (the run ended before that
# boundary), and the time taken. Exits non-zero when a point did not
# converge. tests/e2e/kill_points_test.sh runs a spread sample of these
# points.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
export TALVORN_SOURCE_DIR=${TALVORN_SOURCE_DIR:-$(dirname "$here")}
: "${TALVORN_BINARY:?set TALVORN_BINARY to the built installer}"
TALVORN_BINARY=$(realpath "$TALVORN_BINARY")
runs=${1:-first rerun}
step=${2:-6}
shard=${SHARD:-1/1}
shard_k=${shard%/*} shard_n=${shard#*/}
# shellcheck source=/dev/null # the e2e library, checked with the e2e tests
source "$TALVORN_SOURCE_DIR/tests/e2e/lib/kill_points.sh"

started=$SECONDS
kp_setup "sweep-${runs// /-}-${shard_k}"
declare -A total=() good=() unreached=()
failed=0
for run in $runs; do
  kp_reference "$run"
  points=KP_POINTS_$run
  echo "== $run: $(wc -l <<<"${!points}") boundaries"
  index=0
  while read -r syscall n label; do
    index=$((index + 1))
    [ $(((index - shard_k) % shard_n)) -eq 0 ] || continue
    signals=KILL
    [ $((index % step)) -eq 1 ] && signals="KILL INT TERM"
    for signal in $signals; do
      result=$(kp_point "$run" "$syscall" "$n" "$signal")
      key="$run $signal"
      total[$key]=$((${total[$key]:-0} + 1))
      case $result in
        converged) good[$key]=$((${good[$key]:-0} + 1)) ;;
        "not reached") unreached[$key]=$((${unreached[$key]:-0} + 1)) ;;
        *) failed=$((failed + 1)) ;;
      esac
      printf '%-6s %-5s %-10s #%-3s %-50s %s\n' "$run" "$signal" "$syscall" "$n" "$label" "$result"
    done
  done <<<"${!points}"
done

echo
printf '%-6s %-8s %7s %10s %12s\n' run signal points converged "not reached"
for run in $runs; do
  for signal in KILL INT TERM; do
    key="$run $signal"
    printf '%-6s %-8s %7s %10s %12s\n' "$run" "SIG$signal" "${total[$key]:-0}" "${good[$key]:-0}" \
      "${unreached[$key]:-0}"
  done
done
echo "time: $((SECONDS - started)) s; load average: $(cut -d ' ' -f 1-3 /proc/loadavg); $(nproc) cores"
[ "$failed" -eq 0 ]
