#!/usr/bin/env bash
# scripts/retried-tests.sh and scripts/skipped-tests.sh against a real ctest
# run with the test command's retry: a test that fails once and then passes
# is named with the seed it printed; one that passes at once, and one that
# fails every run (ctest reports that itself), are not.  A test that skips
# itself as GoogleTest does is named with its reason, whatever else ran.
set -euo pipefail
here=$(cd "$(dirname "$0")/../.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/src"
cat > "$work/src/CMakeLists.txt" <<CMAKE
cmake_minimum_required(VERSION 3.16)
project(retries NONE)
enable_testing()
# Fails on its first run, passes on the second: the mark file tells them apart.
add_test(NAME Flaky.FailsOnce COMMAND sh -c "echo 'seed 0x00000000000000ab (SEED=... runs it again)'; if [ -e '$work/mark' ]; then exit 0; fi; touch '$work/mark'; echo 'first run fails'; exit 1")
add_test(NAME Flaky.NoSeed COMMAND sh -c "if [ -e '$work/mark2' ]; then exit 0; fi; touch '$work/mark2'; exit 1")
add_test(NAME Steady.Passes COMMAND sh -c "echo 'seed 0x1 printed by a test that passes'")
add_test(NAME Steady.Fails COMMAND sh -c "echo 'seed 0x2'; exit 1")
add_test(NAME Users.Skips COMMAND sh -c "printf '[ RUN      ] Users.Skips\\nu.cpp:9: Skipped\\nneeds the superuser\\n[  SKIPPED ] Users.Skips (0 ms)\\n'")
set_tests_properties(Users.Skips PROPERTIES SKIP_REGULAR_EXPRESSION "\\\\[  SKIPPED \\\\]")
CMAKE
cmake -S "$work/src" -B "$work/build" >/dev/null
ctest --test-dir "$work/build" --repeat until-pass:2 --parallel 4 >/dev/null 2>&1 || true
got=$(bash "$here/scripts/retried-tests.sh" "$work/build" | sort)
want=$(printf '%s\n' "Flaky.FailsOnce (seed 0x00000000000000ab)" "Flaky.NoSeed" | sort)
if [ "$got" != "$want" ]; then
  printf 'expected:\n%s\ngot:\n%s\n' "$want" "$got" >&2
  exit 1
fi
skips=$(bash "$here/scripts/skipped-tests.sh" "$work/build")
if [ "$skips" != "Users.Skips: needs the superuser" ]; then
  printf 'expected the skipped test with its reason, got:\n%s\n' "$skips" >&2
  exit 1
fi
# A folder where ctest never ran: nothing to report, and no failure.
[ -z "$(bash "$here/scripts/retried-tests.sh" "$work/none")" ]
[ -z "$(bash "$here/scripts/skipped-tests.sh" "$work/none")" ]
