#!/bin/bash
# The helper programs, the benchmark and these tests pass shellcheck with no
# finding of any severity.
set -u -o pipefail
source_dir=${TALVORN_SOURCE_DIR:-$(cd "$(dirname "$0")/../.." && pwd)}
cd "$source_dir" || exit 1
shellcheck --version | grep '^version'
status=0
for file in internal/installer/scripts/*.sh bench/*.sh tests/shell/*.sh tests/shell/lib/*.sh tests/support/*.sh \
    tests/e2e/lib/emulation.sh; do
  if shellcheck -x "$file"; then
    echo "ok   $file"
  else
    echo "FAIL $file"
    status=1
  fi
done
exit "$status"
