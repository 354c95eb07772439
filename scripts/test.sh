#!/usr/bin/env bash
# The test command: installs what the build needs, then runs its rounds, each
# in its own build folder:
#   build          RelWithDebInfo, warnings are errors: every test (the
#                  options in scripts/trees.sh, shared with the user's
#                  commands); then the main job as a user runs it
#                  (scripts/main-job.sh: scripts/scan.sh, two sheets)
#   build-release  Release, the modules and the benchmarks: the modules'
#                  export lists, each benchmark listing its cases
#   build-locks    clang with -Wthread-safety as an error: the objects of the
#                  libraries and programs, compiled, not linked (which lock
#                  guards what, platform/threadsafety.h)
#   build-fuzz     clang with libFuzzer: the fuzz targets, a few seconds each
#   build-asan     Debug at -O1 with AddressSanitizer and UndefinedBehaviorSanitizer:
#                  every test
#   build-tsan     RelWithDebInfo with ThreadSanitizer: the tests of threads
#                  and processes (label "threads")
# The rounds of tests each run with a temporary folder of their own
# (scripts/own-tmp.sh), and fail when their tests left anything in it.
# Each round builds only what it runs.  Every tree compiles through ccache
# (scripts/build.sh; PX_NO_CCACHE=1 turns it off).  PX_NO_SANITIZE=1 skips
# the sanitizer rounds.  The command takes the time it needs; with
# PX_TEST_BUDGET set (seconds; .ci/run sets it to what CI allows) the whole
# command, the installation of packages included, keeps to that budget: a
# round still running when it runs out is stopped and the command fails.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
cd "$here"
deadline=""
[ -z "${PX_TEST_BUDGET:-}" ] || deadline=$(( $(date +%s) + PX_TEST_BUDGET ))
# shellcheck source=scripts/trees.sh
source scripts/trees.sh
bash scripts/setup.sh
jobs=$(nproc)
# Every round runs all its tests at once on all cores, and the sanitizer
# rounds several times slower: a test that fails under that load gets one
# more run.  Its first failure stays in the output (with the test's own
# output), and the command names, at its end, every test that needed the
# second run, with the seed of a randomised one (scripts/retried-tests.sh).
retry=(--repeat until-pass:2)
status=0
retried=()
skipped=()
round_ran=0

# round <name> <command...>: runs one step (within what is left of the
# budget, when there is one) and says how long it took; a failed step fails
# the command.
round() {
  local name=$1; shift
  local start left rc=0
  start=$(date +%s)
  round_ran=0
  echo "== $name"
  if [ -z "$deadline" ]; then
    round_ran=1
    "$@" || rc=$?
  else
    left=$(( deadline - start ))
    if [ "$left" -le 0 ]; then
      echo "== $name: not run, the time budget is spent" >&2
      status=1
      return
    fi
    round_ran=1
    timeout "$left" "$@" || rc=$?
    [ "$rc" -eq 124 ] && echo "== $name: stopped, the time budget is spent" >&2
  fi
  [ "$rc" -eq 0 ] || status=1
  echo "== $name: $(( $(date +%s) - start )) s, exit $rc"
}

# note_retries <build-folder> <round>: remembers the tests of the round's
# ctest run (when the round ran) that passed only on their second run, and
# those that skipped themselves (ctest counts a skip as a pass: a test that
# plays other users skips where the command does not run as the superuser).
note_retries() {
  local line
  [ "$round_ran" = 1 ] || return 0
  while IFS= read -r line; do
    [ -n "$line" ] && retried+=("$2: $line")
  done < <(bash scripts/retried-tests.sh "$1")
  while IFS= read -r line; do
    [ -n "$line" ] && skipped+=("$2: $line")
  done < <(bash scripts/skipped-tests.sh "$1")
}

round "build" bash scripts/build.sh build "${normal_options[@]}"
round "tests" bash scripts/own-tmp.sh ctest --test-dir build --output-on-failure "${retry[@]}" --parallel "$jobs" --timeout 300
note_retries build "tests"
# The README's main job, as a newcomer runs it, in a fresh root of its own.
round "main job" bash scripts/own-tmp.sh bash scripts/main-job.sh

