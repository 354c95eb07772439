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
# State lives under $PX480N_ROOT when it is set (an emulator already serving
# there, and a host already installed and running, are used as they are);
# otherwise under a fresh folder removed at the end.
set -euo pipefail
caller=$(pwd)
here=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source=scripts/trees.sh
source "$here/scripts/trees.sh"
build_for_user px_run_scan
bin="$here/build/bin"

host=""
previous=""
for a in "$@"; do
  if [ "$a" = "-h" ] || [ "$a" = "--help" ]; then exec "$bin/px480n-scan" --help; fi
  if [ "$a" = "--driver=classic" ] || { [ "$previous" = "--driver" ] && [ "$a" = "classic" ]; }; then
    host="--no-host"
  fi
  previous=$a
done

# shellcheck source=scripts/stack.sh
source "$here/scripts/stack.sh"
stack_start $host

cd "$caller"
status=0
"$bin/px480n-scan" "$@" || status=$?
exit $status
