#!/usr/bin/env bash
# build.sh <build-folder> [--target <target>] [extra cmake options...]:
# configures and builds (everything, or the one target).
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
dir=$1; shift
target=()
if [ "${1:-}" = "--target" ]; then
  target=(--target "$2"); shift 2
fi
cmake -S "$here" -B "$dir" -G Ninja "$@" >/dev/null
cmake --build "$dir" --parallel "$(nproc)" "${target[@]}"
