#!/usr/bin/env bash
# Scans on a press of the emulated PX480n's buttons, as the Keyflow launcher
# does: the set-up of scripts/panel.sh (build, emulated scanner, host
# service, in-process scanner object), the launcher plug-in btnhal
# registered, then the launcher stand-in px480n-launcher waiting for
# presses.  The host's button thread sees a press and sets the launcher's
# event; the launcher scans through btnhal and the scanner's TWAIN data
# source, the pages of each press into a folder of their own,
# ./presses/press-NNNN (or under -o DIR).  Press a button from another
# terminal with the command the script prints (px480n-emulatorctl press
# simplex|duplex [long] [FUNCTION]); Ctrl-C ends.  Other options go to the
# launcher (--presses N ends after N presses; build/bin/px480n-launcher
# --help lists them).
set -euo pipefail
caller=$(pwd)
here=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source=scripts/trees.sh
source "$here/scripts/trees.sh"
build_for_user px_run_launcher
bin="$here/build/bin"

# shellcheck source=scripts/stack.sh
source "$here/scripts/stack.sh"
stack_start
"$bin/px_regsvr" /s "$bin/libbtnhal.so" >/dev/null

ctl="PX480N_ROOT=$PX480N_ROOT $bin/px480n-emulatorctl"
echo "Press the scanner's buttons from another terminal:"
echo "  $ctl press simplex          (a short press of the simplex button, F1)"
echo "  $ctl press duplex long 2    (a long press of the duplex button, F2)"
echo "  $ctl stack-sheets 10        (ten fresh sheets in the feeder)"

cd "$caller"
status=0
# The launcher's own handler ends it on Ctrl-C; the set-up stops at exit.
stack_run "$bin/px480n-launcher" run -o presses "$@" || status=$?
exit $status
