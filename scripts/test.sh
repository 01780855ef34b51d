#!/usr/bin/env bash
# Runs every test: installs what the tests need, builds, and runs ctest
# (unit tests, light-sandbox tests, shell tests, the light sandbox itself,
# the style checks, the end-to-end sandbox hosts and the packaging checks);
# then the same tests but the end-to-end, packaging and style ones in a
# build with AddressSanitizer and UndefinedBehaviorSanitizer, each fuzzer
# for a bounded time, and clang-tidy over the tree.
#
# Every stage runs even when an earlier one failed, unless it needs what
# failed (nothing is tested without a build). The run ends with a table of
# the stages, their verdicts and times, and "N passed, N failed", counting
# the ctest tests of both builds, each fuzzer and clang-tidy. Exits non-zero
# when anything failed.
set -uo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top" || exit 1
jobs=$(( $(nproc) < 2 ? $(nproc) : 2 ))
fuzz_seconds=${TVN_FUZZ_SECONDS:-60}

stages=()  # "name|verdict|seconds"
passed=0
failed=0

# record NAME VERDICT SECONDS
record() { stages+=("$1|$2|$3"); }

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

# ctest_stage NAME BUILD_DIR CTEST_ARGS...: one stage; every test counts.
ctest_stage() {
  local name=$1 dir=$2 start status=0 total failures
  shift 2
  echo
  echo "== $name"
  start=$SECONDS
  ctest --test-dir "$dir" --output-on-failure -j"$jobs" "$@" || status=$?
  total=$(ctest --test-dir "$dir" -N "$@" | sed -n 's/^Total Tests: //p')
  failures=0
  if [ "$status" -ne 0 ] && [ -f "$dir/Testing/Temporary/LastTestsFailed.log" ]; then
    failures=$(grep -c . "$dir/Testing/Temporary/LastTestsFailed.log")
  elif [ "$status" -ne 0 ]; then
    failures=${total:-1}
  fi
  passed=$((passed + ${total:-0} - failures))
  failed=$((failed + failures))
  if [ "$status" -eq 0 ]; then
    record "$name" "passed (${total:-0} tests)" $((SECONDS - start))
  else
    record "$name" "FAILED ($failures of ${total:-?} tests)" $((SECONDS - start))
  fi
}

# counted_stage NAME COMMAND...: a stage that counts as one test.
counted_stage() {
  if stage "$@"; then passed=$((passed + 1)); else failed=$((failed + 1)); fi
}

# The table's columns are as wide as their longest entry.
summary() {
  echo
  echo "== summary"
  local entry name verdict seconds name_width=5 verdict_width=7
  for entry in "${stages[@]}"; do
    IFS='|' read -r name verdict seconds <<<"$entry"
    (( ${#name} > name_width )) && name_width=${#name}
    (( ${#verdict} > verdict_width )) && verdict_width=${#verdict}
  done
  printf '%-*s %-*s %8s\n' "$name_width" stage "$verdict_width" verdict time
  for entry in "${stages[@]}"; do
    IFS='|' read -r name verdict seconds <<<"$entry"
    printf '%-*s %-*s %6d s\n' "$name_width" "$name" "$verdict_width" "$verdict" "$seconds"
  done
  echo "$passed passed, $failed failed"
}

if ! stage "dependencies" bash scripts/install-deps.sh full; then
  failed=$((failed + 1))
  summary
  exit 1
fi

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
  ctest_stage "tests" build
else
  failed=$((failed + 1))
fi

if stage "sanitized build (ASan + UBSan)" bash -c \
    "cmake -S . -B build-sanitize -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTALVORN_SANITIZE=ON -DTALVORN_WERROR=ON >/dev/null &&
     cmake --build build-sanitize -j$jobs"; then
  # The booted sandbox hosts lack the sanitizer runtime, the packaging
  # tests check the release build, and the style checks read only the
  # tree; every other test runs sanitized.
  ctest_stage "sanitized tests" build-sanitize -LE "e2e|packaging|style"
else
  failed=$((failed + 1))
fi

if stage "fuzzer build" bash fuzz/run.sh build-fuzz build; then
  for source in fuzz/*_fuzzer.cpp; do
    name=$(basename "$source" .cpp)
    counted_stage "fuzzer $name (${fuzz_seconds} s)" bash fuzz/run.sh build-fuzz run "$name" "$fuzz_seconds"
  done
else
  failed=$((failed + 1))
fi

if [ -f build/compile_commands.json ]; then
  counted_stage "clang-tidy" bash scripts/clang-tidy.sh build
else
  record clang-tidy "not run (no build)" 0
  failed=$((failed + 1))
fi

summary
[ "$failed" -eq 0 ]
