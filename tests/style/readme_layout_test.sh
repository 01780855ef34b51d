#!/bin/bash
# Every file git tracks is named in the layout table of docs/layout.md (the
# table under "# Layout" whose first column is Path), the one the README
# links, or lies in a folder it names. In the Path column, a name in backquotes is a file, one ending in
# "/" a folder; "{h,cpp}" stands for each of its words and NAME for any
# text. Prints each file the table misses, and each name in the table that
# matches no file.
set -u -o pipefail
source_dir=${TALVORN_SOURCE_DIR:-$(cd "$(dirname "$0")/../.." && pwd)}
cd "$source_dir" || exit 1

# The table: from its header row to the first line that is not a row.
entries=$(awk '
  /^#+ Layout/ { in_section = 1 }
  in_section && /^\| Path \|/ { in_table = 1; next }
  in_table && !/^\|/ { exit }
  in_table && !/^\|---/ {
    split($0, cells, "|")
    rest = cells[2]
    while (match(rest, /`[^`]+`/)) {
      print substr(rest, RSTART + 1, RLENGTH - 2)
      rest = substr(rest, RSTART + RLENGTH)
    }
  }' docs/layout.md)
patterns=()
while IFS= read -r entry; do
  [ -n "$entry" ] || continue
  if [[ $entry =~ ^(.*)\{([^}]*)\}(.*)$ ]]; then
    IFS=, read -r -a words <<<"${BASH_REMATCH[2]}"
    for word in "${words[@]}"; do
      patterns+=("${BASH_REMATCH[1]}$word${BASH_REMATCH[3]}")
    done
  else
    patterns+=("$entry")
  fi
done <<<"$entries"
if [ "${#patterns[@]}" -lt 20 ]; then
  echo "FAIL the layout table of docs/layout.md was not found or is nearly empty (${#patterns[@]} names)"
  exit 1
fi

# The tree may belong to another user than the one running the test.
files=$(git -c safe.directory="$source_dir" ls-files) || {
  echo "FAIL git ls-files in $source_dir"
  exit 1
}

status=0
declare -A used
count=0
while IFS= read -r file; do
  count=$((count + 1))
  covered=0
  for pattern in "${patterns[@]}"; do
    glob=${pattern//NAME/*}
    [[ $glob == */ ]] && glob+="*"
    # shellcheck disable=SC2053 # the glob is meant to match
    if [[ $file == $glob ]]; then
      covered=1
      used[$pattern]=1
    fi
  done
  if [ "$covered" -eq 0 ]; then
    echo "FAIL $file: in no row of the layout table (docs/layout.md)"
    status=1
  fi
done <<<"$files"
for pattern in "${patterns[@]}"; do
  if [ -z "${used[$pattern]:-}" ]; then
    echo "FAIL the layout table (docs/layout.md) names $pattern, which matches no file git tracks"
    status=1
  fi
done
echo "$count files against ${#patterns[@]} names in the layout table"
exit "$status"
