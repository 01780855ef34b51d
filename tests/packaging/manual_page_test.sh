#!/usr/bin/env bash
# The manual page is lint-clean for mandoc, renders through man(1) without
# a troff warning, names the version being built, and documents every
# option that the installer accepts.
set -euo pipefail
page=${TALVORN_SOURCE_DIR:?}/docs/talvorn-linux-agent.8
binary=${TALVORN_BINARY:?}
version=${TALVORN_VERSION:?}
# shellcheck source=../support/assert.sh
source "$(dirname "$0")/../support/assert.sh"
keep_going

# Exit status 0 means not even a style message.
if ! lint=$(mandoc -T lint -W all "$page" 2>&1) || [ -n "$lint" ]; then
  fail "mandoc -T lint reports:"$'\n'"$lint"
fi

# man formats for an 80-column terminal, as on most consoles; troff warns
# on stderr about lines it cannot fill (a long unbreakable word, say).
if ! warnings=$(MANWIDTH=80 man -l "$page" 2>&1 >/dev/null) || [ -n "$warnings" ]; then
  fail "man -l reports:"$'\n'"$warnings"
fi

th=$(grep -m1 '^\.TH ' "$page")
case "$th" in
  *"\"talvorn-linux-agent $version\""*) ;;
  *) fail "the .TH line does not name version $version: $th" ;;
esac

# The option listing of --help names each option as "  -NAME".
listing=$("$binary" --help 2>&1 >/dev/null) || fail "--help exited with status $?"
mapfile -t options < <(sed -n 's/^  -\([a-z][a-z-]*\).*/\1/p' <<<"$listing")
if [ "${#options[@]}" -lt 7 ]; then
  fail "--help listed ${#options[@]} options, expected at least 7:"$'\n'"$listing"
fi
options_section=$(mandoc -T utf8 "$page" | col -b | sed -n '/^OPTIONS$/,/^[A-Z]/p')
for option in "${options[@]}"; do
  grep -q -- "^       --$option\b" <<<"$options_section" ||
    fail "option --$option is not described under OPTIONS"
done

checks_passed || exit 1
echo "manual page: lint clean, version $version, ${#options[@]} options documented"
