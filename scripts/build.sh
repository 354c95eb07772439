#!/usr/bin/env bash
# build.sh <build-folder> [--target <target>...] [extra cmake options...]:
# configures and builds (everything, or the targets named).  The test
# command's trees and their options are in scripts/test.sh: build,
# build-release, build-locks (clang's thread-safety analysis, target
# px_thread_safety), build-fuzz, build-asan, build-tsan.
#
# Every tree compiles through ccache, with one cache for all trees and all
# checkouts of the user: paths under the checkout are hashed relative to it
# and the build folder is left out of the hash, so a clean clone in another
# folder (what CI builds) finds what the user's own builds compiled.
# PX_NO_CCACHE=1 compiles without it.  CMAKE_BUILD_PARALLEL_LEVEL bounds the
# compile jobs (by default one a processor).
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
dir=$1; shift
targets=()
while [ "${1:-}" = "--target" ]; do
  targets+=(--target "$2"); shift 2
done
launcher=()
if [ "${PX_NO_CCACHE:-0}" != "1" ] && command -v ccache >/dev/null 2>&1; then
  export CCACHE_BASEDIR="$here"
  export CCACHE_NOHASHDIR=1
  export CCACHE_MAXSIZE=${CCACHE_MAXSIZE:-6G}
  # The compiler's own binary is hashed by its size and time, the same for
  # every checkout; __DATE__ and __TIME__ are not worth a miss.  A header
  # changed while a build runs is still noticed (ccache's own check of its
  # time), so an object built from the old text is never kept for the new.
  export CCACHE_SLOPPINESS=${CCACHE_SLOPPINESS:-time_macros}
  launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
else
  # A folder configured with the cache before forgets it.
  launcher=(-UCMAKE_C_COMPILER_LAUNCHER -UCMAKE_CXX_COMPILER_LAUNCHER)
fi
cmake -S "$here" -B "$dir" -G Ninja "${launcher[@]}" "$@" >/dev/null
cmake --build "$dir" --parallel "${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}" "${targets[@]}"
