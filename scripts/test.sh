#!/usr/bin/env bash
# The test command: installs what the build needs, builds, and runs every
# test; then builds again with AddressSanitizer and UndefinedBehaviorSanitizer
# and runs the tests once more.  PX_NO_SANITIZE=1 skips the second round.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
cd "$here"
bash scripts/setup.sh
jobs=$(nproc)

echo "== build"
bash scripts/build.sh build -DCMAKE_BUILD_TYPE=RelWithDebInfo
echo "== tests"
status=0
(cd build && ctest --output-on-failure --parallel "$jobs" --timeout 300) || status=1

bash scripts/fuzz.sh || status=1
if [ "${PX_NO_SANITIZE:-0}" != "1" ]; then
  echo "== build with sanitizers"
  bash scripts/build.sh build-asan -DCMAKE_BUILD_TYPE=Debug -DPX_SANITIZE=ON -DPX_BUILD_BENCH=OFF
  echo "== tests with sanitizers"
  export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
  export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
  (cd build-asan && ctest --output-on-failure --parallel "$jobs" --timeout 600) || status=1
fi
exit $status
