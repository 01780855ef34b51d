#!/usr/bin/env bash
# run.sh BUILD_DIR [SECONDS]        builds the fuzzers, then runs each
# run.sh BUILD_DIR build            only builds them
# run.sh BUILD_DIR run NAME SECONDS runs one built fuzzer
#
# Builds the fuzzers with clang into BUILD_DIR and runs each for SECONDS
# (default 60), starting from its seed corpus fuzz/corpus/NAME. The random
# seed is fixed (TVN_FUZZ_SEED, default 1), so that a run repeats what an
# earlier run on the same tree did; TVN_FUZZ_SEED=0 picks a new one, which
# is how to search further than the fixed run goes. New inputs go to
# BUILD_DIR/corpus/NAME, never into the tree; a crash, a leak, a hang of
# more than 10 s per input or sanitizer finding fails the run and leaves the
# input in BUILD_DIR/artifacts. Each fuzzer ends with one verdict line;
# libFuzzer's own output is in BUILD_DIR/NAME.log.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${1:?usage: run.sh BUILD_DIR [SECONDS] | BUILD_DIR build | BUILD_DIR run NAME SECONDS}
seed=${TVN_FUZZ_SEED:-1}
jobs=$(nproc)
cd "$top"

build_all() {
  cmake -S fuzz -B "$build" -DCMAKE_CXX_COMPILER=clang++-19 -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DTALVORN_WERROR=ON >/dev/null
  cmake --build "$build" -j"$jobs"
}

# final_stat NAME STAT: a figure of libFuzzer's final statistics.
final_stat() { sed -n "s/^stat::$2: *//p" "$build/$1.log"; }

# run_one NAME SECONDS: runs a built fuzzer and prints its verdict line.
run_one() {
  local name=$1 seconds=$2 seeds work status=0
  seeds=fuzz/corpus/$name
  work=$build/corpus/$name
  mkdir -p "$work" "$build/artifacts"
  "$build/$name" -seed="$seed" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
    -print_final_stats=1 -artifact_prefix="$build/artifacts/$name-" \
    "$work" "$seeds" >"$build/$name.log" 2>&1 || status=$?
  if [ "$status" -ne 0 ]; then
    tail -n 60 "$build/$name.log" >&2
    echo "fuzzer $name: FAILED (status $status); the input is in $build/artifacts"
    return 1
  fi
  echo "fuzzer $name: passed, $(final_stat "$name" number_of_executed_units) inputs" \
    "in $seconds s, $(final_stat "$name" new_units_added) new," \
    "peak $(final_stat "$name" peak_rss_mb) MB"
}

case "${2:-}" in
  build)
    build_all
    ;;
  run)
    run_one "${3:?fuzzer name}" "${4:?seconds}"
    ;;
  *)
    seconds=${2:-60}
    build_all
    failures=0
    for source in fuzz/*_fuzzer.cpp; do
      run_one "$(basename "$source" .cpp)" "$seconds" || failures=$((failures + 1))
    done
    [ "$failures" -eq 0 ]
    ;;
esac
