# Shared by the scripts that run on devstack/netns.sh's namespaces (sourced,
# not run): the one-stack-per-machine lock, bringing the stack up with its
# environment, ending the tunnel service a dashboard started there, and
# reading the snapshots of a dashboard behind its page host.
# shellcheck shell=bash

stack_here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)

# take_stack LABEL TOOL...: unless root, with the tools and the machine's one
# stack free (lock held on fd 9 until exit), says LABEL: skipped (why), exits 0.
take_stack() {
  local label=$1 tool
  shift
  if ((EUID != 0)); then echo "$label: skipped (needs root)"; exit 0; fi
  for tool in "$@"; do
    command -v "$tool" >/dev/null || { echo "$label: skipped (needs $tool)"; exit 0; }
  done
  exec 9>/run/heron-netns.lock
  if ! flock -n 9 || ip netns list | grep -qw '^hv-inet'; then
    echo "$label: skipped (another namespace stack is up)"
    exit 0
  fi
}

# stack_up N: N servers up (HERON_NETNS_STATE chosen by the caller), and the
# stack's environment (HERON_API, HERON_CA, …) exported.
stack_up() {
  "$stack_here/netns.sh" up "$1"
  set -a
  # shellcheck disable=SC1091
  . "$HERON_NETNS_STATE/env"
  set +a
}

# stop_service SHARED_FOLDER: ends the service by the id its service layer
# keeps there, waiting up to 10 s before killing it.
stop_service() {
  local svc
  svc=$(cat "$1/service/service.pid" 2>/dev/null)
  if [[ $svc =~ ^[0-9]+$ ]] && kill -TERM "$svc" 2>/dev/null; then
    for _ in $(seq 100); do kill -0 "$svc" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$svc" 2>/dev/null
  fi
  return 0
}

# q EXPR: EXPR (Python, time imported) over the last snapshot $snap as v,
# printed as JSON.
q() {
  python3 -c 'import json,sys,time; v=json.loads(sys.argv[1]); print(json.dumps(eval(sys.argv[2]), ensure_ascii=False))' \
    "$snap" "$1"
}

# until_true SECONDS EXPR: takes snapshots (the caller's `state`) until EXPR
# holds; 1 when it never did.
until_true() {
  local end=$((SECONDS + $1))
  while ((SECONDS < end)); do
    state
    [[ $(q "$2") == true ]] && return 0
    sleep 0.25
  done
  return 1
}
