# The allowed account (nobody, uid 65534) against the root service, on the
# stack tests/netns/run.sh brought up; sourced by it, after its own cases.
# The real set-up makes the folders; each description is written as that
# account; the service runs from the installed copy, as root. Another account
# that shares nobody's primary group (uid 4242, group nogroup) must get nowhere.
atk=$(mktemp -d /tmp/heron-boundary.XXXXXX)
chmod 755 "$atk"
apd=$atk/pd
ashared=$apd/HeronVPN
arun=$apd/HeronVPN-service
# Run from the test's own folder: a core dump would land here.
acwd=$atk/cwd
mkdir -p "$atk/pf" "$atk/tmp" "$atk/la" "$acwd"
boundary_cleanup() {
  if [[ -n ${svc-} ]] && kill -0 "$svc" 2>/dev/null; then kill -KILL "$svc" 2>/dev/null || true; fi
  rm -rf "$atk"
}
trap 'boundary_cleanup; cleanup' EXIT

# What went wrong, all of it: every case runs, the first failure ends nothing.
faults=()
bad() { faults+=("$*"); echo "boundary: FAILED: $*"; }
as_user() { setpriv --reuid=65534 --regid=65534 --clear-groups "$@"; }
as_mate() { setpriv --reuid=4242 --regid=65534 --clear-groups "$@"; }
aenv=(env ProgramData="$apd" ProgramFiles="$atk/pf" LOCALAPPDATA="$atk/la"
  TMPDIR="$atk/tmp")

"${aenv[@]}" "$build/HeronVPN" --install 65534 ||
  { echo "boundary: the set-up failed: $(cat "$atk/tmp/heronvpn-setup-error.txt" 2>/dev/null)"; exit 1; }
installed=$atk/pf/HeronVPN/HeronVPN
mkdir -p -m 700 "$arun"

# The shared folder: nobody may use it, nobody's group-mates may not.
as_user sh -c ": >'$ashared/probe' && rm '$ashared/probe'" || { echo "boundary: the allowed account can't use the shared folder"; exit 1; }
for what in "ls $ashared" ": >$ashared/stop"; do
  if as_mate sh -c "$what" 2>/dev/null; then bad "a group-mate could: $what"; fi
done
rm -f "$ashared/stop"
echo "boundary: the shared folder admits uid 65534; its group-mate uid 4242 was tried"

put_spec() {  # put_spec FILE: the description, written by the allowed account
  as_user sh -c 'umask 077 && cat >"$1"' _ "$ashared/tunnel-spec.json" <"$1"
}
astart() {
  (cd "$acwd" && exec "${aenv[@]}" HERON_SERVICE_RUN="$arun" ip netns exec hv-client "$installed" --service \
    2>>"$atk/service.log") &
  svc=$!
}
abeat() {  # abeat FIELD: the field of the heartbeat, live or not
  python3 - "$ashared/tunnel.json" "$1" <<'PY' 2>/dev/null || true
import json, sys
print(json.load(open(sys.argv[1])).get(sys.argv[2], ""))
PY
}
# spec_with NAME PYTHON: the good description changed by the statements
# over s (a dict), or replaced by what they print when they print.
spec_with() {
  python3 - "$work/spec.json" "$2" >"$atk/$1.json" <<'PY'
import json, sys
s = json.load(open(sys.argv[1]))
out = None
exec(sys.argv[2])
print(out if out is not None else json.dumps(s))
PY
}

