#!/usr/bin/env bash
# The connect flow for real: the dashboard runs in the client namespace of
# devstack/netns.sh behind its page host, so its set-up, the service layer and
# wireguard-go all run there; the cases drive it through the page functions.
# Skips when not root or without wireguard-go. Usage: tests/netns/connect.sh [BUILD_DIR]
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "${1:-$top/build/linux}" && pwd)

# shellcheck source=../../devstack/stacklib.sh
. "$top/devstack/stacklib.sh"
take_stack "connect test" wireguard-go wg

export HERON_NETNS_STATE=/run/heron-netns-connect.$$
work=$(mktemp -d /tmp/heron-netns-connect.XXXXXX)
shared=$work/pd/HeronVPN
dash=
cleanup() {
  set +e
  if [[ -n $dash ]]; then kill -TERM "$dash" 2>/dev/null; wait "$dash" 2>/dev/null; fi
  stop_service "$shared"  # the one the dashboard started
  "$top/devstack/netns.sh" down
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

stack_up 2
in_client() { timeout 30 ip netns exec hv-client "$@"; }

started=$SECONDS
case_done() { echo "connect test: $* ($((SECONDS - started)) s)"; }
fail() {
  echo "connect test: FAILED: $*"
  echo "-- last snapshot: ${snap-}"
  echo "-- dashboard log:"; tail -n 30 "$work/dashboard.log" 2>/dev/null
  echo "-- service log:"; tail -n 30 "$work/service.log" 2>/dev/null
  exit 1
}

mkdir -p "$work/local" "$work/pd" "$work/pf" "$work/tmp"
page_port=$(in_client python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
token=$(openssl rand -hex 24)
page=http://127.0.0.1:$page_port
# ip netns exec and env both exec, so $! is the dashboard itself.
ip netns exec hv-client env LOCALAPPDATA="$work/local" ProgramData="$work/pd" ProgramFiles="$work/pf" \
  TMPDIR="$work/tmp" HERON_PAGE_HOST="127.0.0.1:$page_port" HERON_PAGE_TOKEN="$token" \
  "$build/HeronVPN" >"$work/dashboard.out" 2>"$work/dashboard.log" &
dash=$!
for _ in $(seq 100); do grep -q '^page host:' "$work/dashboard.out" 2>/dev/null && break; sleep 0.1; done
grep -q '^page host:' "$work/dashboard.out" || fail "the dashboard did not start"

hv() {  # hv NAME [JSON-ARRAY]: the function's JSON result
  in_client curl -sS --max-time 20 -H "Authorization: Bearer $token" -H 'Content-Type: application/json' \
    --data "${2:-[]}" "$page/hv/$1"
}
state() { snap=$(hv hv_state) || fail "hv_state did not answer"; }
whoami_via() {
  in_client curl -sS --max-time 10 --cacert "$HERON_CA" "$HERON_API/api/whoami" |
    python3 -c 'import json,sys; print(json.load(sys.stdin)["via"])'
}
adapter_up() { ip netns exec hv-client ip link show Tarn >/dev/null 2>&1; }
beat_live() {
  python3 - "$shared/tunnel.json" <<'PY' 2>/dev/null
import json, sys, time
b = json.load(open(sys.argv[1]))
sys.exit(0 if not b.get("error") and time.time() - b["beat"] <= 5 else 1)
PY
}
# A connect's outcome: connected to want with nothing busy and no error.
connected_to() {
  until_true 20 "v['busy'] != '' or v['connected'] and v['server'] == '$1' and v['error'] == ''" ||
    fail "the connect to $1 never started"
  until_true 30 "v['connected'] and v['busy'] == '' and v['server'] == '$1' or v['error'] != ''" ||
    fail "no connect to $1 within 30 s"
  [[ $(q "v['error']") == '""' ]] || fail "the connect to $1 ended with $(q "v['error']")"
  [[ $(q "v['connected']") == true ]] || fail "not connected to $1"
  adapter_up || fail "connected to $1 without a Tarn adapter"
}
# The speed test that follows every connect, waited out so the next case
# does not share the tunnel with it.
speed_done() {  # speed_done T0: the test that followed a connect begun at T0
  until_true 10 "v['speed']['running'] or v['speed']['at'] >= $1" || fail "no speed test followed the connect"
  until_true 40 "not v['speed']['running']" || fail "the speed test after the connect did not finish"
}
down_cleanly() {  # the tunnel is gone: no adapter, no live heartbeat, no description left
  ! adapter_up || fail "$1: the Tarn adapter is still there"
  ! beat_live || fail "$1: the heartbeat is still live"
  [[ ! -e $shared/tunnel-spec.json ]] || fail "$1: tunnel-spec.json is left behind"
}

# Sign-in.
password=$(cat "$HERON_DEMO_PASSWORD_FILE")
hv hv_login "$(python3 -c 'import json,sys; print(json.dumps(sys.argv[1:]))' "$HERON_DEMO_EMAIL" "$password")" >/dev/null
until_true 20 "v['signedIn'] and v['busy'] == '' and len(v['servers'] or []) == $HERON_NETNS_SERVERS" ||
  fail "not signed in with $HERON_NETNS_SERVERS servers"
[[ $(q "v['error']") == '""' ]] || fail "sign-in error $(q "v['error']")"
case_done "signed in, $HERON_NETNS_SERVERS servers listed"

# The automatic choice: with no US server listed, the least-loaded server of
# the first listed server's country.
auto=$(q "min([s for s in v['servers'] if s['cc'] == v['servers'][0]['cc']], key=lambda s: s['load'])['id']" | tr -d '"')
other=$(q "[s['id'] for s in v['servers'] if s['id'] != '$auto'][0]" | tr -d '"')

# Connect with the automatic choice.
t0=$(date +%s)
hv hv_connect '[""]' >/dev/null
connected_to "$auto"
until_true 20 "v['verified']" || fail "the connect to $auto was never verified"
[[ $(whoami_via) == "$auto" ]] || fail "whoami does not come through $auto"
ms=$(q "v['connectMs']")
((ms > 0)) || fail "connectMs is $ms"
rx0=$(q "v['rx']") tx0=$(q "v['tx']")
in_client curl -sS --max-time 20 --cacert "$HERON_CA" -o /dev/null "$HERON_API/api/speed/down?bytes=3000000" ||
  fail "download through the tunnel"
head -c 1000000 /dev/zero | in_client curl -sS --max-time 20 --cacert "$HERON_CA" -o /dev/null \
  --data-binary @- "$HERON_API/api/speed/up" || fail "upload through the tunnel"
until_true 5 "v['rx'] >= $rx0 + 3000000 and v['tx'] >= $tx0 + 1000000" ||
  fail "the live counters did not follow 3 MB down and 1 MB up (rx $rx0 → $(q "v['rx']"), tx $tx0 → $(q "v['tx']"))"
speed_done "$t0"
[[ $(q "v['speed']['via']") == "\"$auto\"" && $(q "v['speed']['down'] > 0") == true ]] ||
  fail "the speed test after the connect: $(q "v['speed']")"
case_done "automatic choice $auto connected in $ms ms, verified, counters moving, whoami via $auto"

# Connect to the other server by id, from a running tunnel.
hv hv_connect "[\"$other\"]" >/dev/null
connected_to "$other"
until_true 20 "v['verified']" || fail "the connect to $other was never verified"
[[ $(whoami_via) == "$other" ]] || fail "whoami does not come through $other"
case_done "by id $other connected, verified, whoami via $other"

# A disconnect while another connect is under way (that connect is still
# stopping the running tunnel): the disconnect, the later of the two, has the
# last word.
hv hv_connect "[\"$auto\"]" >/dev/null
until_true 10 "v['busy'] != ''" || fail "the connect to $auto never started"
hv hv_disconnect >/dev/null
until_true 40 "not v['connected'] and v['busy'] == ''" || fail "still connected or busy after the disconnect"
down_cleanly "disconnect during a connect"
# A connect that went on would hand over within about 10 s; stay past that.
sleep 11
state
[[ $(q "not v['connected'] and v['busy'] == '' and v['error'] == ''") == true ]] ||
  fail "the overtaken connect came back or left a message"
! adapter_up || fail "a tunnel is up after the disconnect"
[[ $(whoami_via) == "" ]] || fail "whoami still comes through a server after the disconnect"
case_done "a disconnect during a connect leaves the tunnel down, with no message"

# Pause: hv_pause comes with its own build step; without it the cases skip.
# A call with no argument tells a bound function (wrong count) from none.
pause_bound=
if in_client curl -s --max-time 10 -H "Authorization: Bearer $token" --data '[]' "$page/hv/hv_pause" |
  grep -q 'takes 1 argument'; then pause_bound=yes; fi

if [[ -n $pause_bound ]]; then
  hv hv_connect "[\"$auto\"]" >/dev/null
  connected_to "$auto"

  # A one-minute pause while connected: down now, up again to the same server.
  hv hv_pause '[1]' >/dev/null
  until_true 40 "not v['connected'] and v['busy'] == '' and v['pausedUntil'] > 0" || fail "the pause did not disconnect"
  down_cleanly "pause"
  sleep 0.5  # the pause sets pausedUntil again just after its disconnect ends
  state
  left=$(q "v['pausedUntil'] - int(time.time())")
  ((left >= 55 && left <= 61)) || fail "pausedUntil is $left s ahead, not about 60"
  paused_at=$SECONDS
  until_true 80 "v['connected'] and v['busy'] == ''" || fail "the tunnel did not come back after the pause"
  ((SECONDS - paused_at >= 55)) || fail "the tunnel came back after $((SECONDS - paused_at)) s, before the minute was over"
  [[ $(q "v['server']") == "\"$auto\"" && $(q "v['pausedUntil']") == 0 ]] ||
    fail "after the pause: server $(q "v['server']"), pausedUntil $(q "v['pausedUntil']")"
  adapter_up || fail "connected after the pause without a Tarn adapter"
  case_done "a one-minute pause took the tunnel down and brought it back to $auto by itself"

  # A pause, then a connect by hand: the connect stands once the old timer's minute is over.
  hv hv_pause '[1]' >/dev/null
  until_true 40 "not v['connected'] and v['busy'] == '' and v['pausedUntil'] > 0" || fail "the second pause did not disconnect"
  sleep 0.5
  state
  until_old=$(q "v['pausedUntil']")
  hv hv_connect "[\"$other\"]" >/dev/null
  connected_to "$other"
  [[ $(q "v['pausedUntil']") == 0 ]] || fail "a connect by hand left pausedUntil at $(q "v['pausedUntil']")"
  since=$(q "v['since']")
  while (($(date +%s) < until_old + 4)); do sleep 1; done
  state
  [[ $(q "v['connected'] and v['server'] == '$other' and v['since'] == $since and v['pausedUntil'] == 0 and v['busy'] == ''") == true ]] ||
    fail "the old pause timer changed the tunnel"
  [[ $(whoami_via) == "$other" ]] || fail "whoami no longer via $other after the old timer"
  case_done "a connect by hand during a pause stands after the old timer's minute"
else
  case_done "pause cases skipped (hv_pause is not bound in this build)"
  hv hv_connect "[\"$auto\"]" >/dev/null
  connected_to "$auto"
fi

# Sign-out while connected stops the tunnel first.
hv hv_logout >/dev/null
until_true 40 "not v['signedIn'] and v['busy'] == ''" || fail "not signed out"
[[ $(q "v['connected']") == false ]] || fail "still connected after the sign-out"
down_cleanly "sign-out"
case_done "sign-out while connected stopped the tunnel first"
echo "connect test: passed"
