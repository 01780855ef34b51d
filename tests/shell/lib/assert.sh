# shellcheck shell=bash
# Small assertion helpers for the shell tests. A test file sources this,
# defines functions named test_*, and ends with run_tests, whose status is
# the file's verdict. Assertions report and go on, so that one run shows
# every failure.

# shellcheck disable=SC2034 # used by the test files
source_dir=${TALVORN_SOURCE_DIR:-$(cd "$(dirname "${BASH_SOURCE[0]}")/../../.." && pwd)}
failures=0
current_test=""

fail() {
  printf 'FAIL %s: %s\n' "$current_test" "$*" >&2
  failures=$((failures + 1))
}

# assert_eq LABEL EXPECTED ACTUAL
assert_eq() {
  if [ "$2" != "$3" ]; then
    fail "$1: expected $(printf '%q' "$2"), got $(printf '%q' "$3")"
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

# Runs every test_* function, in name order, and returns
# non-zero if any assertion failed.
run_tests() {
  local name before
  for name in $(declare -F | awk '$3 ~ /^test_/ { print $3 }'); do
    current_test=$name
    before=$failures
    "$name"
    if (( failures == before )); then
      echo "ok   $name"
    else
      echo "FAIL $name"
    fi
  done
  (( failures == 0 ))
}
