#!/usr/bin/env bash
# Runs every test: installs what the tests need, builds, and runs ctest
# (unit tests, light-sandbox tests, shell tests, the light sandbox itself,
# the style checks, the end-to-end sandbox hosts and the packaging checks);
# then the same tests but the end-to-end, packaging and style ones in a
# build with AddressSanitizer and UndefinedBehaviorSanitizer, each fuzzer
# for a bounded time, and clang-tidy over the tree.
#
# The collector the sandbox hosts run is built from its own modules first,
# beside the installer's build. The unit and light-sandbox tests (token
# expiry, the role's report and fact, the TLS servers' certificates among
# them) run once more with the clock a year ahead, under libfaketime: a
# test that compares a fixed instant with the real clock fails there the
# day it is written, not a year later.
#
# Every stage runs even when an earlier one failed, unless it needs what
# failed (nothing is tested without a build). The run ends with a table of
# the stages, their verdicts and times, each failed test named under its
# stage, a last row with the whole run's wall time (the collector's build
# runs beside other stages, so the rows add up to more), and "N passed, N
# failed", counting the ctest tests of every run, each fuzzer and
# clang-tidy. Exits non-zero when anything failed.
#
# Builds and the quick tests use every core. The end-to-end scenarios
# mostly wait (hosts booting, the installer's pauses, the collector's
# intervals), so more of them run at once than there are cores:
# TVN_SCENARIO_JOBS, by default twice the cores, at least 4 and at most 16
# (4 on a 2-core machine: all 39 passed there in 12 minutes).
set -uo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top" || exit 1
jobs=$(nproc)
scenario_jobs=${TVN_SCENARIO_JOBS:-$((jobs * 2 < 4 ? 4 : jobs * 2 > 16 ? 16 : jobs * 2))}
fuzz_seconds=${TVN_FUZZ_SECONDS:-60}

stages=()  # "name|verdict|seconds", or "|detail|" for a line under a stage
passed=0
failed=0

# record NAME VERDICT SECONDS
record() { stages+=("$1|$2|$3"); }
# detail TEXT: a line under the stage recorded last (a failed test's name).
detail() { stages+=("|$1|"); }

# stage NAME COMMAND...: runs COMMAND, records its verdict; returns its status.
stage() {
  local name=$1 start status=0
  shift
  echo
  echo "== $name"
  start=$SECONDS
  "$@" || status=$?
  if [ "$status" -eq 0 ]; then
    record "$name" passed $((SECONDS - start))
  else
    record "$name" "FAILED (status $status)" $((SECONDS - start))
  fi
  return "$status"
}

# ctest_stage NAME BUILD_DIR JOBS [--clock-ahead] CTEST_ARGS...: one stage;
# every test counts, and each failed one is named under the stage. With
# --clock-ahead, the tests see the clock a year ahead.
ctest_stage() {
  local name=$1 dir=$2 stage_jobs=$3 start status=0 total failures list
  local run=(ctest)
  shift 3
  if [ "${1:-}" = --clock-ahead ]; then
    run=(faketime -f +365d ctest)
    shift
  fi
  echo
  echo "== $name"
  start=$SECONDS
  list=$dir/Testing/Temporary/LastTestsFailed.log
  rm -f "$list"
  "${run[@]}" --test-dir "$dir" --output-on-failure -j"$stage_jobs" "$@" || status=$?
  total=$(ctest --test-dir "$dir" -N "$@" | sed -n 's/^Total Tests: //p')
  failures=0
  if [ "$status" -ne 0 ] && [ -f "$list" ]; then
    failures=$(grep -c . "$list")
  elif [ "$status" -ne 0 ]; then
    failures=${total:-1}
  fi
  passed=$((passed + ${total:-0} - failures))
  failed=$((failed + failures))
  if [ "$status" -eq 0 ]; then
    record "$name" "passed (${total:-0} tests)" $((SECONDS - start))
  else
    record "$name" "FAILED ($failures of ${total:-?} tests)" $((SECONDS - start))
    if [ -f "$list" ]; then
      while IFS= read -r line; do detail "${line#*:}"; done <"$list"
    fi
  fi
}

