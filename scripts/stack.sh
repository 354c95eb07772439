# Sourced by the commands that need the emulated scanner and its host
# (scan.sh, panel.sh, launcher.sh): stack_start starts, under $PX480N_ROOT (a fresh
# folder, removed at the end, when it is not set), the emulated PX480n with
# its default sheets, plays the device installer (the first plug-in installs
# the device, the host copy for its class key is installed and registered as
# a service by scripts/install-host.sh) and starts the service, which takes
# the scanner's arrival.  An emulator already serving the root, and a host
# already installed and running, are used as they are.  "stack_start
# --no-host" starts the emulated scanner alone, plugged in (for the classic
# driver, which needs no host).  Everything started
# here stops at exit.  Needs $bin (the build's bin folder) and $here.
stack_fresh=""
stack_emulator=""
stack_service=""

stack_cleanup() {
  if [ -n "$stack_service" ]; then "$bin/px480n-service" stop "$stack_service" >/dev/null 2>&1 || true; fi
  if [ -n "$stack_emulator" ]; then
    kill "$stack_emulator" 2>/dev/null || true
    wait "$stack_emulator" 2>/dev/null || true
  fi
  if [ -n "$stack_fresh" ]; then rm -rf "$stack_fresh"; fi
}

# The root, when it is not there yet (a fresh folder, or the name
# PX480N_ROOT gives), made as the platform makes one (px::RootFolder): 0750
# whatever the umask, the group reads, only its owner writes, and the
# group is the scanner group where the system has one, so that its members
# reach the owner's stack (the owner gives it only as a member of that
# group; its own group stays otherwise, as on a root of the platform's).
# A root that is there already is left as it is.
stack_make_root() {
  if [ -z "${PX480N_ROOT:-}" ]; then
    stack_fresh=$(mktemp -d "${TMPDIR:-/tmp}/px480n-stack.XXXXXX")
    export PX480N_ROOT="$stack_fresh"
  elif [ -e "$PX480N_ROOT" ]; then
    return 0
  else
    mkdir -p "$(dirname "$PX480N_ROOT")"
    mkdir -m 0750 "$PX480N_ROOT"
  fi
  chmod 0750 "$PX480N_ROOT"
  if getent group scanner >/dev/null 2>&1; then chgrp scanner "$PX480N_ROOT" 2>/dev/null || true; fi
}

stack_start() {
  stack_make_root
  trap stack_cleanup EXIT

  if ! "$bin/px480n-emulatorctl" sheets >/dev/null 2>&1; then
    "$bin/px480n-emulator" --unplugged >"$PX480N_ROOT/emulator.log" 2>&1 &
    stack_emulator=$!
    # The scanner starts unplugged, so the daemon answers "sheets" only once
    # it is plugged in; "list" says the daemon serves.
    for _ in $(seq 1 100); do
      "$bin/px480n-emulatorctl" list >/dev/null 2>&1 && break
      if ! kill -0 "$stack_emulator" 2>/dev/null; then
        echo "The emulated scanner did not start:" >&2
        cat "$PX480N_ROOT/emulator.log" >&2
        stack_emulator=""
        exit 1
      fi
      sleep 0.1
    done
  fi

  if [ "${1:-}" = "--no-host" ]; then
    if [ -n "$stack_emulator" ]; then "$bin/px480n-emulatorctl" plug >/dev/null; fi
    echo "Emulated PX480n: $("$bin/px480n-emulatorctl" sheets | head -n 1)"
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
    bash "$here/scripts/install-host.sh" "$bin" 0000 0 >/dev/null
    "$bin/px480n-emulatorctl" unplug >/dev/null
    "$bin/px480n-service" start "$host" >/dev/null
    stack_service="$host"
    "$bin/px480n-emulatorctl" replug >/dev/null
    # lldcore opens the scanner only once the host has taken its arrival
    # (serial number, device-present event): a scan that came sooner would
    # find it absent.
    if ! "$bin/px480n-emulatorctl" wait-present 60; then
      echo "The host service did not take the scanner's arrival:" >&2
      cat "$PX480N_ROOT/log/service-$host.log" >&2 || true
      exit 1
    fi
    echo "Host service $host started; the scanner plugged in"
  fi
  echo "Emulated PX480n: $("$bin/px480n-emulatorctl" sheets | head -n 1)"
}
