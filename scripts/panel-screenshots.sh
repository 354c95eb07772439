#!/usr/bin/env bash
# Writes pictures of the configuration panel for a person to look at, on a
# virtual display (xvfb-run), into ./screenshots (or the folder given):
#   page0-device-settings.png, page1-driver-settings.png: the two pages as a
#     property sheet shows them, filled from a scripted scanner;
#   panel-host.png: the panel host's window on the emulated scanner;
#   sheet-page0.png, sheet-page1.png: the scanner's properties window
#     (px480n-properties) on the emulated scanner, one picture per page.
set -euo pipefail
caller=$(pwd)
here=$(cd "$(dirname "$0")/.." && pwd)
(cd "$here" && bash scripts/setup.sh && bash scripts/build.sh build -DCMAKE_BUILD_TYPE=RelWithDebInfo)
bin="$here/build/bin"
out=$(realpath -m "${1:-$caller/screenshots}")
mkdir -p "$out"

PX_PANEL_SCREENSHOTS="$out" QT_QPA_PLATFORM=xcb \
  xvfb-run -a "$bin/cfgpanel_tests" --gtest_filter='ScreenshotTest.*' >/dev/null
echo "$out/page0-device-settings.png"
echo "$out/page1-driver-settings.png"
QT_QPA_PLATFORM=xcb xvfb-run -a bash "$here/scripts/panel.sh" --screenshot "$out/panel-host.png"
QT_QPA_PLATFORM=xcb xvfb-run -a bash "$here/scripts/properties.sh" --screenshot "$out"
