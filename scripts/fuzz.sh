#!/usr/bin/env bash
# The fuzz round of the test command: when clang is present, builds the
# libFuzzer targets with clang in build-fuzz (every target px_add_fuzzer
# declares: the target px_fuzzers) and runs each for a few seconds
# (PX_FUZZ_SECONDS, default 5) after its seed corpus (libFuzzer runs every
# seed first, whatever the time; the seeds are few).  Which targets there
# are, and the folder of each one's seeds, the build lists in
# build-fuzz/fuzzers.txt.  What a run finds new is dropped with its
# temporary folder; the seeds in the tree are not touched.  A crash fails
# the round and leaves its input in build-fuzz/findings/.  Without clang the
# round is skipped.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
cd "$here"
if ! command -v clang++ >/dev/null 2>&1; then
  echo "== fuzzing skipped: clang++ is not installed"
  exit 0
fi
seconds=${PX_FUZZ_SECONDS:-5}

echo "== fuzz build"
bash scripts/build.sh build-fuzz --target px_fuzzers -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DPX_FUZZ=ON -DPX_BUILD_BENCH=OFF
# Each target with the folder of its seeds (a line each, tab-separated).
targets=()
declare -A seeds_of=()
while IFS=$'\t' read -r t seeds; do
  targets+=("$t")
  seeds_of[$t]=$seeds
done < build-fuzz/fuzzers.txt
if [ "${#targets[@]}" -eq 0 ]; then
  echo "== fuzzing: the build lists no fuzz target" >&2
  exit 1
fi

echo "== fuzzing, ${seconds} s per target"
root=$(mktemp -d "${TMPDIR:-/tmp}/px480n-fuzz.XXXXXX")
trap 'rm -rf "$root"' EXIT
mkdir -p build-fuzz/findings
status=0
for t in "${targets[@]}"; do
  seeds=${seeds_of[$t]}
  corpus="$root/$t-corpus"
  # Each target gets a root of its own, as every test process does.
  mkdir -p "$root/$t" "$corpus"
  # Leaks are not looked for (the runs end without the driver's teardown):
  # -detect_leaks=0 also spares libFuzzer running again every input that
  # left more allocations than it freed (a cache filled, a job's state).
  # Freed memory waits in a quarantine of 16 MB, several times what one
  # input frees, instead of 256 MB: memory the allocator hands out again is
  # already mapped, where fresh memory faults in page by page (tens of
  # microseconds a page on a virtual machine).  New blocks are not filled
  # with a pattern first.  Newly covered functions are not named in the log
  # (-print_funcs=0): naming them runs the symbolizer, which took a good part
  # of the first seconds of a target that reaches many functions.
  if PX480N_ROOT="$root/$t" ASAN_OPTIONS=detect_leaks=0:abort_on_error=1:quarantine_size_mb=16:max_malloc_fill_size=0 \
      "build-fuzz/bin/$t" -max_total_time="$seconds" -print_funcs=0 -timeout=30 -rss_limit_mb=4096 -detect_leaks=0 \
      -artifact_prefix="build-fuzz/findings/$t-" -print_final_stats=1 "$corpus" ${seeds:+"$seeds"} \
      >"build-fuzz/$t.log" 2>&1; then
    echo "$t: $(grep -E '^stat::number_of_executed_units' "build-fuzz/$t.log" | awk '{print $2}') inputs, no failure"
  else
    echo "$t: FAILED (build-fuzz/$t.log, input in build-fuzz/findings/)"
    tail -n 40 "build-fuzz/$t.log"
    status=1
  fi
done
exit $status
