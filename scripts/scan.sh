#!/usr/bin/env bash
# The main job: builds the stack, starts the emulated PX480n with its default
# sheets, scans every sheet through the driver and writes the pages as image
# files (./scans unless -o says otherwise).  Options go to the scanning
# program: bash scripts/scan.sh --help lists them.
#
# State lives under $PX480N_ROOT when it is set (an emulator already serving
# there is used as it is); otherwise under a fresh folder removed at the end.
set -euo pipefail
caller=$(pwd)
here=$(cd "$(dirname "$0")/.." && pwd)
(cd "$here" && bash scripts/setup.sh && bash scripts/build.sh build -DCMAKE_BUILD_TYPE=RelWithDebInfo)
bin="$here/build/bin"

for a in "$@"; do
  if [ "$a" = "-h" ] || [ "$a" = "--help" ]; then exec "$bin/px480n-scan" --help; fi
done

fresh=""
if [ -z "${PX480N_ROOT:-}" ]; then
  fresh=$(mktemp -d "${TMPDIR:-/tmp}/px480n-scan.XXXXXX")
  export PX480N_ROOT="$fresh"
fi
mkdir -p "$PX480N_ROOT"

emulator=""
cleanup() {
  if [ -n "$emulator" ]; then
    kill "$emulator" 2>/dev/null || true
    wait "$emulator" 2>/dev/null || true
  fi
  if [ -n "$fresh" ]; then rm -rf "$fresh"; fi
}
trap cleanup EXIT

if ! "$bin/px480n-emulatorctl" sheets >/dev/null 2>&1; then
  "$bin/px480n-emulator" >"$PX480N_ROOT/emulator.log" 2>&1 &
  emulator=$!
  for _ in $(seq 1 100); do
    "$bin/px480n-emulatorctl" sheets >/dev/null 2>&1 && break
    if ! kill -0 "$emulator" 2>/dev/null; then
      echo "The emulated scanner did not start:" >&2
      cat "$PX480N_ROOT/emulator.log" >&2
      emulator=""
      exit 1
    fi
    sleep 0.1
  done
fi
echo "Emulated PX480n: $("$bin/px480n-emulatorctl" sheets | head -n 1)"

# The ZYN framework stand-in: its buffer classes and IZYNHAL's marshaller.
"$bin/px_regsvr" /s "$bin/libzynframework.so" >/dev/null

cd "$caller"
status=0
"$bin/px480n-scan" "$@" || status=$?
exit $status
