#!/usr/bin/env bash
# skipped-tests.sh <build-folder>: the tests of the last ctest run in that
# folder that skipped themselves (GoogleTest's GTEST_SKIP, which ctest counts
# as passed), one line each, with the reason the test gave:
#   HostService.OtherUsersOfTheGroupScanOnTheStackTheSuperuserStarted: needs the superuser
# Prints nothing when every test ran.  Reads ctest's own record of every run,
# Testing/Temporary/LastTest.log, as retried-tests.sh does.
set -euo pipefail
log="$1/Testing/Temporary/LastTest.log"
[ -f "$log" ] || exit 0
awk '
  # A run of a test begins "<i>/<n> Testing: <name>"; a skipped one has
  # GoogleTest'"'"'s "<file>:<line>: Skipped" followed by its reason, and ctest
  # notes that its skip expression matched.
  /^[0-9]+\/[0-9]+ Testing: / { name = $3; why = ""; after = 0; next }
  name == "" { next }
  after { if (why == "" && $0 != "") why = $0; after = 0 }
  /: Skipped$/ { after = 1; next }
  /^Skip regular expression found in output/ {
    if (!(name in seen)) order[++n] = name
    seen[name] = 1
    reason[name] = why
    next
  }
  /^Test (Passed|Failed)/ { if (name in seen) delete seen[name]; name = "" }
  END {
    for (i = 1; i <= n; ++i) {
      t = order[i]
      if (!(t in seen)) continue
      if (reason[t] != "") print t ": " reason[t]; else print t
    }
  }
' "$log"
