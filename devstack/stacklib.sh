# Shared by the scripts that run on devstack/netns.sh's namespaces (sourced,
# not run): the one-stack-per-machine lock, bringing the stack up with its
# environment, ending the tunnel service a dashboard started there, and
# reading the snapshots of a dashboard behind its page host.
# shellcheck shell=bash

stack_here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
# shellcheck source=../tests/lib/checks.sh
. "$stack_here/../tests/lib/checks.sh"

# take_stack LABEL TOOL...: root, the tools and the machine's one stack (lock
# held on fd 9 until exit), or the check cannot run: a failure under CI, a
# counted skip (exit 0) elsewhere (tests/lib/checks.sh). A stack that another
# run holds is waited for, HERON_STACK_WAIT seconds (600 under CI, 0
# elsewhere); one that a killed run left (its lock free) is taken down first.
take_stack() {
  local label=$1 tool
  shift
  if ((EUID != 0)); then cannot_run "$label" "needs root"; exit 0; fi
  need_tools "$label" "$@"
  local wait=${HERON_STACK_WAIT:-0}
  [[ ${CI:-} == true ]] && wait=${HERON_STACK_WAIT:-600}
  exec 9>/run/heron-netns.lock
  if ! flock -w "$wait" 9; then
    cannot_run "$label" "another namespace stack is up and stayed up for $wait s"
    exit 0
  fi
  clear_stale_stack "$label" || { cannot_run "$label" "a stale namespace stack would not go down"; exit 0; }
}

# clear_stale_stack LABEL: with the stack's lock held, a stack still up was
# left by a killed run: it goes down. 1 when it would not.
clear_stale_stack() {
  ip netns list | grep -qw '^hv-inet' || return 0
  echo "$1: taking down a namespace stack that a killed run left"
  "$stack_here/netns.sh" down >/dev/null 2>&1 || true
  ! ip netns list | grep -qw '^hv-inet'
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

# stop_service SHARED_FOLDER: asks the tunnel service a dashboard started there
# to stop over its control socket (in HeronVPN-service beside the folder) and
# waits up to 10 s for it to end; one that ignores the request is killed by
# the id it gave in its own answer.
stop_service() {
  python3 - "$(dirname "$1")/HeronVPN-service/control" <<'PY' || true
import json, os, socket, sys, time
def ask(cmd):
    s = socket.socket(socket.AF_UNIX)
    s.settimeout(2)
    try:
        s.connect(sys.argv[1])
        s.sendall(cmd + b"\n")
        return json.loads(s.makefile().readline())
    except (OSError, ValueError):
        return None
    finally:
        s.close()
first = ask(b"stop")
if first is None:
    sys.exit(0)
end = time.time() + 10
while time.time() < end:
    if ask(b"query") is None:
        sys.exit(0)
    time.sleep(0.1)
if first.get("pid", 0) > 0:
    os.kill(first["pid"], 9)
PY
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
