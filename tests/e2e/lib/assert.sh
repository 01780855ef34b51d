# shellcheck shell=bash
# Assertions for the end-to-end scenarios. Each failure names what was
# checked and shows what was expected and what came, then ends the test.

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

# assert_eq EXPECTED ACTUAL LABEL
assert_eq() {
  if [ "$1" != "$2" ]; then
    printf 'FAIL: %s\n  expected: %q\n  actual:   %q\n' "$3" "$1" "$2" >&2
    exit 1
  fi
}

# assert_contains HAYSTACK NEEDLE LABEL
assert_contains() {
  if [[ $1 != *"$2"* ]]; then
    printf 'FAIL: %s\n  expected to find: %q\n  in:\n%s\n' "$3" "$2" "$1" >&2
    exit 1
  fi
}

# assert_not_contains HAYSTACK NEEDLE LABEL
assert_not_contains() {
  if [[ $1 == *"$2"* ]]; then
    printf 'FAIL: %s\n  found %q in:\n%s\n' "$3" "$2" "$1" >&2
    exit 1
  fi
}
