#!/bin/bash
# Every C++ file git tracks (.cpp, .h, .h.in) is laid out as the root's
# .clang-format says: clang-format-19 would change nothing. On a finding it
# names the files and prints the command that formats them. The generated
# printable_table.inc is left as its generator writes it.
set -u -o pipefail
source_dir=${TALVORN_SOURCE_DIR:-$(cd "$(dirname "$0")/../.." && pwd)}
cd "$source_dir" || exit 1
clang-format-19 --version

# The tree may belong to another user than the one running the test.
mapfile -t files < <(git -c safe.directory="$source_dir" ls-files '*.cpp' '*.h' '*.h.in')
# Guards against an empty or truncated list passing for a clean one.
for expected in cmd/talvorn-linux-agent/main.cpp internal/base/build_settings.h.in \
                tests/unit/quote_test.cpp fuzz/entity_fuzzer.cpp; do
  case " ${files[*]} " in
    *" $expected "*) ;;
    *) echo "FAIL the list of C++ files misses $expected"; exit 1 ;;
  esac
done

unformatted=()
for file in "${files[@]}"; do
  [ -f "$file" ] || continue
  # .h.in is read as the header it becomes.
  if ! clang-format-19 --dry-run --Werror --assume-filename="${file%.in}" <"$file" >/dev/null 2>&1; then
    unformatted+=("$file")
    echo "FAIL $file"
  fi
done
echo "${#files[@]} C++ files checked"
if [ "${#unformatted[@]}" -ne 0 ]; then
  echo "To format them, from the top of the tree:"
  echo "  clang-format-19 -i ${unformatted[*]}"
  exit 1
fi