# The benchmarks are built here, optimised as they are meant to run, and
# each lists its cases; their bodies run for minutes, so they are run by hand.
round "build Release modules and benchmarks" bash scripts/build.sh build-release \
  --target px_modules --target px_benchmarks -DCMAKE_BUILD_TYPE=Release -DPX_WERROR=OFF -DPX_BUILD_BENCH=ON
round "exports and benchmarks in Release" ctest --test-dir build-release --output-on-failure -L 'exports|bench'

# The thread-safety analysis needs clang, as the fuzz round does; it only
# compiles, without optimisation or debug information.
if command -v clang++ >/dev/null 2>&1; then
  round "thread-safety analysis" bash scripts/build.sh build-locks --target px_thread_safety \
    -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=Debug \
    -DCMAKE_C_FLAGS_DEBUG=-O0 -DCMAKE_CXX_FLAGS_DEBUG=-O0 -DPX_THREAD_SAFETY=ON -DPX_BUILD_BENCH=OFF
else
  echo "== thread-safety analysis skipped: clang++ is not installed"
fi
round "fuzz" bash scripts/fuzz.sh
if [ "${PX_NO_SANITIZE:-0}" != "1" ]; then
  export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
  export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
  export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1
  # Debug (assertions on) at -O1, as the sanitizers advise: the tests run
  # faster than at -O0 and the reports still name their lines.
  round "build with ASan and UBSan" bash scripts/build.sh build-asan \
    -DCMAKE_BUILD_TYPE=Debug -DCMAKE_C_FLAGS_DEBUG="-g -O1" -DCMAKE_CXX_FLAGS_DEBUG="-g -O1" \
    -DPX_SANITIZE=ON -DPX_BUILD_BENCH=OFF
  round "tests with ASan and UBSan" bash scripts/own-tmp.sh ctest --test-dir build-asan --output-on-failure "${retry[@]}" --parallel "$jobs" --timeout 600
  note_retries build-asan "tests with ASan and UBSan"
  # ThreadSanitizer slows a test some ten times: it runs the test programs
  # that px_add_gtest marks THREADS (label "threads"), whose tests meet other
  # threads and processes of ours: the platform's objects, the log thread,
  # the emulator's bus server and daemon, the transport over the socket,
  # lldcore's button thread, contention and two threads on a handle, the
  # classic driver's scan jobs (IO, de-duplex and image-processing threads
  # with the client's, through the pipes and the cancel lock) and the device
  # lock it shares with lldcore, btnhal's session table and the wrapper's
  # wait for the data source's thread, the data source's reader thread, the
  # scanning program, and the host: its service scanner's button thread, the
  # module's purge and notifications, the service's controls and its stop,
  # the connection threads of the daemon and the service.  Also the classic
  # driver's pipes and their waits, its read path (the AP thread with the
  # client's callback and a cancel from a second thread), the driver
  # re-initialised under use, its debug log and its imaging thread.  Races
  # reported only inside libxml2's own clean-up, or between a dead thread's
  # dynamic TLS and the loader's free of it, are suppressed, each with why
  # (cmake/tsan-libxml2.supp).  The settings, image and scan tables, which run
  # in one thread, stay out.  Only those programs, and what they run, are
  # built.
  round "build with TSan" bash scripts/build.sh build-tsan --target px_tests_threads \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPX_TSAN=ON -DPX_WERROR=ON -DPX_BUILD_BENCH=OFF
  # The console-handler tests are left out: under ThreadSanitizer the
  # signals they send reach the process only at the sanitizer's own delivery
  # points, and the children that wait for them time out.
  round "tests with TSan" bash scripts/own-tmp.sh ctest --test-dir build-tsan --output-on-failure "${retry[@]}" --parallel "$jobs" --timeout 600 \
    -L threads -E '^ConsoleTest\.'
  note_retries build-tsan "tests with TSan"
fi
if [ ${#skipped[@]} -eq 0 ]; then
  echo "== no test skipped itself"
else
  echo "== tests that skipped themselves (counted as passed; each says why):"
  printf '   %s\n' "${skipped[@]}"
fi
if [ ${#retried[@]} -eq 0 ]; then
  echo "== no test needed its second run"
else
  echo "== tests that passed only on their second run (their first failure is in the output above):"
  printf '   %s\n' "${retried[@]}"
fi
exit $status
