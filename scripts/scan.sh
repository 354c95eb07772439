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
# memory.  --driver lldcore scans with lldcore loaded in the program instead.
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
service=""
cleanup() {
  if [ -n "$service" ]; then "$bin/px480n-service" stop "$service" >/dev/null 2>&1 || true; fi
  if [ -n "$emulator" ]; then
    kill "$emulator" 2>/dev/null || true
    wait "$emulator" 2>/dev/null || true
  fi
  if [ -n "$fresh" ]; then rm -rf "$fresh"; fi
}
trap cleanup EXIT

if ! "$bin/px480n-emulatorctl" sheets >/dev/null 2>&1; then
  "$bin/px480n-emulator" --unplugged >"$PX480N_ROOT/emulator.log" 2>&1 &
  emulator=$!
  # The scanner starts unplugged, so the daemon answers "sheets" only once
  # it is plugged in; "list" says the daemon serves.
  for _ in $(seq 1 100); do
    "$bin/px480n-emulatorctl" list >/dev/null 2>&1 && break
    if ! kill -0 "$emulator" 2>/dev/null; then
      echo "The emulated scanner did not start:" >&2
      cat "$PX480N_ROOT/emulator.log" >&2
      emulator=""
      exit 1
    fi
    sleep 0.1
  done
fi

# The ZYN framework stand-in: its buffer classes and IZYNHAL's marshaller;
# the in-process scanner object applications create.
"$bin/px_regsvr" /s "$bin/libzynframework.so" >/dev/null
"$bin/px_regsvr" /s "$bin/libhalinproc.so" >/dev/null

# The host service of the first scanner's class key (instance 0).
host="JW_PX480n_0000_0"
if [ -n "$emulator" ]; then
  "$bin/px480n-emulatorctl" plug >/dev/null
  bash "$here/scripts/install-host.sh" "$bin" 0000 0 >/dev/null
  "$bin/px480n-emulatorctl" unplug >/dev/null
  "$bin/px480n-service" start "$host" >/dev/null
  service="$host"
  "$bin/px480n-emulatorctl" replug >/dev/null
  echo "Host service $host started; the scanner plugged in"
fi
echo "Emulated PX480n: $("$bin/px480n-emulatorctl" sheets | head -n 1)"

cd "$caller"
status=0
"$bin/px480n-scan" "$@" || status=$?
exit $status
