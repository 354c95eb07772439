#!/usr/bin/env bash
# Opens the scanner's properties window on the emulated PX480n: the set-up
# of scripts/panel.sh (build, emulated scanner, host service, in-process
# scanner object), then the property sheet px480n-properties on the display.
# Options go to the sheet (--screenshot DIR writes a PNG per page and ends).
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
PX_PANEL_PROGRAM=px480n-properties exec bash "$here/scripts/panel.sh" "$@"
