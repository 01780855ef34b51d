#!/usr/bin/env bash
# Runs every test: installs what the tests need, builds, and runs ctest
# (unit tests, light-sandbox tests, shell tests and the end-to-end sandbox
# hosts). Exits non-zero when anything fails.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"

bash scripts/install-deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build -j"$(nproc)"
# The end-to-end tests boot sandbox hosts from a cached base image: build it
# now if it is missing (about a minute on a fresh machine).
bash tests/e2e/lib/base-image.sh build/talvorn-linux-agent >/dev/null
ctest --test-dir build --output-on-failure -j"$(nproc)"
