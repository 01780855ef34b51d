#!/bin/bash
# Every Python file git tracks outside deploy/ (deploy/ follows what
# ansible-test expects) is laid out as black would lay it out and has no
# flake8 finding, both set by the root's pyproject.toml and .flake8. The
# files are those that end in .py or begin with a python "#!" line. On a
# finding it names the files and prints the command that formats them;
# flake8's findings are printed as flake8 gives them.
set -u -o pipefail
source_dir=${TALVORN_SOURCE_DIR:-$(cd "$(dirname "$0")/../.." && pwd)}
cd "$source_dir" || exit 1
black --version | head -1
echo "flake8 $(flake8 --version | head -1)"

# The tree may belong to another user than the one running the test.
listed=$(git -c safe.directory="$source_dir" ls-files) || {
  echo "FAIL git ls-files in $source_dir"
  exit 1
}
files=()
while IFS= read -r file; do
  [ -f "$file" ] || continue
  case "$file" in
    deploy/*) continue ;;
    *.py) files+=("$file") ;;
    *)
      IFS= read -r first_line <"$file" || true
      case "$first_line" in
        '#!'*python*) files+=("$file") ;;
      esac
      ;;
  esac
done <<<"$listed"

# Guards against an empty or truncated list passing for a clean one.
for expected in tests/servers/tls_server.py scripts/gen-printable-table.py; do
  case " ${files[*]} " in
    *" $expected "*) ;;
    *) echo "FAIL the list of Python files misses $expected"; exit 1 ;;
  esac
done

status=0
unformatted=()
for file in "${files[@]}"; do
  if ! black --quiet --check "$file"; then
    unformatted+=("$file")
    status=1
    echo "FAIL $file: not laid out as black would"
  fi
done
if ! flake8 "${files[@]}"; then
  status=1
  echo "FAIL flake8's findings above"
fi
echo "${#files[@]} Python files checked"
if [ "${#unformatted[@]}" -ne 0 ]; then
  echo "To format them, from the top of the tree:"
  echo "  black ${unformatted[*]}"
fi
exit "$status"
