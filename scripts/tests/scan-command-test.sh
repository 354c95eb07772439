#!/usr/bin/env bash
# scripts/scan.sh as a user meets it, on the tree's own programs
# (PX_USER_BIN, nothing built): the command line judged before anything
# starts, standard output kept for the pages' lines, a stop the terminal
# sends to the command's process group, two commands on one root, and the
# set-up's faults told in plain words.  Each case in a root of its own
# under one fresh folder, removed at the end.
#   scan-command-test.sh <bin folder> [case...]   (cases: options output
#   stop shared faults; all by default)
set -euo pipefail
here=$(cd "$(dirname "$0")/../.." && pwd)
bin=$(cd "$1" && pwd)
shift
work=$(mktemp -d "${TMPDIR:-/tmp}/px480n-scan-command.XXXXXX")
chmod 0755 "$work"
# Fresh roots under $work too, so that nothing is left elsewhere.
scan=(env TMPDIR="$work" PX_USER_BIN="$bin" PX_USER_BUILT=px_run_scan bash "$here/scripts/scan.sh")
fail=0

finish() {
  # A case that failed half-way leaves no daemon behind.
  local environ
  for environ in /proc/[0-9]*/environ; do
    if tr '\0' '\n' 2>/dev/null <"$environ" | grep -q "^PX480N_ROOT=$work/"; then
      environ=${environ#/proc/}
      kill "${environ%/environ}" 2>/dev/null || true
    fi
  done
  rm -rf "$work"
}
trap finish EXIT
cd "$work"

wrong() {
  echo "FAIL: $*" >&2
  fail=1
}

# stack_gone <root>: nothing of the stack the commands started still runs.
stack_gone() {
  if PX480N_ROOT=$1 "$bin/px480n-emulatorctl" list >/dev/null 2>&1; then
    wrong "$2: an emulator still serves $1 after the last command ended"
  fi
  local state
  state=$(PX480N_ROOT=$1 "$bin/px480n-service" query JW_PX480n_0000_0 2>&1 || true)
  case $state in *RUNNING* | *PENDING*) wrong "$2: the host service still runs after the last command ended: $state" ;; esac
}

# wait_line <file> <pattern>: until the file has such a line (a minute at
# most: the page lines come as the emulator feeds).
wait_line() {
  local i
  for i in $(seq 1 1200); do
    grep -q "$2" "$1" 2>/dev/null && return 0
    sleep 0.05
  done
  return 1
}

# A bad command line is told at once, before the stack starts (no root is
# made), and on standard error only; --help prints the usage.
case_options() {
  local row args want status words
  while IFS='|' read -r args want words; do
    row="scan.sh $args"
    status=0
    (PX480N_ROOT="$work/not-made" "${scan[@]}" $args >"$work/out" 2>"$work/err") || status=$?
    [ "$status" = "$want" ] || wrong "$row: exit $status, not $want"
    [ ! -e "$work/not-made" ] || wrong "$row: the stack was set up before the command line was checked"
    if [ "$want" = 0 ]; then
      grep -q "^Usage: px480n-scan" "$work/out" || wrong "$row: no usage on standard output"
    else
      [ ! -s "$work/out" ] || wrong "$row: standard output has $(head -n 1 "$work/out")"
      grep -q "$words" "$work/err" || wrong "$row: standard error lacks \"$words\": $(cat "$work/err")"
    fi
    rm -rf "$work/not-made"
  done <<'EOF'
--foo|2|unknown option "--foo"
--pages 0|2|bad page count "0"
--mode lineart --jpeg|2|line art is saved as PNG
--help|0|
EOF
}

