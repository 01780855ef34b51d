#!/usr/bin/env bash
# Runs every test: installs what the tests need, builds, and runs ctest
# (unit tests, light-sandbox tests, shell tests and the end-to-end sandbox
# hosts); then the same tests but the end-to-end ones in a build with
# AddressSanitizer and UndefinedBehaviorSanitizer, each fuzzer for a
# bounded time, and clang-tidy over the tree. Exits non-zero when anything
# fails.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
jobs=$(( $(nproc) < 2 ? $(nproc) : 2 ))

bash scripts/install-deps.sh

echo "== build and test"
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build -j"$jobs"
# The end-to-end tests boot sandbox hosts from a cached base image: build it
# now if it is missing (about a minute on a fresh machine).
bash tests/e2e/lib/base-image.sh build/talvorn-linux-agent >/dev/null
ctest --test-dir build --output-on-failure -j"$jobs"

echo "== sanitized build (ASan + UBSan) and test"
cmake -S . -B build-sanitize -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTALVORN_SANITIZE=ON
cmake --build build-sanitize -j"$jobs"
# The booted sandbox hosts lack the sanitizer runtime; every other test runs.
ctest --test-dir build-sanitize --output-on-failure -j"$jobs" -LE e2e

echo "== fuzzers"
bash fuzz/run.sh build-fuzz "${TVN_FUZZ_SECONDS:-60}"

echo "== clang-tidy"
bash scripts/clang-tidy.sh build