gateway=$(ip netns exec hv-client ip -4 route show default | awk '{print $3; exit}')
uplink_net=$(ip netns exec hv-client ip -4 -o addr show dev hv-c0 | awk '{print $4; exit}')
[[ -n $gateway && -n $uplink_net ]] || { echo "boundary: no uplink in the client namespace"; exit 1; }
neighbour=${uplink_net%.*/*}.77

# Each refused description: the service writes an error heartbeat (the
# pattern), takes the file, brings nothing up, ends by itself (no signal) and
# leaves no core.
refusals=(
  "port-overflow|out='{\"port\": 1e400}'|."
  "port-huge|s['port'] = 117356|port"
  "port-negative|s['port'] = -13716|port"
  "port-zero|s['port'] = 0|port"
  "mtu-negative|s['mtu'] = -1|MTU|mtu"
  "mtu-min|s['mtu'] = -9223372036854775808|MTU|mtu"
  "long-number|out = json.dumps(s)[:-1] + ', \"x\": ' + '9' * 400 + '}'|."
  "duplicate-key|out = json.dumps(s)[:-1] + ', \"port\": ' + str(s['port']) + '}'|."
  "endpoint-nul|s['endpoint'] += '\\u0000.example'|endpoint|server"
  "address-neighbour|s['address'] = '$neighbour'|address"
  "address-gateway|s['address'] = '$gateway'|address"
  "address-loopback|s['address'] = '127.0.0.2'|address"
  "allowed-uplink|s['allowed'] = ['$uplink_net']|$uplink_net|route|allowed"
  "endpoint-localhost|s['endpoint'] = 'localhost'|server|endpoint"
  "endpoint-loopback|s['endpoint'] = '127.0.0.1'|server|endpoint"
  "endpoint-broadcast|s['endpoint'] = '255.255.255.255'|server|endpoint"
  "endpoint-multicast|s['endpoint'] = '224.0.0.1'|server|endpoint"
  "endpoint-zero|s['endpoint'] = '0.0.0.0'|server|endpoint"
  "endpoint-gateway|s['endpoint'] = '$gateway'|server|endpoint"
  "dns-loopback|s['dns'] = ['127.0.0.1']|resolver"
  "oversize|s['city'] = 'x' * 70000|too large"
)
refused=0
for row in "${refusals[@]}"; do
  IFS='|' read -r name change want <<<"$row"
  spec_with "$name" "$change"
  rm -f "$ashared/tunnel.json"
  put_spec "$atk/$name.json"
  astart
  for _ in $(seq 100); do kill -0 "$svc" 2>/dev/null || break; sleep 0.05; done
  if kill -0 "$svc" 2>/dev/null; then
    bad "$name: the service brought up a tunnel it should have refused"
    as_user sh -c ": >'$ashared/stop'"
    for _ in $(seq 100); do kill -0 "$svc" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$svc" 2>/dev/null || true
  fi
  rc=0; wait "$svc" || rc=$?
  svc=
  err=$(abeat error)
  ((rc < 128)) || bad "$name: the service died by signal $((rc - 128))"
  if [[ -z $err ]]; then bad "$name: no error heartbeat"
  elif ! grep -Eq -- "$want" <<<"$err"; then bad "$name: error \"$err\", want /$want/"
  fi
  [[ ! -e $ashared/tunnel-spec.json ]] || { bad "$name: the description was left in the folder"; rm -f "$ashared/tunnel-spec.json"; }
  ! ip netns exec hv-client ip link show Tarn >/dev/null 2>&1 || bad "$name: a Tarn adapter is left"
  if [[ -n $(find "$acwd" -mindepth 1 | head -1) ]]; then bad "$name: the service left $(ls "$acwd") in its working folder"; rm -rf "${acwd:?}"/*; fi
  refused=$((refused + 1))
  echo "boundary: $name: $err"
done
echo "boundary: $refused refusals tried (an error heartbeat, no crash, no core, nothing brought up)"

# A good description from the allowed account: the tunnel comes up, the
# service runs from /, only the allowed account reads the heartbeat, and its
# stop marker ends the tunnel.
put_spec "$work/spec.json"
astart
for _ in $(seq 100); do [[ $(abeat hs) =~ ^[1-9] ]] && break; sleep 0.1; done
if [[ $(abeat hs) =~ ^[1-9] ]]; then
  cwd=$(readlink "/proc/$svc/cwd")
  [[ $cwd == / ]] || bad "the service runs in $cwd"
  as_user cat "$ashared/tunnel.json" >/dev/null || bad "the allowed account can't read the heartbeat"
  if as_mate cat "$ashared/tunnel.json" >/dev/null 2>&1; then bad "a group-mate read the heartbeat"; fi
  if as_mate sh -c ": >'$ashared/stop'" 2>/dev/null; then bad "a group-mate made the stop marker"; fi
  kill -0 "$svc" 2>/dev/null || bad "the tunnel ended early"
  as_user sh -c ": >'$ashared/stop'"
  for _ in $(seq 100); do kill -0 "$svc" 2>/dev/null || break; sleep 0.1; done
  kill -0 "$svc" 2>/dev/null && bad "the allowed account's stop marker did not end the tunnel"
else
  bad "no handshake for the allowed account's tunnel: $(abeat error) $(tail -3 "$atk/service.log")"
fi
kill -KILL "$svc" 2>/dev/null || true
wait "$svc" 2>/dev/null || true
svc=
! ip netns exec hv-client ip link show Tarn >/dev/null 2>&1 || bad "the Tarn adapter is left"
echo "boundary: the allowed account's tunnel: up, its heartbeat and stop marker tried against a group-mate"
((${#faults[@]} == 0)) || { echo "boundary: ${#faults[@]} failed"; exit 1; }
echo "boundary: passed"
