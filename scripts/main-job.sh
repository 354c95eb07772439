#!/usr/bin/env bash
# The test command's round of the main job, run as a user runs it:
# scripts/scan.sh (which builds what it needs in the normal tree) in a fresh
# root of its own, two sheets into a fresh folder.  Fails unless the scan
# ends well and both pages are there as PNG images.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/px480n-main-job.XXXXXX")
trap 'rm -rf "$work"' EXIT
cd "$work"
env -u PX480N_ROOT bash "$here/scripts/scan.sh" --pages 2 -o scans
status=0
for page in 1 2; do
  file=$(printf 'scans/page-%04d-front.png' "$page")
  if [ ! -s "$file" ] || [ "$(head -c 8 "$file" | od -An -tx1 | tr -d ' \n')" != "89504e470d0a1a0a" ]; then
    echo "main job: $file is missing or not a PNG image" >&2
    status=1
  fi
done
extra=$(find scans -type f | wc -l)
if [ "$extra" -ne 2 ]; then
  echo "main job: $extra files in the output folder, two expected" >&2
  status=1
fi
exit $status
