#!/usr/bin/env bash
# The main job: builds the stack, starts the emulated PX480n with its default
# sheets, scans every sheet through the driver and writes the pages as image
# files.  Options after the command go to the scanning program.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
cd "$here"
bash scripts/setup.sh
bash scripts/build.sh build -DCMAKE_BUILD_TYPE=RelWithDebInfo
if [ ! -x build/bin/px480n-scan ]; then
  echo "The scan path is not built yet: the scanning program (tools/px480n-scan) comes with the lldcore image read."
  exit 0
fi
exec build/bin/px480n-scan "$@"
