# Sourced at the end of tests/netns/run.sh (its stack and helpers): a service
# killed while it has the machine changed, and the next start putting it back.
# Every wait is bounded; the whole file takes some 15 s.
rt0=$SECONDS
rresolv=/etc/netns/hv-client/resolv.conf
rsaved=$(cat "$rresolv")
recovery_cleanup() {
  if [[ -n ${svc-} ]] && kill -0 "$svc" 2>/dev/null; then kill -KILL "$svc" 2>/dev/null || true; fi
  printf '%s\n' "$rsaved" >"$rresolv"
}
trap 'recovery_cleanup; boundary_cleanup; cleanup' EXIT

rfaults=()
rbad() { rfaults+=("$*"); echo "recovery: FAILED: $*"; }
# The user's own DNS setting, distinctive down to its last byte (no final line break).
rmine=$'# the user\'s own\nnameserver 192.0.2.53\noptions ndots:2'
printf '%s' "$rmine" >"$rresolv"

rstart() {  # rstart [NAME=value...]: a service start with no spec of its own
  env ProgramData="$pd" ProgramFiles="$work/pf" LOCALAPPDATA="$work/la" HERON_SERVICE_RUN="$run" "$@" \
    ip netns exec hv-client "$build/HeronVPN" --service 2>>"$work/service.log" &
  svc=$!
}
rwait_end() {  # rwait_end: the service ends within 10 s; gives its exit status
  for _ in $(seq 100); do kill -0 "$svc" 2>/dev/null || break; sleep 0.1; done
  if kill -0 "$svc" 2>/dev/null; then kill -KILL "$svc"; fi
  local rc=0
  wait "$svc" 2>/dev/null || rc=$?
  svc=
  return "$rc"
}
# The computer as a killed tunnel leaves it: its route, its DNS, its block, its record.
rleft() {  # rleft CASE
  [[ -n $(ip netns exec hv-client ip route show "$server_ip/32") ]] || rbad "$1: no server route to begin with"
  grep -q '^nameserver 10.200.0.1' "$rresolv" || rbad "$1: the tunnel's DNS was not set"
  ip netns exec hv-client nft list table inet heron >/dev/null 2>&1 || rbad "$1: the block went with the service"
  [[ -f $run/changes.json ]] || rbad "$1: no record of the changes"
}
# A clean-up start (stop marker, no spec) and the computer as it was.
rcleanup() {  # rcleanup CASE
  : >"$shared/stop"
  rm -f "$shared/tunnel-spec.json"
  rstart
  local rc=0
  rwait_end || rc=$?
  ((rc == 0)) || rbad "$1: the clean-up start ended with $rc"
  python3 - "$run/status.json" <<'PY' || rbad "$1: the clean-up start did not report success"
import json, sys
s = json.load(open(sys.argv[1]))
sys.exit(0 if s["state"] == 1 and s["win32ExitCode"] == 0 else 1)
PY
  [[ -z $(ip netns exec hv-client ip route show "$server_ip/32") ]] || rbad "$1: the server route is left"
  [[ $(cat "$rresolv"; echo .) == "$rmine." ]] || rbad "$1: resolv.conf is not the user's: $(head -c 200 "$rresolv")"
  ! ip netns exec hv-client nft list table inet heron >/dev/null 2>&1 || rbad "$1: the firewall is left"
  ! ip netns exec hv-client ip link show Tarn >/dev/null 2>&1 || rbad "$1: the Tarn adapter is left"
  for f in stop tunnel.json tunnel-spec.json; do [[ ! -e $shared/$f ]] || rbad "$1: $f is left"; done
  [[ ! -e $run/changes.json ]] || rbad "$1: the record is left"
}

# Killed while connected, on each device; wireguard-go, a process of its own,
# must end with the service.
for dev in own wireguard-go; do
  if [[ $dev == wireguard-go ]]; then
    install -m 600 "$work/spec.json" "$shared/tunnel-spec.json"
    rstart HERON_WG_DEVICE=wireguard-go
  else
    start_service "$work/spec.json"
  fi
  if wait_handshake; then
    rleft "SIGKILL ($dev)"
    kill -KILL "$svc"
    rwait_end || true
    for _ in $(seq 30); do ip netns exec hv-client ip link show Tarn >/dev/null 2>&1 || break; sleep 0.1; done
    ! ip netns exec hv-client ip link show Tarn >/dev/null 2>&1 || rbad "SIGKILL ($dev): the device outlived the service"
    ip netns exec hv-client nft list table inet heron >/dev/null 2>&1 || rbad "SIGKILL ($dev): not blocked after the kill"
    rcleanup "SIGKILL ($dev)"
  else
    rbad "SIGKILL ($dev): the tunnel did not come up"
    kill -KILL "$svc" 2>/dev/null || true
    rwait_end || true
  fi
done

# The power gone right after a named step: the process ends at once there.
for step in dns route; do
  install -m 600 "$work/spec.json" "$shared/tunnel-spec.json"
  rstart HERON_FAULT_AFTER=$step
  rc=0
  rwait_end || rc=$?
  ((rc == 137)) || rbad "cut after $step: the service ended with $rc, not by SIGKILL"
  [[ ! -e $shared/tunnel.json ]] || [[ $step == route ]] || rbad "cut after $step: a heartbeat before the cut"
  grep -q '^nameserver 10.200.0.1' "$rresolv" || rbad "cut after $step: the tunnel's DNS was not set"
  [[ -f $run/changes.json ]] || rbad "cut after $step: no record of the changes"
  if [[ $step == route ]]; then
    [[ -n $(ip netns exec hv-client ip route show "$server_ip/32") ]] || rbad "cut after route: no server route"
  fi
  rcleanup "cut after $step"
done

# The user set a DNS of their own after the cut: the start leaves theirs.
install -m 600 "$work/spec.json" "$shared/tunnel-spec.json"
rstart HERON_FAULT_AFTER=dns
rwait_end || true
rtheirs=$'nameserver 192.0.2.99\n'
printf '%s' "$rtheirs" >"$rresolv"
: >"$shared/stop"
rstart
rwait_end || rbad "changed since: the clean-up start failed"
[[ $(cat "$rresolv"; echo .) == "$rtheirs." ]] || rbad "changed since: the user's new resolv.conf was overwritten"
[[ ! -e $run/changes.json ]] || rbad "changed since: the record is left"
printf '%s' "$rmine" >"$rresolv"

# A tunnel started over a record puts the computer back first, and its own
# clean end leaves no record.
install -m 600 "$work/spec.json" "$shared/tunnel-spec.json"
rstart HERON_FAULT_AFTER=route
rwait_end || true
start_service "$work/spec.json"
if wait_handshake; then
  kill -TERM "$svc"
  rwait_end || rbad "a tunnel over a record: its stop failed"
  [[ ! -e $run/changes.json ]] || rbad "a tunnel over a record: the record is left after a clean end"
  [[ $(cat "$rresolv"; echo .) == "$rmine." ]] || rbad "a tunnel over a record: resolv.conf is not the user's"
  [[ -z $(ip netns exec hv-client ip route show "$server_ip/32") ]] || rbad "a tunnel over a record: the route is left"
else
  rbad "a tunnel over a record did not come up"
  kill -KILL "$svc" 2>/dev/null || true
  rwait_end || true
fi

printf '%s\n' "$rsaved" >"$rresolv"
((${#rfaults[@]} == 0)) || { echo "recovery: ${#rfaults[@]} failed"; exit 1; }
echo "recovery: a killed service and a power cut after DNS and after the route: the next start put it all back ($((SECONDS - rt0)) s)"
