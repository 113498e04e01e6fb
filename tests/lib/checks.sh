# Sourced by the test scripts: what a check does when it cannot run here.
# shellcheck shell=bash

# cannot_run LABEL WHY: under CI (CI=true) a check that cannot run is a
# failure and the script exits 1; elsewhere it says so, is counted in
# HERON_SKIPS (check.sh's list) and returns 0, and the caller moves on.
cannot_run() {
  if [[ ${CI:-} == true ]]; then
    echo "$1: FAILED: cannot run ($2)"
    exit 1
  fi
  echo "$1: skipped ($2)"
  if [[ -n ${HERON_SKIPS:-} ]]; then printf '%s (%s)\n' "$1" "$2" >>"$HERON_SKIPS"; fi
  return 0
}

# not_here LABEL WHY: a check no machine of this kind can run (a limit of the
# platform, not of this machine's set-up); said once in check.sh's summary.
not_here() {
  echo "$1: not run here: $2"
  if [[ -n ${HERON_LIMITS:-} ]]; then printf '%s: %s\n' "$1" "$2" >>"$HERON_LIMITS"; fi
  return 0
}

# need_tools LABEL TOOL...: cannot_run (and exit 0 outside CI) unless every
# TOOL is on the path.
need_tools() {
  local label=$1 tool
  shift
  for tool in "$@"; do
    command -v "$tool" >/dev/null || { cannot_run "$label" "needs $tool"; exit 0; }
  done
}
