# shellcheck shell=bash
# Assertions for the shell tests and the end-to-end scenarios. Each failure
# names what was checked and shows what was expected and what came.
#
# A scenario is a script of checks in sequence: the first failure ends it
# with status 1. A test file instead defines functions named test_* and
# ends with run_tests, which runs them all: there a failure is reported and
# the run goes on, so that one run shows every failure, and run_tests'
# status is the file's verdict. A script of checks that should all be
# reported calls keep_going first and ends with checks_passed.

# The source tree, for the test files.
# shellcheck disable=SC2034 # used by the test files
source_dir=${TALVORN_SOURCE_DIR:-$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)}
_assert_failures=0
_assert_test=""
_assert_keep_going=0

# fail MESSAGE...
fail() {
  if [ -n "$_assert_test" ]; then
    printf 'FAIL %s: %s\n' "$_assert_test" "$*" >&2
  else
    echo "FAIL: $*" >&2
    [ "$_assert_keep_going" -eq 1 ] || exit 1
  fi
  _assert_failures=$((_assert_failures + 1))
}

# keep_going: from here on a failure outside run_tests is reported and the
# script goes on, to end with checks_passed.
keep_going() {
  _assert_keep_going=1
}

# checks_passed: true when no check failed; otherwise says how many did.
checks_passed() {
  if (( _assert_failures != 0 )); then
    echo "$_assert_failures failure(s)" >&2
    return 1
  fi
}

# assert_eq EXPECTED ACTUAL LABEL
assert_eq() {
  if [ "$1" != "$2" ]; then
    fail "$(printf '%s\n  expected: %q\n  actual:   %q' "$3" "$1" "$2")"
  fi
}

# assert_contains HAYSTACK NEEDLE LABEL
assert_contains() {
  if [[ $1 != *"$2"* ]]; then
    fail "$(printf '%s\n  expected to find: %q\n  in:\n%s' "$3" "$2" "$1")"
  fi
}

# assert_not_contains HAYSTACK NEEDLE LABEL
assert_not_contains() {
  if [[ $1 == *"$2"* ]]; then
    fail "$(printf '%s\n  found %q in:\n%s' "$3" "$2" "$1")"
  fi
}

# assert_true LABEL COMMAND [ARGS...]
assert_true() {
  local label=$1
  shift
  "$@" || fail "$label"
}

# wait_until COMMAND [ARGS...]: retries the command for up to 10 seconds.
wait_until() {
  local i
  for (( i = 0; i < 100; i++ )); do
    "$@" && return 0
    sleep 0.1
  done
  return 1
}

# Runs every test_* function, in name order, and returns non-zero if any
# assertion failed.
run_tests() {
  local name before
  for name in $(declare -F | awk '$3 ~ /^test_/ { print $3 }'); do
    _assert_test=$name
    before=$_assert_failures
    "$name"
    if (( _assert_failures == before )); then
      echo "ok   $name"
    else
      echo "FAIL $name"
    fi
  done
  _assert_test=""
  (( _assert_failures == 0 ))
}
