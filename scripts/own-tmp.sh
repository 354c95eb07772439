#!/usr/bin/env bash
# own-tmp.sh <command...>: runs a round of the test command with a
# temporary folder of its own (TMPDIR), then fails it when anything is left
# there.  Every test removes what it made (the test main removes a test's
# root and temporary folder once its process has ended, however it ended),
# so an entry left is a fault: each is named, with the test that left it
# where a note beside it (<root>.left) says.  Other runs sharing the
# system's temporary folder do not disturb the check.
set -uo pipefail
# A short name: the roots the tests make in it hold Unix sockets, whose
# paths have a limit.
base=$(mktemp -d "${TMPDIR:-/tmp}/px.XXXX") || exit 1
trap 'rm -rf "$base"' EXIT
# The users the tests play make their files here too, as in /tmp.
chmod 1777 "$base"
rc=0
TMPDIR="$base" "$@" || rc=$?
mapfile -t left < <(find "$base" -mindepth 1 -maxdepth 1 -printf '%f\n' | sort)
if [ ${#left[@]} -gt 0 ]; then
  echo "== left in the temporary folder by the tests (${#left[@]} entries):" >&2
  for name in "${left[@]}"; do
    case "$name" in
      *.left) sed 's/^/   /' "$base/$name" >&2 ;;
      *) echo "   $name" >&2 ;;
    esac
  done
  [ "$rc" -ne 0 ] || rc=1
fi
exit "$rc"
