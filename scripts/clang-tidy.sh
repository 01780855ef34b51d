#!/usr/bin/env bash
# clang-tidy.sh BUILD_DIR
#
# Runs clang-tidy with the tree's .clang-tidy over every source file of the
# product, its tests and its fuzzers, using BUILD_DIR's compile commands.
# Any finding fails.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${1:?usage: clang-tidy.sh BUILD_DIR}
jobs=$(nproc)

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
# Only findings are shown: not clang-tidy's progress lines, nor its counts
# of the warnings it suppressed ("N warnings generated.").
status=0
run-clang-tidy-19 -p "$db" -quiet -j "$jobs" -warnings-as-errors='*' \
  "^$top/(cmd|internal|tests|fuzz)/.*\.cpp$" >"$db/output" 2>&1 || status=$?
grep -vE '^(\[ *[0-9]+/[0-9]+\]|Running clang-tidy for |[0-9]+ warnings? (and [0-9]+ errors? )?generated\.|Suppressed [0-9]+ warnings|Use -header-filter=|Use -system-headers|$)' \
  "$db/output" || true
files=$(sed -n 's/^Running clang-tidy for \([0-9]*\) files.*/\1/p' "$db/output")
if [ "$status" -eq 0 ]; then
  echo "clang-tidy: no findings in ${files:-?} files"
else
  echo "clang-tidy: FAILED (status $status) over ${files:-?} files"
fi
exit "$status"
