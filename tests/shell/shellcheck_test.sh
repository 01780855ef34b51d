#!/bin/bash
# Every shell script in the tree passes shellcheck with no finding of any
# severity. The scripts are the files git tracks that end in .sh or begin
# with a bash or sh "#!" line, so a new script is checked without being
# listed anywhere; .shellcheckrc lets "source" directives name paths from
# the script's own folder.
set -u -o pipefail
source_dir=${TALVORN_SOURCE_DIR:-$(cd "$(dirname "$0")/../.." && pwd)}
cd "$source_dir" || exit 1
shellcheck --version | grep '^version'

# The tree may belong to another user than the one running the test.
files=$(git -c safe.directory="$source_dir" ls-files) || {
  echo "FAIL git ls-files in $source_dir"
  exit 1
}
scripts=()
while IFS= read -r file; do
  [ -f "$file" ] || continue
  case "$file" in
    *.sh) scripts+=("$file") ;;
    *)
      IFS= read -r first_line <"$file" || true
      case "$first_line" in
        '#!'*/bash* | '#!'*/sh | '#!'*/sh' '* | '#!'*'env bash'* | '#!'*'env sh'*) scripts+=("$file") ;;
      esac
      ;;
  esac
done <<<"$files"

# Guards against an empty or truncated list passing for a clean one.
for expected in tests/shell/shellcheck_test.sh tests/sandbox/light-sandbox .ci/run \
                internal/installer/scripts/process-metrics-logger.sh; do
  case " ${scripts[*]} " in
    *" $expected "*) ;;
    *) echo "FAIL the list of scripts misses $expected"; exit 1 ;;
  esac
done

status=0
for file in "${scripts[@]}"; do
  if shellcheck -x "$file"; then
    echo "ok   $file"
  else
    echo "FAIL $file"
    status=1
  fi
done
echo "${#scripts[@]} scripts checked"
exit "$status"
