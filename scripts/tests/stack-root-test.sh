#!/usr/bin/env bash
# scripts/stack.sh's stack_make_root, as the user's commands make their
# root: a fresh root and one at the name PX480N_ROOT gives are 0750 whatever
# the umask (the scanner group enters, only the owner writes), with the
# group scanner where the system has one and the user may give it; the
# folders above a named root are made as the user's umask says; a root that
# is there already is left as it is.  (Members scanning in such roots:
# outside/tests/members_test.cpp.)
set -euo pipefail
here=$(cd "$(dirname "$0")/../.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
umask 002
fail=0
expect() {  # expect <what> <path> <mode>
  local mode
  mode=$(stat -c %a "$2")
  if [ "$mode" != "$3" ]; then
    echo "$1: $2 is mode $mode, not $3" >&2
    fail=1
  fi
}
made() {  # made <PX480N_ROOT or empty>: the root stack_make_root leaves
  if [ -n "$1" ]; then
    PX480N_ROOT=$1 TMPDIR=$work bash -c 'source "$0" && stack_make_root && printf %s "$PX480N_ROOT"' "$here/scripts/stack.sh"
  else
    env -u PX480N_ROOT TMPDIR="$work" bash -c 'source "$0" && stack_make_root && printf %s "$PX480N_ROOT"' \
      "$here/scripts/stack.sh"
  fi
}
fresh=$(made "")
expect "a fresh root" "$fresh" 750
named=$(made "$work/above/root")
expect "a root at its name" "$named" 750
expect "a folder above it" "$work/above" 775
mkdir -m 0700 "$work/there"
expect "a root that is there" "$(made "$work/there")" 700
if getent group scanner >/dev/null && id -Gn | tr ' ' '\n' | grep -qx scanner; then
  for root in "$fresh" "$named"; do
    group=$(stat -c %G "$root")
    if [ "$group" != scanner ]; then
      echo "$root carries the group $group, not scanner" >&2
      fail=1
    fi
  done
fi
# The emulator's output, in the root the scanner group reads, is the
# owner's alone: 0600 whatever the umask, also over an earlier run's 0644.
# Stand-ins of the emulator and its control program: the daemon serves
# at once and is plugged in.
fakes="$work/bin"
mkdir "$fakes"
printf '#!/bin/bash\necho emulating\nexec -a px480n-emulator sleep 60\n' >"$fakes/px480n-emulator"
printf '#!/bin/sh\n[ "$1" != sheets ] || [ -e "$PX480N_ROOT/plugged" ] || exit 1\n[ "$1" != plug ] || touch "$PX480N_ROOT/plugged"\necho 1\n' \
  >"$fakes/px480n-emulatorctl"
chmod +x "$fakes/px480n-emulator" "$fakes/px480n-emulatorctl"
logged="$work/logged"
mkdir -m 0750 "$logged"
(umask 022 && printf 'an earlier run\n' >"$logged/emulator.log")
PX480N_ROOT=$logged bin=$fakes here=$here bash -c 'source "$0" && stack_start --no-host >/dev/null' \
  "$here/scripts/stack.sh"
expect "the emulator's output" "$logged/emulator.log" 600
exit $fail