# The table's columns are as wide as their longest entry.
summary() {
  echo
  echo "== summary"
  local entry name verdict seconds name_width=5 verdict_width=7
  for entry in "${stages[@]}"; do
    IFS='|' read -r name verdict seconds <<<"$entry"
    [ -n "$name" ] || continue
    (( ${#name} > name_width )) && name_width=${#name}
    (( ${#verdict} > verdict_width )) && verdict_width=${#verdict}
  done
  printf '%-*s %-*s %8s\n' "$name_width" stage "$verdict_width" verdict time
  for entry in "${stages[@]}"; do
    IFS='|' read -r name verdict seconds <<<"$entry"
    if [ -z "$name" ]; then
      printf '  %s\n' "$verdict"
    else
      printf '%-*s %-*s %6d s\n' "$name_width" "$name" "$verdict_width" "$verdict" "$seconds"
    fi
  done
  # $SECONDS counts from the script's start.
  printf '%-*s %-*s %6d s\n' "$name_width" "whole run" "$verdict_width" \
    "$((SECONDS / 60)) min $((SECONDS % 60)) s" "$SECONDS"
  echo "$passed passed, $failed failed"
}

if ! stage "dependencies" bash scripts/install-deps.sh full; then
  failed=$((failed + 1))
  summary
  exit 1
fi

# The collector the sandbox hosts install and the gateway runs, built from
# its own modules for amd64 and arm64 (minutes on a fresh machine; a
# machine keeps it in /var/cache/talvorn-collector): it starts first and
# builds beside the installer and the base images.
collector_out=$(mktemp)
collector_log=$(mktemp)
collector_started=$SECONDS
{
  bash scripts/build-collector.sh --print-dir >"$collector_out" 2>"$collector_log"
  status=$?
  echo "$SECONDS" >>"$collector_log.end"
  exit "$status"
} &
collector_build=$!

# collector_stage: waits for the collector's build and records it.
collector_stage() {
  local status=0 seconds
  wait "$collector_build" || status=$?
  seconds=$(($(cat "$collector_log.end" 2>/dev/null || echo "$SECONDS") - collector_started))
  echo
  echo "== collector (OpenTelemetry Collector 0.113.0 from its modules)"
  cat "$collector_log"
  if [ "$status" -eq 0 ]; then
    TALVORN_COLLECTOR_DIR=$(tail -n 1 "$collector_out")
    export TALVORN_COLLECTOR_DIR
    echo "$TALVORN_COLLECTOR_DIR"
    record "collector" passed "$seconds"
  else
    record "collector" "FAILED (status $status)" "$seconds"
    detail "$(tail -n 1 "$collector_log")"
    failed=$((failed + 1))
  fi
  rm -f "$collector_out" "$collector_log" "$collector_log.end"
}

if stage "build" bash -c "cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTALVORN_WERROR=ON >/dev/null &&
    cmake --build build -j$jobs"; then
  # The end-to-end tests boot sandbox hosts from a cached base image per
  # Debian release: build the missing ones now, two releases at a time
  # (one to two minutes each on a fresh machine), so that tests running in
  # parallel never wait on one another's build. Bullseye's hosts run the
  # portable build, which links nothing its image lacks. The arm64 bookworm
  # image is built under emulation (about 10 minutes on a fresh machine):
  # it starts first and runs beside the others.
  # shellcheck disable=SC2016 # expanded by the inner shell
  stage "sandbox base images" bash -c '
    image() { bash tests/e2e/lib/base-image.sh --release "$@" >/dev/null; }
    image bookworm --arch arm64 & arm64=$!
    image bookworm build/talvorn-linux-agent & first=$!
    image bullseye; status=$?
    wait "$first" || status=1
    image trixie build/talvorn-linux-agent & first=$!
    image sid build/talvorn-linux-agent || status=1
    wait "$first" || status=1
    wait "$arm64" || status=1
    exit "$status"' || failed=$((failed + 1))
  collector_stage
  ctest_stage "tests" build "$jobs" -LE e2e
  # ansible-test fetches its linters over HTTPS, whose certificates a year
  # ahead would not be valid yet: it runs with the real clock only.
  ctest_stage "tests, the clock a year ahead" build "$jobs" --clock-ahead -L "unit|sandboxed" -E "ansible_test"
  # The arm64 scenarios' build ran among the tests above.
  ctest_stage "end-to-end scenarios (${scenario_jobs} at once)" build "$scenario_jobs" -L e2e -FS arm64_build
else
  failed=$((failed + 1))
  collector_stage
fi

if stage "sanitized build (ASan + UBSan)" bash -c \
    "cmake -S . -B build-sanitize -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTALVORN_SANITIZE=ON -DTALVORN_WERROR=ON >/dev/null &&
     cmake --build build-sanitize -j$jobs"; then
  # The booted sandbox hosts lack the sanitizer runtime, the packaging
  # tests check the release build, the style checks read only the tree, and
  # the Ansible tests run no C++; every other test runs sanitized.
  ctest_stage "sanitized tests" build-sanitize "$jobs" -LE "e2e|packaging|style" -E "^ansible\."
else
  failed=$((failed + 1))
fi

# The fuzzers run side by side, one per core; each is a stage of its own,
# its output shown when it has ended.
if stage "fuzzer build" bash fuzz/run.sh build-fuzz build; then
  names=()
  declare -A pids
  for source in fuzz/*_fuzzer.cpp; do names+=("$(basename "$source" .cpp)"); done
  for ((first = 0; first < ${#names[@]}; first += jobs)); do
    batch=("${names[@]:first:jobs}")
    start=$SECONDS
    for name in "${batch[@]}"; do
      bash fuzz/run.sh build-fuzz run "$name" "$fuzz_seconds" >"build-fuzz/$name.verdict" 2>&1 &
      pids[$name]=$!
    done
    for name in "${batch[@]}"; do
      status=0
      wait "${pids[$name]}" || status=$?
      echo
      echo "== fuzzer $name"
      cat "build-fuzz/$name.verdict"
      if [ "$status" -eq 0 ]; then
        record "fuzzer $name (${fuzz_seconds} s)" passed $((SECONDS - start))
        passed=$((passed + 1))
      else
        record "fuzzer $name (${fuzz_seconds} s)" "FAILED (status $status)" $((SECONDS - start))
        detail "$(tail -n 1 "build-fuzz/$name.verdict")"
        failed=$((failed + 1))
      fi
    done
  done
else
  failed=$((failed + 1))
fi

if [ -f build/compile_commands.json ]; then
  tidy_log=build/clang-tidy.log
  tidy() { bash scripts/clang-tidy.sh build | tee "$tidy_log"; }
  if stage "clang-tidy" tidy; then
    passed=$((passed + 1))
  else
    failed=$((failed + 1))
    finding=$(grep -m1 -E ': (warning|error): ' "$tidy_log" || tail -n 1 "$tidy_log")
    detail "${finding#"$top/"}"
  fi
else
  record clang-tidy "not run (no build)" 0
  failed=$((failed + 1))
fi

summary
[ "$failed" -eq 0 ]