# Standard output holds the program's lines and nothing else; -q leaves
# the summary alone, and neither the build's nor the set-up's lines on
# standard error.
case_output() {
  local out
  (env -u PX480N_ROOT "${scan[@]}" --pages 1 -o "$work/o1" >"$work/out" 2>"$work/err") ||
    wrong "a scan of one page failed: $(cat "$work/err")"
  out=$(grep -v '^Scanner: \|^Settings: \|^Page 1: \|^1 page, 1 image, ' "$work/out" || true)
  [ -z "$out" ] || wrong "standard output has lines other than the program's: $out"
  grep -q "^Emulated PX480n: " "$work/err" || wrong "the set-up's lines are not on standard error"
  (env -u PX480N_ROOT "${scan[@]}" -q --pages 1 -o "$work/o2" >"$work/out" 2>"$work/err") ||
    wrong "a quiet scan of one page failed: $(cat "$work/err")"
  out=$(grep -v '^1 page, 1 image, ' "$work/out" || true)
  [ -z "$out" ] || wrong "-q: standard output has more than the summary: $out"
  # (A sanitizer's report may stand there; the set-up's and the build's
  # lines may not.)
  ! grep -q "^Emulated PX480n\|^Host service\|ninja\|^\[" "$work/err" ||
    wrong "-q: standard error has the set-up's lines: $(cat "$work/err")"
}

# Ctrl-C in the terminal (SIGINT to the command's process group), or a
# SIGTERM to it, after page 1: the program ends as on its own stop, with
# its words and exit 130, and the daemons, which must not have the signal,
# are stopped afterwards.
case_stop() {
  local sig root pid status
  for sig in INT TERM; do
    root="$work/stop-$sig"
    mkdir -m 0700 "$root"
    # setsid runs the command in place, its process the group's leader.
    PX480N_ROOT=$root setsid "${scan[@]}" -o "$work/stop-$sig-pages" >"$work/out-$sig" 2>"$work/err-$sig" &
    pid=$!
    if ! wait_line "$work/out-$sig" "^Page 1:"; then
      wrong "SIG$sig: no first page: $(cat "$work/err-$sig")"
      kill -- "-$pid" 2>/dev/null || true
      wait "$pid" || true
      continue
    fi
    kill -s "$sig" -- "-$pid"
    status=0
    wait "$pid" || status=$?
    [ "$status" = 130 ] || wrong "SIG$sig to the process group: exit $status, not 130: $(tail -n 2 "$work/err-$sig")"
    grep -q "^px480n-scan: scan cancelled after [1-9]" "$work/err-$sig" ||
      wrong "SIG$sig: not the program's stop words: $(tail -n 2 "$work/err-$sig")"
    stack_gone "$root" "SIG$sig"
  done
}

# Two commands on one root: the second uses the stack the first started,
# and the first, ending, leaves it running under the second; the last
# one out stops it.
case_shared() {
  local root="$work/shared" a b sa=0 sb=0 pages
  mkdir -m 0700 "$root"
  (PX480N_ROOT=$root "${scan[@]}" --pages 5 -o "$work/shared-a" >"$work/out-a" 2>"$work/err-a") &
  a=$!
  if ! wait_line "$work/out-a" "^Page 1:"; then wrong "the first command scanned no page: $(cat "$work/err-a")"; fi
  (PX480N_ROOT=$root "${scan[@]}" --pages 2 --lock-timeout 120000 -o "$work/shared-b" \
    >"$work/out-b" 2>"$work/err-b") &
  b=$!
  wait "$a" || sa=$?
  wait "$b" || sb=$?
  [ "$sa" = 0 ] || wrong "the first of two commands on one root: exit $sa: $(tail -n 2 "$work/err-a")"
  [ "$sb" = 0 ] || wrong "the second of two commands on one root: exit $sb: $(tail -n 2 "$work/err-b")"
  pages=$(find "$work/shared-a" "$work/shared-b" -name 'page-*' 2>/dev/null | wc -l)
  [ "$pages" = 7 ] || wrong "two commands on one root wrote $pages pages, not 5 + 2"
  grep -q "^Using the stack another command started" "$work/err-b" ||
    wrong "the second command did not say it uses the running stack: $(cat "$work/err-b")"
  stack_gone "$root" "two commands on one root"
}

