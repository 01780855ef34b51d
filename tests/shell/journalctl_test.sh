#!/bin/bash
# The collector's journalctl, with a stand-in bound over /bin/journalctl
# (the light sandbox's mounts are its own) that prints the arguments it was
# given, one a line.
# shellcheck disable=SC2317 # the test functions are called by run_tests
set -u -o pipefail
# shellcheck source=tests/support/assert.sh
source "$(dirname "$0")/../support/assert.sh"

wrapper=$source_dir/internal/installer/scripts/journalctl.sh
work=$(mktemp -d)
printf '#!/bin/sh\nprintf "%%s\\n" "$@"\n' >"$work/journalctl"
chmod 0755 "$work/journalctl"
mount --bind "$work/journalctl" /bin/journalctl || { echo "FAIL: cannot stand in for /bin/journalctl"; exit 1; }

# The journal receiver's own arguments, as the collector's 0.113.0 gives
# them for the installer's configuration.
receiver=(--utc --output=json --follow --priority info --directory /var/log/journal)

test_every_run_merges_the_boots() {
  assert_eq "$(printf '%s\n' --merge "${receiver[@]}")" "$(sh "$wrapper" "${receiver[@]}")" \
    "a first start: from the end, of every boot"
}

test_a_cursor_resumes_with_everything_after_it() {
  local cursor="s=52b2e5ec;i=36;b=37ff1f75;m=5dfa1fa9;t=66449a5d55fb5;x=a1f358a3"
  assert_eq "$(printf '%s\n' --merge --no-tail "${receiver[@]}" --after-cursor "$cursor")" \
    "$(sh "$wrapper" "${receiver[@]}" --after-cursor "$cursor")" "a start after a cursor"
  # An argument that only holds the word is no cursor option.
  assert_eq "$(printf '%s\n' --merge "${receiver[@]}" --grep x--after-cursor)" \
    "$(sh "$wrapper" "${receiver[@]}" --grep x--after-cursor)" "a value holding the option's name"
}

test_arguments_with_spaces_pass_whole() {
  assert_eq "$(printf '%s\n' --merge --unit 'a b' '')" "$(sh "$wrapper" --unit 'a b' '')" \
    "arguments with a space, and an empty one"
}

run_tests
status=$?
umount /bin/journalctl
rm -rf "$work"
exit "$status"
