#!/usr/bin/env bash
# retried-tests.sh <build-folder>: the tests of the last ctest run in that
# folder that failed and then passed on a later run (`--repeat until-pass`),
# one line each, with the seed a randomised test printed in the run that
# failed:
#   Chain.TwoProgramsShareTheFeeder
#   ClientsTest.SeveralClients (seed 0x00000000deadbeef)
# Prints nothing when no test needed another run.  Reads ctest's own record
# of every run, Testing/Temporary/LastTest.log, which keeps each test's
# output whatever --output-on-failure showed.
set -euo pipefail
log="$1/Testing/Temporary/LastTest.log"
[ -f "$log" ] || exit 0
awk '
  # A run of a test begins "<i>/<n> Testing: <name>" and ends with
  # "Test Passed." or "Test Failed." (timeouts and crashes too).
  /^[0-9]+\/[0-9]+ Testing: / { name = $3; seed = ""; next }
  /^(Command|Directory): / { next }
  name != "" && seed == "" && tolower($0) ~ /(^|[^a-z])seed[^a-z]/ {
    if (match($0, /0x[0-9A-Fa-f]+/)) seed = substr($0, RSTART, RLENGTH)
    else if (match($0, /[0-9]+/)) seed = substr($0, RSTART, RLENGTH)
  }
  name != "" && /^Test (Passed|Failed)/ {
    if ($0 ~ /^Test Failed/) {
      failed[name] = 1
      if (seed != "" && !(name in seeds)) seeds[name] = seed
    } else if (name in failed) {
      passedLater[name] = 1
      order[++n] = name
    }
    name = ""
  }
  END {
    for (i = 1; i <= n; ++i) {
      t = order[i]
      if (t in seeds) print t " (seed " seeds[t] ")"; else print t
    }
  }
' "$log"