# The set-up's faults: what is wrong and what to do, exit 1, and nothing
# written where the user may not.
case_faults() {
  local status
  # A relative root is the folder's the command started in.
  (PX480N_ROOT=relative-root "${scan[@]}" -q --pages 1 -o "$work/rel-pages" >/dev/null 2>"$work/err") ||
    wrong "a relative PX480N_ROOT: $(cat "$work/err")"
  [ -f "$work/relative-root/emulator.log" ] || wrong "a relative PX480N_ROOT: no root at $work/relative-root"
  # A link to a folder of one's own stands for the folder (the platform
  # takes no link for a root).
  ln -s relative-root "$work/root-link"
  (PX480N_ROOT=root-link "${scan[@]}" -q --pages 1 -o "$work/link-pages" >/dev/null 2>"$work/err") ||
    wrong "PX480N_ROOT a link to a folder: $(cat "$work/err")"

  local root words rows=()
  touch "$work/a-file"
  rows+=("$work/a-file|which is not a folder")
  # A root too long for the sockets under it (it was told "Access is
  # denied" by the service's start).
  rows+=("$work/$(printf 'r%.0s' $(seq 1 70))|bytes long: the sockets under it")
  if [ "$(id -u)" = 0 ]; then
    # Another user's private folder, and a root to be made in it.
    mkdir -m 0700 "$work/theirs"
    chown 65534:65534 "$work/theirs"
    rows+=("$work/theirs|the folder of user" "$work/theirs/root|the folder of user")
  else
    mkdir -m 0500 "$work/read-only"
    rows+=("$work/read-only|which you may not write in" "$work/read-only/root|cannot make the root")
  fi
  for row in "${rows[@]}"; do
    root=${row%%|*} words=${row#*|}
    status=0
    (PX480N_ROOT=$root "${scan[@]}" --pages 1 -o "$work/fault-pages" >"$work/out" 2>"$work/err") ||
      status=$?
    [ "$status" = 1 ] || wrong "PX480N_ROOT=$root: exit $status, not 1: $(cat "$work/err")"
    grep -q "$words" "$work/err" || wrong "PX480N_ROOT=$root: no \"$words\" in: $(cat "$work/err")"
    [ "$(wc -l <"$work/err")" -le 2 ] || wrong "PX480N_ROOT=$root: more than the fault's words: $(cat "$work/err")"
    [ ! -e "$work/fault-pages" ] || wrong "PX480N_ROOT=$root: the output folder was made"
  done
  # The same of a fresh root in a temporary folder with a long path: told,
  # and the fresh root taken away.
  local long_tmp
  long_tmp="$work/$(printf 't%.0s' $(seq 1 60))"
  mkdir "$long_tmp"
  status=0
  (unset PX480N_ROOT
   env TMPDIR="$long_tmp" PX_USER_BIN="$bin" PX_USER_BUILT=px_run_scan bash "$here/scripts/scan.sh" --pages 1 -o "$work/fault-pages" >"$work/out" 2>"$work/err") ||
    status=$?
  [ "$status" = 1 ] || wrong "a long TMPDIR: exit $status, not 1: $(cat "$work/err")"
  grep -q "a shorter TMPDIR" "$work/err" || wrong "a long TMPDIR: no words on it in: $(cat "$work/err")"
  [ -z "$(ls -A "$long_tmp")" ] || wrong "a long TMPDIR: left $(ls -A "$long_tmp")"
  if [ -d "$work/theirs" ]; then
    [ -z "$(ls -A "$work/theirs")" ] || wrong "the set-up left $(ls -A "$work/theirs") in another user's folder"
  fi

  # The packages' installation without sudo, as a user: the words say what
  # to install and how, and nothing is run.
  local fake="$work/no-sudo"
  mkdir "$fake"
  ln -s "$(command -v bash)" "$(command -v grep)" "$fake/"
  printf '#!/bin/sh\necho 1000\n' >"$fake/id"
  printf '#!/bin/sh\nexit 1\n' >"$fake/dpkg-query"
  printf '#!/bin/sh\ntouch "%s/apt-get-ran"\n' "$work" >"$fake/apt-get"
  chmod +x "$fake/id" "$fake/dpkg-query" "$fake/apt-get"
  status=0
  PATH=$fake bash "$here/scripts/setup.sh" >"$work/out" 2>"$work/err" || status=$?
  [ "$status" = 1 ] || wrong "a missing package without sudo: exit $status, not 1"
  grep -q "apt-get install --no-install-recommends cmake" "$work/err" ||
    wrong "a missing package without sudo: no words on what to install: $(cat "$work/err")"
  [ ! -e "$work/apt-get-ran" ] || wrong "a missing package without sudo: apt-get ran"
}

cases=("$@")
[ ${#cases[@]} -gt 0 ] || cases=(options output stop shared faults)
for c in "${cases[@]}"; do
  echo "== $c"
  "case_$c"
done
exit $fail
