#!/bin/bash
# The folders under internal/ are layers, and a file includes headers of its
# own layer and of those below it only: base, then system (processes, files,
# signals, locks), then net (HTTPS and proxies), then installer, then cli. So
# the machinery in system and net knows nothing of the agent, and the
# includes run one way, with no cycle. The machinery also names none of the
# agent's fixed places on the host (the paths in internal/installer/config.h).
set -u -o pipefail
source_dir=${TALVORN_SOURCE_DIR:-$(cd "$(dirname "$0")/../.." && pwd)}
cd "$source_dir" || exit 1

# Each layer and the layers it may include, itself first.
declare -A allowed=(
  [base]="base"
  [system]="system base"
  [net]="net system base"
  [installer]="installer net system base"
  [cli]="cli installer net system base"
)

# The tree may belong to another user than the one running the test.
files=$(git -c safe.directory="$source_dir" ls-files -- 'internal/*') || {
  echo "FAIL git ls-files in $source_dir"
  exit 1
}

status=0
checked=0
while IFS= read -r file; do
  [ -f "$file" ] || continue
  layer=${file#internal/}
  layer=${layer%%/*}
  if [ -z "${allowed[$layer]+set}" ]; then
    echo "FAIL $file: internal/$layer/ is not a known layer (add it to this test)"
    status=1
    continue
  fi
  checked=$((checked + 1))
  while IFS=: read -r line include; do
    header=${include#*\"}
    header=${header%%\"*}
    used=${header#internal/}
    used=${used%%/*}
    case " ${allowed[$layer]} " in
      *" $used "*) ;;
      *)
        echo "FAIL $file:$line: includes $header, but $layer may use only: ${allowed[$layer]}"
        status=1
        ;;
    esac
  done < <(grep -n '^#include "internal/' "$file")
done <<<"$files"

# The agent's fixed places, as internal/installer/config.h spells them.
mapfile -t places < <(sed -n 's/^inline constexpr .* = "\(\/[^"]*\)";$/\1/p' internal/installer/config.h)
if [ "${#places[@]}" -lt 5 ]; then
  echo "FAIL found ${#places[@]} fixed places in internal/installer/config.h, expected at least 5"
  status=1
fi
for place in "${places[@]}"; do
  if found=$(grep -rnF -- "$place" internal/system internal/net); then
    echo "FAIL the machinery names the agent's $place:"
    echo "$found"
    status=1
  fi
done

echo "$checked files checked against their layers, ${#places[@]} fixed places looked for"
exit "$status"
