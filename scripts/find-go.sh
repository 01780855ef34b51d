#!/usr/bin/env bash
# find-go.sh
#
# Prints the path of a Go toolchain new enough to build the collector from
# its modules (Go 1.22 or later: the collector's modules at 0.113.0 ask for
# go 1.22.0; Debian 12's own golang-1.19 is older), the first of:
#   go on PATH;
#   /usr/local/go/bin/go (where Go's own release archive goes);
#   /usr/lib/go-1.N/bin/go, the newest first (Debian's golang-1.N-go, which
#   puts nothing on PATH; scripts/install-deps.sh installs one when this
#   finds none).
# Exit status 0, or 1 with a line on standard error when none is there.
set -euo pipefail
minimum_minor=22

# new_enough GO: true when GO runs and is Go 1.22 or later ("go version"
# answers on every release, "go env GOVERSION" only from 1.16).
new_enough() {
  local words
  read -r -a words < <("$1" version 2>/dev/null) || return 1
  [[ ${words[2]:-} =~ ^go([0-9]+)\.([0-9]+) ]] || return 1
  [ "${BASH_REMATCH[1]}" -gt 1 ] || [ "${BASH_REMATCH[2]}" -ge "$minimum_minor" ]
}

candidates=()
on_path=$(command -v go || true)
[ -z "$on_path" ] || candidates+=("$on_path")
candidates+=(/usr/local/go/bin/go)
mapfile -t -O "${#candidates[@]}" candidates < <(
  printf '%s\n' /usr/lib/go-1.*/bin/go | sort -t. -k2,2nr)
for go in "${candidates[@]}"; do
  if [ -x "$go" ] && new_enough "$go"; then
    echo "$go"
    exit 0
  fi
done
echo "find-go: no Go 1.$minimum_minor or later on PATH, in /usr/local/go/bin or" \
  "/usr/lib/go-1.N/bin (scripts/install-deps.sh installs one)" >&2
exit 1
