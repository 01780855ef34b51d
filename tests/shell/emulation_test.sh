#!/bin/bash
# What tests/e2e/lib/emulation.sh does to a machine's binfmt_misc: it
# registers the arm64 emulator only when missing, leaves a registration or
# mount it did not make as it was, undoes its own only when the last holder
# releases it, counts a holder that was killed outright as gone, and refuses
# a registration without the F flag. Run against a stand-in binfmt_misc
# folder and stand-in mount, umount, mountpoint and update-binfmts programs
# that record each call: the machine's own registration is never touched.
# shellcheck disable=SC2317 # the test functions are called by run_tests
set -u -o pipefail
# shellcheck source=tests/support/assert.sh
source "$(dirname "$0")/../support/assert.sh"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
misc=$work/binfmt_misc
entry=$misc/qemu-aarch64
mkdir -p "$work/bin"
# The stand-ins: binfmt_misc counts as mounted while $misc/.mounted exists.
cat >"$work/bin/stand-in" <<'SH'
#!/bin/bash
misc=$TALVORN_BINFMT_MISC
echo "$(basename "$0") $*" >>"$misc/../calls"
case $(basename "$0") in
  mountpoint) [ -e "$misc/.mounted" ] ;;
  mount) touch "$misc/.mounted" ;;
  umount) rm -f "$misc/.mounted" ;;
  update-binfmts)
    case $1 in
      --enable) printf 'enabled\ninterpreter /usr/libexec/qemu-binfmt/aarch64-binfmt-P\nflags: PF\n' >"$misc/$2" ;;
      --disable) rm -f "$misc/$2" ;;
    esac ;;
  qemu-aarch64-static) ;;
esac
SH
chmod +x "$work/bin/stand-in"
for program in mountpoint mount umount update-binfmts qemu-aarch64-static; do
  ln -s stand-in "$work/bin/$program"
done
export PATH="$work/bin:$PATH" TALVORN_BINFMT_MISC=$misc

# fresh STATE: a machine with nothing registered and nothing mounted, and a
# state folder of its own.
fresh() {
  rm -rf "$misc" "$work/calls" "$work/state"
  mkdir -p "$misc"
  : >"$work/calls"
  export TALVORN_EMULATION_STATE=$work/state
}

# holder NAME: a script that acquires the emulator, says "held" on
# $work/NAME.out, and releases it once $work/NAME.go exists (or is killed).
holder() {
  rm -f "$work/$1.out" "$work/$1.go"
  bash -c 'source "$1/tests/e2e/lib/emulation.sh"
           emulation_acquire || exit 1
           echo held >"$2.out"
           until [ -e "$2.go" ]; do sleep 0.02; done
           emulation_release' _ "$source_dir" "$work/$1" &
  wait_until test -s "$work/$1.out" || fail "holder $1 did not acquire the emulator"
}
release() {
  local pid=$2
  touch "$work/$1.go"
  wait "$pid"
}
registered() { [ -e "$entry" ] && [ -e "$misc/.mounted" ]; }
calls() { cut -d' ' -f1,2 "$work/calls" | grep -v '^mountpoint' | xargs; }

test_registers_what_is_missing_and_undoes_it() {
  fresh
  holder one
  assert_true "the emulator is registered while held" registered
  release one $!
  assert_eq "mount -t update-binfmts --enable update-binfmts --disable umount $misc" "$(calls)" \
    "what was done and undone, in order"
  assert_eq "" "$(ls -A "$misc")" "what is left in binfmt_misc"
}

test_leaves_a_registration_it_did_not_make() {
  local setup
  # A mount only; a mount and an entry: each as another program left them.
  for setup in "mounted" "mounted registered"; do
    fresh
    touch "$misc/.mounted"
    [[ $setup == *registered* ]] && update-binfmts --enable qemu-aarch64 && : >"$work/calls"
    holder one
    release one $!
    case $setup in
      *registered*) assert_eq "" "$(calls)" "calls with everything there ($setup)" ;;
      *) assert_eq "update-binfmts --enable update-binfmts --disable" "$(calls)" "calls ($setup)" ;;
    esac
    assert_true "binfmt_misc still mounted ($setup)" test -e "$misc/.mounted"
    [[ $setup == *registered* ]] && assert_true "the entry still there ($setup)" test -e "$entry"
  done
}

test_the_last_holder_undoes() {
  local first second
  fresh
  holder one; first=$!
  holder two; second=$!
  release one "$first"
  assert_true "registered while the second holder runs" registered
  release two "$second"
  assert_eq "" "$(ls -A "$misc")" "what is left once both released"
}

test_a_killed_holder_counts_as_gone() {
  local pid
  fresh
  holder one; pid=$!
  kill -KILL "$pid"; wait "$pid" 2>/dev/null
  assert_true "registered after the kill" registered
  holder two
  release two $!
  assert_eq "" "$(ls -A "$misc")" "what is left after the next holder"
}

test_refuses_a_registration_without_the_f_flag() {
  local status=0 err
  fresh
  touch "$misc/.mounted"
  printf 'enabled\ninterpreter /usr/bin/qemu-aarch64\nflags: P\n' >"$entry"
  err=$(bash -c 'source "$1/tests/e2e/lib/emulation.sh"; emulation_acquire' _ "$source_dir" 2>&1) || status=$?
  assert_eq 1 "$status" "status"
  assert_contains "$err" "registered without the F flag" "error"
  assert_true "the other program's entry kept" test -e "$entry"
  assert_eq "" "$(cat "$work/state/holders" 2>/dev/null)" "holders"
}

run_tests
