# Sourced by the commands that need the emulated scanner and its host
# (scan.sh, panel.sh, launcher.sh): stack_start starts, under $PX480N_ROOT (a fresh
# folder, removed at the end, when it is not set), the emulated PX480n with
# its default sheets, plays the device installer (the first plug-in installs
# the device, the host copy for its class key is installed and registered as
# a service by scripts/install-host.sh) and starts the service, which takes
# the scanner's arrival.  An emulator already serving the root that no
# command started (one a person started by hand), and a host already
# installed and running, are used as they are.  "stack_start --no-host"
# starts the emulated scanner alone, plugged in (for the classic driver,
# which needs no host).  Needs $bin (the build's bin folder) and $here.
#
# Commands on one root share its stack: the first starts it, a command
# started while others run uses it as it is (it registers nothing again
# and starts nothing under them), and the last one to end stops what the
# commands started, the host service first, then the emulator.  Each
# command holds a shared lock on "$PX480N_ROOT/stack.users" while it runs;
# the start and the end of every command take "$PX480N_ROOT/stack.lock"
# in turn; "$PX480N_ROOT/stack.state" names what the commands started
# (and "with host" once the host's part is set up).  A
# command that needs the host while others use the emulated scanner alone
# (the classic driver) waits for them to end, as plugging the scanner in
# again for the host would cut their scans.
#
# The daemons run in a session of their own, so a stop the terminal sends
# (Ctrl-C, a SIGTERM to the command's process group) reaches the command's
# program and not them: the program ends as it ends on its own stop, and
# the daemons then stop in order at exit (stack_run).
#
# STACK_QUIET=1: the set-up's lines ("Emulated PX480n: ...") are not
# written; otherwise they go to standard error, which keeps standard output
# for the program's own lines.
stack_fresh=""
stack_emulator=""
stack_lock_fd=""
stack_users_fd=""
stack_program_runs=""
stack_command=${0##*/}

stack_say() {
  [ "${STACK_QUIET:-}" = 1 ] || echo "$*" >&2
}

# stack_fail <words>: a set-up fault, told in plain words; exit status 1.
stack_fail() {
  echo "$stack_command: $*" >&2
  exit 1
}

# stack_detached <command...>: runs a command that may leave a daemon
# behind (the emulator, the service's supervisor and host) without the
# commands' locks, so that no daemon holds a share of the stack.
stack_detached() {
  if [ -n "$stack_lock_fd" ]; then
    "$@" {stack_lock_fd}>&- {stack_users_fd}>&-
  else
    "$@"
  fi
}

# stack_stop_recorded: stops what the commands started (stack.state), the
# host service first (its scanner objects close the scanner while the
# emulator still answers), then the emulator, and waits for its end.
# Needs stack.lock.
stack_stop_recorded() {
  local state="$PX480N_ROOT/stack.state" what value
  [ -f "$state" ] || return 0
  while read -r what value; do
    if [ "$what" = host ]; then "$bin/px480n-service" stop "$value" >/dev/null 2>&1 || true; fi
  done <"$state"
  while read -r what value; do
    [ "$what" = emulator ] || continue
    # Only the emulator: a process that ended long ago leaves its number
    # to others.
    grep -qa px480n-emulator "/proc/$value/cmdline" 2>/dev/null || continue
    kill "$value" 2>/dev/null || continue
    if [ "$value" = "$stack_emulator" ]; then
      wait "$value" 2>/dev/null || true
    else
      for _ in $(seq 1 100); do kill -0 "$value" 2>/dev/null || break; sleep 0.1; done
    fi
  done <"$state"
  rm -f "$state"
}

stack_cleanup() {
  # A second Ctrl-C does not cut the stop in half (nor its commands).
  trap '' INT TERM HUP
  if [ -n "$stack_users_fd" ]; then
    flock "$stack_lock_fd"
    # The last command out (no other holds its share) stops the stack.
    if flock -n -x "$stack_users_fd"; then stack_stop_recorded; fi
    exec {stack_users_fd}>&- {stack_lock_fd}>&-
    stack_users_fd=""
  fi
  if [ -n "$stack_fresh" ]; then rm -rf "$stack_fresh"; fi
}

# stack_on_stop <status>: a SIGINT, SIGTERM or SIGHUP.  While the
# command's program runs, it has the stop too (the terminal sends it to
# the whole process group) and ends as it ends on its own: the script
# goes on to its end.  Before it, the command ends at once.
stack_on_stop() {
  [ -n "$stack_program_runs" ] || exit "$1"
}

# stack_run <program> [argument...]: runs the command's program in the
# foreground (it keeps the terminal), without the commands' locks; a stop
# the terminal sends ends the program as it ends on its own, and the
# script then stops the stack in order.  Returns the program's status.
stack_run() {
  local status=0
  stack_program_runs=1
  stack_detached "$@" || status=$?
  stack_program_runs=""
  return $status
}

# The root, when it is not there yet (a fresh folder, or the name
# PX480N_ROOT gives), made as the platform makes one (px::RootFolder): 0750
# whatever the umask, the group reads, only its owner writes, and the
# group is the scanner group where the system has one, so that its members
# reach the owner's stack (the owner gives it only as a member of that
# group; its own group stays otherwise, as on a root of the platform's).
# A root that is there already is left as it is.  A relative name is taken
# from the folder the command started in (the service runs in its root).
# The commands start a stack only in a root of the user's own: a root that
# is not a folder, another user's, or one the user may not write is told
# before anything is written, and nothing is made in another user's folder.
# The sockets under a root (com/{class}, services/<name>/supervisor.sock)
# take its path and 43 bytes more, and a socket's path is at most 107
# bytes: a longer root is told before anything is made.
stack_root_fits() {
  local bytes
  bytes=$(printf %s "$1" | LC_ALL=C wc -c)
  [ "$bytes" -le 64 ] && return 0
  [ -z "${stack_fresh:-}" ] || rmdir "$stack_fresh" 2>/dev/null || true
  stack_fail "the root $1 is $bytes bytes long: the sockets under it need a root of at most 64;" \
    "name a shorter PX480N_ROOT${2:-}"
}

stack_make_root() {
  if [ -z "${PX480N_ROOT:-}" ]; then
    stack_fresh=$(mktemp -d "${TMPDIR:-/tmp}/px480n-stack.XXXXXX") ||
      stack_fail "cannot make a fresh root in ${TMPDIR:-/tmp}; set TMPDIR to a folder you may write, or PX480N_ROOT"
    export PX480N_ROOT="$stack_fresh"
    stack_root_fits "$PX480N_ROOT" ", or a shorter TMPDIR for a fresh root"
  else
    case "$PX480N_ROOT" in /*) ;; *) export PX480N_ROOT="$PWD/$PX480N_ROOT" ;; esac
    # The platform takes no link for a root: a link to a folder stands for
    # the folder.
    if [ -L "$PX480N_ROOT" ] && [ -d "$PX480N_ROOT" ]; then
      PX480N_ROOT=$(realpath "$PX480N_ROOT")
    fi
    stack_root_fits "$PX480N_ROOT"
    local root=$PX480N_ROOT me
    me=$(id -u)
    if [ -d "$root" ]; then
      if [ "$(stat -c %u "$root")" != "$me" ]; then
        stack_fail "PX480N_ROOT names $root, the folder of user $(stat -c %U "$root"): the commands start" \
          "the scanner's stack only in a root of your own; unset PX480N_ROOT for a fresh root, or name" \
          "a folder of your own (a member of the scanner group scans through the owner's running stack" \
          "with build/bin/px480n-scan, PX480N_ROOT set to that root)"
      fi
      if [ ! -w "$root" ] || [ ! -x "$root" ]; then
        stack_fail "PX480N_ROOT names $root, which you may not write in (mode $(stat -c %A "$root")):" \
          "give yourself the right (chmod u+rwx \"$root\") or name another folder"
      fi
      return 0
    fi
    if [ -e "$root" ] || [ -L "$root" ]; then
      stack_fail "PX480N_ROOT names $root, which is not a folder: remove it, name a folder (made when it" \
        "is not there) or unset PX480N_ROOT for a fresh root"
    fi
    # The nearest folder that is there: the user's own, or one where
    # everybody makes folders of their own (sticky, as /tmp).
    local above=$root
    while [ ! -e "$above" ] && [ ! -L "$above" ]; do above=$(dirname "$above"); done
    if [ ! -d "$above" ]; then
      stack_fail "PX480N_ROOT names $root, but $above is not a folder: name a root in a folder of your own"
    fi
    if [ "$(stat -c %u "$above")" != "$me" ] && [ ! -k "$above" ]; then
      stack_fail "PX480N_ROOT names $root, in $above, the folder of user $(stat -c %U "$above"): name a" \
        "root in a folder of your own, or unset PX480N_ROOT for a fresh root"
    fi
    local why
    if ! why=$(mkdir -p "$(dirname "$root")" 2>&1 && mkdir -m 0750 "$root" 2>&1); then
      stack_fail "cannot make the root $root (${why#mkdir: }): name a root in a folder you may write" \
        "in, or unset PX480N_ROOT for a fresh root"
    fi
  fi
  chmod 0750 "$PX480N_ROOT"
  if getent group scanner >/dev/null 2>&1; then chgrp scanner "$PX480N_ROOT" 2>/dev/null || true; fi
}

stack_start() {
  local want_host=1
  [ "${1:-}" = "--no-host" ] && want_host=""
  stack_make_root
  trap stack_cleanup EXIT
  trap 'stack_on_stop 130' INT
  trap 'stack_on_stop 143' TERM
  trap 'stack_on_stop 129' HUP
  exec {stack_lock_fd}>>"$PX480N_ROOT/stack.lock" {stack_users_fd}>>"$PX480N_ROOT/stack.users"
  while :; do
    if ! flock -n "$stack_lock_fd"; then
      stack_say "Another command is starting or stopping the stack under $PX480N_ROOT: waiting for it"
      flock "$stack_lock_fd"
    fi
    if flock -n -x "$stack_users_fd"; then
      # No other command: what an earlier one left (it was killed) goes,
      # and the stack starts afresh.
      stack_stop_recorded
      stack_set_up "$want_host"
      flock -s "$stack_users_fd"
      break
    fi
    if [ -z "$want_host" ] || grep -qx 'with host' "$PX480N_ROOT/stack.state" 2>/dev/null; then
      flock -s "$stack_users_fd"
      stack_say "Using the stack another command started under $PX480N_ROOT (the last command to end stops it)"
      stack_say "Emulated PX480n: $("$bin/px480n-emulatorctl" sheets | head -n 1)"
      break
    fi
    flock -u "$stack_lock_fd"
    stack_say "Another command uses the emulated scanner under $PX480N_ROOT without its host: waiting for it to end"
    flock -x "$stack_users_fd"
    flock -u "$stack_users_fd"
  done
  flock -u "$stack_lock_fd"
}

# stack_set_up <want host>: starts the stack (stack.lock held, no other
# command running), recording in stack.state what it started.
stack_set_up() {
  local state="$PX480N_ROOT/stack.state"
  stack_emulator=""
  if ! "$bin/px480n-emulatorctl" sheets >/dev/null 2>&1; then
    # Started here, not through stack_detached: $! must be the emulator.
    # Its output is the owner's alone (0600, whatever the umask and an
    # earlier run left): the root is read by the scanner group, whose
    # members read nothing not their own.
    rm -f "$PX480N_ROOT/emulator.log"
    (umask 077 && exec setsid "$bin/px480n-emulator" --unplugged >"$PX480N_ROOT/emulator.log" 2>&1 </dev/null \
      {stack_lock_fd}>&- {stack_users_fd}>&-) &
    stack_emulator=$!
    echo "emulator $stack_emulator" >>"$state"
    # The scanner starts unplugged, so the daemon answers "sheets" only once
    # it is plugged in; "list" says the daemon serves.
    for _ in $(seq 1 100); do
      "$bin/px480n-emulatorctl" list >/dev/null 2>&1 && break
      if ! kill -0 "$stack_emulator" 2>/dev/null; then
        echo "The emulated scanner did not start:" >&2
        cat "$PX480N_ROOT/emulator.log" >&2
        exit 1
      fi
      sleep 0.1
    done
  fi

  if [ -z "$1" ]; then
    if [ -n "$stack_emulator" ]; then "$bin/px480n-emulatorctl" plug >/dev/null; fi
    stack_say "Emulated PX480n: $("$bin/px480n-emulatorctl" sheets | head -n 1)"
    return
  fi

  # The ZYN framework stand-in: its buffer classes and IZYNHAL's marshaller;
  # the in-process scanner object applications create.
  "$bin/px_regsvr" /s "$bin/libzynframework.so" >/dev/null
  "$bin/px_regsvr" /s "$bin/libhalinproc.so" >/dev/null

  # The firmware updater, where the class key's FIRMWARE_UPDATER finds it:
  # the maker's common files folder.
  local common="$PX480N_ROOT/Program Files (x86)/Common Files/Tolvane"
  (umask 022 && mkdir -p "$common" && cp -f "$bin/ZYNFWUpd" "$common/ZYNFWUpd")

  # The host service of the first scanner's class key (instance 0).
  local host="JW_PX480n_0000_0"
  if [ -n "$stack_emulator" ]; then
    "$bin/px480n-emulatorctl" plug >/dev/null
    stack_detached bash "$here/scripts/install-host.sh" "$bin" 0000 0 >/dev/null
    "$bin/px480n-emulatorctl" unplug >/dev/null
    echo "host $host" >>"$state"
    stack_detached "$bin/px480n-service" start "$host" >/dev/null
    "$bin/px480n-emulatorctl" replug >/dev/null
    # lldcore opens the scanner only once the host has taken its arrival
    # (serial number, device-present event): a scan that came sooner would
    # find it absent.
    if ! "$bin/px480n-emulatorctl" wait-present 60; then
      echo "The host service did not take the scanner's arrival:" >&2
      cat "$PX480N_ROOT/log/service-$host.log" >&2 || true
      exit 1
    fi
    stack_say "Host service $host started; the scanner plugged in"
  fi
  echo "with host" >>"$state"
  stack_say "Emulated PX480n: $("$bin/px480n-emulatorctl" sheets | head -n 1)"
}
