#!/usr/bin/env bash
# Writes pictures of the configuration panel for a person to look at, on a
# virtual display (xvfb-run), into ./screenshots (or the folder given), one
# folder per language (en_US, de_DE, ru_RU, or the locales named in
# PX_PANEL_LOCALES):
#   page0-device-settings.png, page1-driver-settings.png: the two pages as a
#     property sheet shows them, filled from a scripted scanner;
#   panel-host.png: the panel host's window on the emulated scanner;
#   sheet-page0.png, sheet-page1.png: the scanner's properties window
#     (px480n-properties) on the emulated scanner, one picture per page.
# The panel takes its language from the locale (LANG here; it needs no
# installed system locale).
set -euo pipefail
caller=$(pwd)
here=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source=scripts/trees.sh
source "$here/scripts/trees.sh"
build_for_user px_run_screenshots px_run_panel
bin="$here/build/bin"
out=$(realpath -m "${1:-$caller/screenshots}")

for locale in ${PX_PANEL_LOCALES:-en_US de_DE ru_RU}; do
  dir="$out/$locale"
  mkdir -p "$dir"
  # Every program of the round in this language: LANG decides where LC_ALL
  # and LC_NUMERIC do not.
  in_language=(env -u LC_ALL -u LC_NUMERIC LANG="$locale.UTF-8" QT_QPA_PLATFORM=xcb)
  "${in_language[@]}" PX_PANEL_SCREENSHOTS="$dir" \
    xvfb-run -a "$bin/cfgpanel_tests" --gtest_filter='ScreenshotTest.BothPages' >/dev/null
  echo "$dir/page0-device-settings.png"
  echo "$dir/page1-driver-settings.png"
  "${in_language[@]}" xvfb-run -a bash "$here/scripts/panel.sh" --screenshot "$dir/panel-host.png"
  "${in_language[@]}" xvfb-run -a bash "$here/scripts/properties.sh" --screenshot "$dir"
done
