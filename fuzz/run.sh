#!/usr/bin/env bash
# run.sh BUILD_DIR [SECONDS]
#
# Builds the fuzzers with clang into BUILD_DIR and runs each for SECONDS
# (default 60), starting from its seed corpus fuzz/corpus/NAME. The random
# seed is fixed (TVN_FUZZ_SEED, default 1), so that a run repeats what an
# earlier run on the same tree did; TVN_FUZZ_SEED=0 picks a new one, which
# is how to search further than the fixed run goes. New inputs
# go to BUILD_DIR/corpus/NAME, never into the tree; a crash, a leak, a hang
# of more than 10 s per input or sanitizer finding fails the run and leaves
# the input in BUILD_DIR/artifacts.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${1:?usage: run.sh BUILD_DIR [SECONDS]}
seconds=${2:-60}
seed=${TVN_FUZZ_SEED:-1}
jobs=$(( $(nproc) < 2 ? $(nproc) : 2 ))
cd "$top"

cmake -S fuzz -B "$build" -DCMAKE_CXX_COMPILER=clang++-19 -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build "$build" -j"$jobs"

mkdir -p "$build/artifacts"
for source in fuzz/*_fuzzer.cpp; do
  name=$(basename "$source" .cpp)
  seeds=fuzz/corpus/$name
  work=$build/corpus/$name
  mkdir -p "$work"
  echo "-- $name: $seconds s"
  status=0
  "$build/$name" -seed="$seed" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
    -print_final_stats=1 -artifact_prefix="$build/artifacts/$name-" \
    "$work" "$seeds" >"$build/$name.log" 2>&1 || status=$?
  if [ "$status" -ne 0 ]; then
    tail -n 60 "$build/$name.log" >&2
    echo "$name failed (status $status): the input is in $build/artifacts" >&2
    exit 1
  fi
  grep -E '^stat::(number_of_executed_units|new_units_added|peak_rss_mb)' "$build/$name.log" || true
done
