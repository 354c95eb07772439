# Sourced by the commands that build.  The normal tree, build/, is the one
# the test command's first round builds and tests, and the one the user's
# commands (scan.sh, panel.sh, properties.sh, launcher.sh,
# panel-screenshots.sh) build their programs in.  Every option that changes
# what is compiled is given here, so a command never depends on how an
# earlier command, or a person by hand, configured the tree, and the two
# kinds of command never make each other recompile: a scan after the tests
# builds nothing, the tests after a scan only what the scan did not need.
normal_options=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DPX_WERROR=ON -DPX_BUILD_BENCH=OFF
                -DPX_SANITIZE=OFF -DPX_TSAN=OFF -DPX_FUZZ=OFF -DPX_THREAD_SAFETY=OFF)

# build_for_user <target>...: installs what the build needs, then builds in
# the normal tree what one of the user's commands runs (px_run_* targets of
# the top CMakeLists.txt) and nothing else: no test and no benchmark.  The
# targets built are remembered in PX_USER_BUILT, so that a command this one
# runs (panel-screenshots.sh runs panel.sh) does not configure the tree
# again.  Its lines (the installation's, ninja's) go to standard error,
# which keeps standard output for the command's own lines; with
# STACK_QUIET=1 they are shown only when it fails.  Needs $here.
build_for_user() {
  local t missing=()
  for t in "$@"; do
    case " ${PX_USER_BUILT:-} " in *" $t "*) ;; *) missing+=("$t") ;; esac
  done
  [ ${#missing[@]} -gt 0 ] || return 0
  local targets=()
  for t in "${missing[@]}"; do targets+=(--target "$t"); done
  local build=(bash -c 'cd "$0" && bash scripts/setup.sh && bash scripts/build.sh build "$@"' "$here"
               "${targets[@]}" "${normal_options[@]}")
  if [ "${STACK_QUIET:-}" = 1 ]; then
    local log status=0
    log=$(mktemp "${TMPDIR:-/tmp}/px480n-build.XXXXXX")
    "${build[@]}" >"$log" 2>&1 || status=$?
    [ "$status" -eq 0 ] || cat "$log" >&2
    rm -f "$log"
    [ "$status" -eq 0 ] || exit "$status"
  else
    "${build[@]}" >&2
  fi
  export PX_USER_BUILT="${PX_USER_BUILT:-} ${missing[*]}"
}
