#!/usr/bin/env bash
# The main job: builds the stack, starts the emulated PX480n with its default
# sheets, scans every sheet through the whole stack and writes the pages as
# image files (./scans unless -o says otherwise).  Options go to the scanning
# program: bash scripts/scan.sh --help lists them.
#
# The chain: px480n-scan creates the in-process scanner object (halinproc)
# in its own process, which opens the host service's scanner object over its
# socket; the host drives lldcore, and lldcore the emulated scanner over the
# emulator daemon's bus socket.  Image blocks come back through shared
# memory.  --driver lldcore scans with lldcore loaded in the program instead;
# --driver classic through the classic driver's C interface (libPX480n.so
# loaded in the program), which needs no host service: only the emulated
# scanner is started.
#
# The scan plays the device installer first: the emulator starts with the
# scanner unplugged, its first plug-in installs the device, the host copy
# for its class key is installed and registered as a service
# (scripts/install-host.sh), and the service, started with the scanner
# unplugged, takes its arrival (serial number, device-present event) before
# the scan.  The host's output is in "$PX480N_ROOT/log/service-<name>.log",
# its events in "$PX480N_ROOT/log/events.log".
#
# State lives under $PX480N_ROOT when it is set (a stack another command
# runs there is shared, see scripts/stack.sh); otherwise under a fresh
# folder removed at the end.
#
# The command line is checked before the stack starts: the program, built
# first, is asked for its judgement alone (PX_SCAN_CHECK_ONLY), so a bad
# option is told at once and the program stays the one judge of its
# options.  Standard output carries the program's page lines and summary;
# the build's and the set-up's lines go to standard error, none under -q.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source=scripts/trees.sh
source "$here/scripts/trees.sh"
# Whether -q was asked, before the program can say: only for the build's
# lines, shown anyway when it fails.
for a in "$@"; do
  case $a in -q | --quiet) export STACK_QUIET=1 ;; esac
done
build_for_user px_run_scan
# PX_USER_BIN: another tree's programs (the scripts' tests run their own
# tree's, with PX_USER_BUILT naming the targets as built).
bin="${PX_USER_BIN:-$here/build/bin}"

check=$(PX_SCAN_CHECK_ONLY=1 "$bin/px480n-scan" "$@") || exit $?
read -r what driver loudness <<<"$check"
if [ "$what" = help ]; then exec "$bin/px480n-scan" "$@"; fi
if [ "$loudness" = quiet ]; then export STACK_QUIET=1; else unset STACK_QUIET; fi
host=""
[ "$driver" = classic ] && host="--no-host"

# shellcheck source=scripts/stack.sh
source "$here/scripts/stack.sh"
stack_start $host

status=0
stack_run "$bin/px480n-scan" "$@" || status=$?
exit $status
