#!/usr/bin/env bash
# clang-tidy.sh BUILD_DIR
#
# Runs clang-tidy with the tree's .clang-tidy over every source file of the
# product, its tests and its fuzzers, using BUILD_DIR's compile commands.
# Any finding fails.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${1:?usage: clang-tidy.sh BUILD_DIR}
jobs=$(( $(nproc) < 2 ? $(nproc) : 2 ))

# The fuzzers are built by clang in their own tree; their commands join the
# product's so that one run covers both.
db=$(mktemp -d)
trap 'rm -rf "$db"' EXIT
python3 - "$top/$build/compile_commands.json" "$top/build-fuzz/compile_commands.json" \
  "$db/compile_commands.json" <<'PY'
import json, os, sys
*sources, out = sys.argv[1:]
seen, merged = set(), []
for path in sources:
    if not os.path.exists(path):
        continue
    for entry in json.load(open(path)):
        if entry["file"] not in seen:
            seen.add(entry["file"])
            merged.append(entry)
json.dump(merged, open(out, "w"))
PY
run-clang-tidy-19 -p "$db" -quiet -j "$jobs" -warnings-as-errors='*' \
  "^$top/(cmd|internal|tests|fuzz)/.*\.cpp$"
