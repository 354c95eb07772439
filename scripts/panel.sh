#!/usr/bin/env bash
# Opens the configuration panel of the emulated PX480n: builds the stack,
# starts the emulated scanner and its host service as the scan does
# (scripts/stack.sh, which also registers the in-process scanner object) and
# runs the panel host, px480n-panel, on the display.  Options go to the panel host
# (--screenshot FILE writes the window as PNG and ends).  PX_PANEL_PROGRAM
# names another program of the build to run in its place (properties.sh).
set -euo pipefail
caller=$(pwd)
here=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source=scripts/trees.sh
source "$here/scripts/trees.sh"
build_for_user px_run_panel
bin="$here/build/bin"

# shellcheck source=scripts/stack.sh
source "$here/scripts/stack.sh"
stack_start

cd "$caller"
status=0
stack_run "$bin/${PX_PANEL_PROGRAM:-px480n-panel}" "$@" || status=$?
exit $status
