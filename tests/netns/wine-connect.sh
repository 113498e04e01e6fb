#!/usr/bin/env bash
# HeronVPN.exe's whole connect, for real under Wine: the Windows development
# build's dashboard runs behind its page host in the client namespace of
# devstack/netns.sh, signed in against the stand-in backend. A connect runs
# its set-up elevated, registers and starts the tunnel service with Wine's
# service manager, and the service runs the whole bring-up: the adapter is a
# TUN device (the stand-in wintun.dll and heron_tunrelay), the IP Helper
# writes are carried out in the namespace (the stand-in IP Helper and its
# netrelay.py), the firewall is recorded by the stand-in filtering engine.
# Checked: verified traffic through the server, the speed test, an uplink
# change, a disconnect that leaves nothing behind, the adapter removed under a
# running tunnel, a killed service, a second connect. Closes with
# 'N passed, N failed'; figures beside the Linux build's in the same stack.
#
#   tests/netns/wine-connect.sh [LINUX_BUILD [WIN_BUILD]]
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
linux=$(cd "${1:-$top/build/linux}" && pwd)
win=$(cd "${2:-$top/build/win}" && pwd)
label="wine connect"

# shellcheck source=../../devstack/stacklib.sh
. "$top/devstack/stacklib.sh"
need_tools "$label" wine wineserver curl openssl python3 sha256sum
for f in "$linux/heron_tunrelay" "$linux/HeronVPN" "$win/HeronVPN.exe" "$win/fakewintun/wintun.dll" \
  "$win/standins/heron-iphlpapi.dll" "$win/standins/heron-fwpuclnt.dll"; do
  [[ -f $f ]] || { echo "$label: $f is missing (build it first)"; exit 1; }
done
take_stack "$label" wireguard-go wg

export HERON_NETNS_STATE=/run/heron-netns-wine.$$
# Wine's certificate check cannot match an address: the backend goes by a name.
export HERON_NETNS_API_NAME=api.tarn.test
# The speed test after each connect runs through the tunnel at a pace Wine keeps.
export HERON_NETNS_SPEED_MBPS=${HERON_NETNS_SPEED_MBPS:-20}
work=$(mktemp -d /tmp/heron-wine-connect.XXXXXX)
export WINEPREFIX=$work/prefix WINEDLLOVERRIDES="mscoree,mshtml=" WINEDEBUG=-all WINEARCH=win64
pids=()
dash= tunrelay= netrelay=
started=$SECONDS
passed=0 failed=0

cleanup() {
  set +e
  local p
  [[ -n $dash ]] && kill -TERM "$dash" 2>/dev/null
  for p in "${pids[@]}"; do kill -TERM "$p" 2>/dev/null; done
  for p in "${pids[@]}"; do
    for _ in $(seq 30); do kill -0 "$p" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$p" 2>/dev/null
  done
  [[ -d $WINEPREFIX ]] && timeout 20 ip netns exec hv-client wineserver -k >/dev/null 2>&1
  "$top/devstack/netns.sh" down >/dev/null 2>&1
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

in_client() { timeout 30 ip netns exec hv-client "$@"; }
winpath() { printf 'Z:%s' "${1//\//\\}"; }
ms_now() { local t=${EPOCHREALTIME/./}; echo $((t / 1000)); }
show_logs() {
  local f
  for f in dashboard.log netrelay.log tunrelay.log fwp.log; do
    [[ -s $work/$f ]] && { echo "--- $f"; tr -d '\r' <"$work/$f" | grep -av '^fixme:' | tail -n 25; }
  done
  [[ -f $shared/tunnel.json ]] && { echo "--- tunnel.json"; cat "$shared/tunnel.json"; echo; }
  return 0
}
fail() {
  echo "$label: FAILED: $*"
  echo "-- last snapshot: ${snap-}"
  show_logs
  failed=$((failed + 1))
  echo "$label: $passed passed, $failed failed"
  exit 1
}
ok() { passed=$((passed + 1)); echo "$label: $* ($((SECONDS - started)) s)"; }

stack_up 2

# The adapter's far side and the IP Helper's writes, both in the client
# namespace; the service's process finds them through the environment the
# prefix boots with (Wine's service manager hands its own on to services).
in_client true
ip netns exec hv-client "$linux/heron_tunrelay" Tarn --on-demand >"$work/tunrelay.out" 2>"$work/tunrelay.log" &
tunrelay=$!
pids+=("$tunrelay")
echo '{}' >"$work/faults.json"
ip netns exec hv-client python3 "$top/tests/windows/fakeiphlpapi/netrelay.py" --faults "$work/faults.json" \
  >"$work/netrelay.out" 2>"$work/netrelay.log" &
netrelay=$!
pids+=("$netrelay")
for _ in $(seq 50); do
  grep -q '^ready ' "$work/tunrelay.out" 2>/dev/null && grep -q '^ready ' "$work/netrelay.out" 2>/dev/null && break
  sleep 0.1
done
tun_port=$(sed -n 's/^ready //p' "$work/tunrelay.out")
net_port=$(sed -n 's/^ready //p' "$work/netrelay.out")
[[ $tun_port =~ ^[0-9]+$ ]] || fail "heron_tunrelay did not start"
[[ $net_port =~ ^[0-9]+$ ]] || fail "netrelay.py did not start"

mkdir -p "$work/dist" "$work/prefix"
cp "$win/HeronVPN.exe" "$win/fakewintun/wintun.dll" "$work/dist/"
cp "$win/standins/heron-iphlpapi.dll" "$win/standins/heron-fwpuclnt.dll" "$work/dist/"
export HERON_FAKE_WINTUN=127.0.0.1:$tun_port HERON_FAKE_IPHLPAPI=127.0.0.1:$net_port
export HERON_IPHLPAPI_DLL=$(winpath "$work/dist/heron-iphlpapi.dll")
export HERON_FWPUCLNT_DLL=$(winpath "$work/dist/heron-fwpuclnt.dll")
export HERON_FAKE_FWP_LOG=$(winpath "$work/fwp.log")
in_client wineboot -i >"$work/boot.log" 2>&1 || fail "the Wine prefix did not boot: $(tail -n 3 "$work/boot.log")"
in_client wine reg add 'HKCU\Software\Wine\WineDbg' /v ShowCrashDialog /t REG_DWORD /d 0 /f >>"$work/boot.log" 2>&1
in_client winecfg -v win10 >>"$work/boot.log" 2>&1
in_client wineserver -w
ip netns exec hv-client wineserver -p >"$work/wineserver.log" 2>&1
shared=$WINEPREFIX/drive_c/ProgramData/HeronVPN
ok "prefix booted in the client namespace"

page_port=$(in_client python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
token=$(openssl rand -hex 24)
page=http://127.0.0.1:$page_port
start_dash() {
  : >"$work/dashboard.out"
  ip netns exec hv-client env HERON_API="$HERON_API" HERON_CA="$(winpath "$HERON_CA")" \
    HERON_PAGE_HOST="127.0.0.1:$page_port" HERON_PAGE_TOKEN="$token" \
    HERON_DRIVER_SHA256="$(sha256sum "$work/dist/wintun.dll" | cut -d' ' -f1)" \
    wine "$(winpath "$work/dist/HeronVPN.exe")" >"$work/dashboard.out" 2>>"$work/dashboard.log" </dev/null &
  dash=$!
  for _ in $(seq 300); do grep -aq '^page host:' "$work/dashboard.out" 2>/dev/null && break; sleep 0.1; done
  grep -aq '^page host:' "$work/dashboard.out" || fail "the dashboard did not start"
}
start_dash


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

password=$(cat "$HERON_DEMO_PASSWORD_FILE")
hv hv_login "$(python3 -c 'import json,sys; print(json.dumps(sys.argv[1:]))' "$HERON_DEMO_EMAIL" "$password")" >/dev/null
until_true 30 "v['signedIn'] and v['busy'] == '' and len(v['servers'] or []) == $HERON_NETNS_SERVERS" ||
  fail "not signed in with $HERON_NETNS_SERVERS servers"
ok "signed in, $HERON_NETNS_SERVERS servers listed"

beat_field() {  # beat_field NAME: a field of the heartbeat, or nothing
  python3 -c 'import json,sys; print(json.load(open(sys.argv[1])).get(sys.argv[2], ""))' "$shared/tunnel.json" "$1" 2>/dev/null || true
}
beat_live() {
  python3 - "$shared/tunnel.json" <<'PY' 2>/dev/null
import json, sys, time
b = json.load(open(sys.argv[1]))
sys.exit(0 if not b.get("error") and time.time() - b["beat"] <= 5 else 1)
PY
}
# What the stand-in filtering engine has in force: "ENGINES FILTERS BLOCKS".
fw_now() {
  python3 - "$work/fwp.log.state" <<'PY'
import json, sys
try:
    st = json.load(open(sys.argv[1]))
except (OSError, ValueError):
    print("0 0 0"); sys.exit()
f = st.get("filters", [])
print(st.get("engines", 0), len(f), sum(1 for x in f if "BLOCK" in str(x.get("action", "")).upper()))
PY
}
tarn_routes() { ip netns exec hv-client ip -4 route show dev Tarn 2>/dev/null | awk '{print $1}' | sort | tr '\n' ' '; }
server_route() { ip netns exec hv-client ip -4 route show "$1/32" 2>/dev/null; }
resolv=/etc/netns/hv-client/resolv.conf
cp "$resolv" "$work/resolv.orig"
ping_tunnel() { in_client ping -q -c1 -W2 10.200.0.1 >/dev/null 2>&1; }
speed_done() {  # the speed test that follows a connect begun at $1 (s), waited out
  until_true 15 "v['speed']['running'] or v['speed']['at'] >= $1" || fail "no speed test followed the connect"
  until_true 60 "not v['speed']['running']" || fail "the speed test after the connect did not finish"
}
# A verified connect, with the times from the click to the first handshake
# and to the verification in hs_ms and ok_ms.
connect_to() {  # connect_to ID|""
  local t0 end
  hs_ms=0 ok_ms=0
  t0=$(ms_now)
  hv hv_connect "[\"$1\"]" >/dev/null
  end=$((SECONDS + 60))
  while ((SECONDS < end)); do
    state
    ((hs_ms == 0)) && [[ $(beat_field hs) =~ ^[1-9] ]] && hs_ms=$(($(ms_now) - t0))
    [[ $(q "v['error']") != '""' ]] && fail "the connect to ${1:-the automatic choice} ended with $(q "v['error']")"
    if [[ $(q "v['connected'] and v['verified'] and v['busy'] == ''") == true ]]; then
      ok_ms=$(($(ms_now) - t0))
      break
    fi
    sleep 0.05
  done
  ((ok_ms > 0)) || fail "no verified connect to ${1:-the automatic choice} within 60 s"
  ((hs_ms > 0)) || hs_ms=$ok_ms
}
down_cleanly() {  # after a disconnect: nothing of the tunnel is left (but a server route named as known)
  local why=$1 srv=$2 known=${3-}
  ! adapter_up || fail "$why: the Tarn adapter is still there"
  ! beat_live || fail "$why: the heartbeat is still live"
  [[ ! -e $shared/tunnel-spec.json ]] || fail "$why: tunnel-spec.json is left behind"
  [[ -z $(server_route "$srv") || $(server_route "$srv") == "$known" ]] ||
    fail "$why: the server route is left: $(server_route "$srv")"
  cmp -s "$resolv" "$work/resolv.orig" || fail "$why: resolv.conf was not put back: $(cat "$resolv")"
  [[ $(ip netns exec hv-client ip -4 addr show | grep -c '10\.66\.') == 0 ]] || fail "$why: a tunnel address is left"
  [[ $(fw_now) == "0 0 0" ]] || fail "$why: the firewall is still up (engines, filters, blocks: $(fw_now))"
}

auto=$(q "min([s for s in v['servers'] if s['cc'] == v['servers'][0]['cc']], key=lambda s: s['load'])['id']" | tr -d '"')
other=$(q "[s['id'] for s in v['servers'] if s['id'] != '$auto'][0]" | tr -d '"')

# The first connect meets the faults of a real machine: the adapter's IP
# interfaces arrive late, and its address is held by another (disconnected)
# adapter, as another VPN's would be.
echo '{"lateIf": "Tarn", "lateIfMs": 1500}' >"$work/faults.json"
ip link add hvx0 netns hv-client type veth peer name hvx1 netns hv-client
ip netns exec hv-client ip addr add 10.66.0.2/32 dev hvx0
t0=$(date +%s)
connect_to ""
wine_hs=$hs_ms wine_ok=$ok_ms
[[ $(q "v['server']") == "\"$auto\"" ]] || fail "the automatic choice connected to $(q "v['server']"), not $auto"
[[ $(whoami_via) == "$auto" ]] || fail "whoami does not come through $auto"
adapter_up || fail "connected without a Tarn adapter"
[[ $(ip netns exec hv-client ip -4 addr show dev Tarn) == *10.66.0.2/32* ]] || fail "the tunnel address is not on Tarn"
[[ $(ip netns exec hv-client ip -4 addr show dev hvx0) != *10.66.0.2* ]] || fail "the other adapter kept the tunnel address"
echo '{}' >"$work/faults.json"
ok "the automatic choice $auto connected (adapter late, address taken from a disconnected adapter): first handshake $wine_hs ms and verified $wine_ok ms after the click; whoami via $auto"

srv_ip=$(q "[s['endpoint'] for s in v['servers'] if s['id'] == '$auto'][0]" | tr -d '"')
[[ $(tarn_routes) == "0.0.0.0/1 128.0.0.0/1 " ]] || fail "routes on Tarn: $(tarn_routes)"
[[ $(server_route "$srv_ip") == *"via 10.200.100.2 dev hv-c0"* ]] || fail "server route: $(server_route "$srv_ip")"
[[ $(ip netns exec hv-client cat /sys/class/net/Tarn/mtu) == 1420 ]] || fail "Tarn's MTU is $(ip netns exec hv-client cat /sys/class/net/Tarn/mtu)"
grep -q '^nameserver 1\.1\.1\.1' "$resolv" || fail "resolv.conf does not name the tunnel's resolver: $(cat "$resolv")"
read -r engines filters blocks < <(fw_now)
((engines == 1 && filters > 0 && blocks > 0)) || fail "the firewall in force: $engines engines, $filters filters, $blocks blocks"
[[ $(beat_field notes) == *"firewall up"* ]] || fail "the heartbeat does not say the firewall is up: $(beat_field notes)"
ok "routes 0.0.0.0/1 and 128.0.0.0/1 on Tarn, $srv_ip by the uplink, MTU 1420, DNS 1.1.1.1, firewall up ($filters filters, $blocks of them blocks)"

speed_done "$t0"
[[ $(q "v['speed']['via']") == "\"$auto\"" && $(q "v['speed']['down'] > 0 and v['speed']['up'] > 0") == true ]] ||
  fail "the speed test after the connect: $(q "v['speed']")"
ok "the speed test through the tunnel: $(q "round(v['speed']['down'], 1)") Mbit/s down, $(q "round(v['speed']['up'], 1)") up (the backend holds each connection to $HERON_NETNS_SPEED_MBPS)"

# iperf3 through the tunnel to the "internet", with the service's and Wine's
# server's CPU time: figures only.
svc_unix_pid() {  # the tunnel service's Linux process, or nothing
  local p c
  for p in $(ip netns pids hv-client); do
    c=$(tr '\0' ' ' <"/proc/$p/cmdline" 2>/dev/null | tr 'A-Z' 'a-z') || continue
    [[ $c == *heronvpn.exe*--service* ]] && { echo "$p"; return 0; }
  done
  return 0
}
ticks() {
  local t=0 p
  for p in "$@"; do t=$((t + $(awk '{print $14 + $15}' "/proc/$p/stat" 2>/dev/null || echo 0))); done
  echo "$t"
}
iperf() {  # iperf SECONDS [-R]: "Mbit/s bytes"
  ip netns exec hv-inet timeout $(($1 + 15)) iperf3 -s -1 -B 10.200.0.1 -p 5201 >/dev/null 2>&1 &
  local s=$! out
  sleep 0.3
  out=$(in_client timeout $(($1 + 15)) iperf3 -J -c 10.200.0.1 -p 5201 -t "$1" ${2-} 2>/dev/null) || true
  wait "$s" 2>/dev/null || true
  python3 -c 'import json,sys
try:
  r = json.loads(sys.stdin.read())["end"]["sum_received"]; print("%.1f %d" % (r["bits_per_second"] / 1e6, r["bytes"]))
except Exception: print("0 0")' <<<"$out"
}
per_gb() { python3 -c "print('%.1f' % ($1 / $(getconf CLK_TCK) / max($2 / 1e9, 1e-9)))"; }
wine_iperf=
if command -v iperf3 >/dev/null; then
  svc=$(svc_unix_pid)
  [[ -n $svc ]] || fail "no tunnel service process in the client namespace"
  wsrv=$(for p in $(ip netns pids hv-client); do [[ $(cat "/proc/$p/comm" 2>/dev/null) == wineserver* ]] && echo "$p"; done | head -1 || true)
  c0=$(ticks "$svc") s0=$(ticks "$wsrv")
  read -r up b1 < <(iperf 3)
  read -r down b2 < <(iperf 3 -R)
  wine_iperf="$up/$down Mbit/s up/down, CPU $(per_gb $(($(ticks "$svc") - c0)) $((b1 + b2))) + $(per_gb $(($(ticks "$wsrv") - s0)) $((b1 + b2))) s/GB (service + wineserver)"
fi

# The uplink swapped under the running tunnel: the cable goes down and a
# second network brings the only default route; the tunnel follows.
"$top/devstack/netns.sh" uplink2 add
ip netns exec hv-client sh -c 'ip link set hv-c0 down && ip route add default via 10.200.101.2 dev hv-c1 metric 100'
changed=$(ms_now) back=0
for _ in $(seq 100); do
  if ping_tunnel; then back=$(($(ms_now) - changed)); break; fi
  sleep 0.1
done
((back > 0)) || fail "the tunnel carried nothing for 12 s after the uplink change"
for _ in $(seq 30); do [[ $(server_route "$srv_ip") == *"dev hv-c1"* ]] && break; sleep 0.1; done
[[ $(server_route "$srv_ip") == *"via 10.200.101.2 dev hv-c1"* ]] || fail "the server route after the swap: $(server_route "$srv_ip")"
[[ $(beat_field notes) == *"moved to another network"* ]] || fail "no note of the move: $(beat_field notes)"
[[ $(whoami_via) == "$auto" ]] || fail "whoami does not come through $auto after the swap"
ok "the uplink swapped to hv-c1: the tunnel carried a ping again $back ms after the change, the server route followed"
ip netns exec hv-client sh -c 'ip link set hv-c0 up && ip route add default via 10.200.100.2 dev hv-c0 metric 0'
for _ in $(seq 50); do [[ $(server_route "$srv_ip") == *"dev hv-c0"* ]] && break; sleep 0.1; done
ip netns exec hv-client ip route del default dev hv-c1 2>/dev/null || true
"$top/devstack/netns.sh" uplink2 del
[[ $(server_route "$srv_ip") == *"dev hv-c0"* ]] || fail "back on the cable, the server route is $(server_route "$srv_ip")"
ping_tunnel || fail "no ping through the tunnel back on the cable"
ok "back on the cable, the tunnel followed"

hv hv_disconnect >/dev/null
until_true 40 "not v['connected'] and v['busy'] == ''" || fail "still connected 40 s after the disconnect"
[[ $(q "v['error']") == '""' ]] || fail "the disconnect ended with $(q "v['error']")"
down_cleanly "the disconnect" "$srv_ip"
ok "disconnected: no adapter, route, address, DNS change or firewall left"

# A second connect, by id; then the adapter is removed under it.
connect_to "$other"
hs2=$hs_ms ok2=$ok_ms
[[ $(whoami_via) == "$other" ]] || fail "whoami does not come through $other"
ok "the second connect, to $other: first handshake $hs2 ms, verified $ok2 ms after the click"
# (while the speed test that follows the connect still runs)
srv2_ip=$(q "[s['endpoint'] for s in v['servers'] if s['id'] == '$other'][0]" | tr -d '"')
gone_at=$(ms_now)
ip netns exec hv-client ip link del Tarn
for _ in $(seq 100); do [[ -n $(beat_field error) ]] && break; sleep 0.1; done
[[ -n $(beat_field error) ]] || fail "the service's heartbeat has no error 10 s after its adapter went"
beat_ms=$(($(ms_now) - gone_at))
# The dashboard learns it at its next refresh.
until_true 45 "not v['connected'] and v['error'] != ''" || fail "the dashboard still shows a tunnel 45 s after its adapter went"
ok "the adapter removed under the tunnel: after $beat_ms ms the service ended it with \"$(beat_field error)\"; $(($(ms_now) - gone_at)) ms after it the dashboard says $(q "v['error']")"
hv hv_disconnect >/dev/null
until_true 40 "not v['connected'] and v['busy'] == ''" || fail "no disconnect after the adapter went"
down_cleanly "after the adapter went" "$srv2_ip"
ok "after it, nothing of the tunnel is left"

# A killed service: the adapter goes with its process, and the next connect
# runs the service again.
connect_to "$auto"
svc=$(svc_unix_pid)
[[ -n $svc ]] || fail "no tunnel service process"
kill -KILL "$svc"
for _ in $(seq 50); do adapter_up || break; sleep 0.1; done
! adapter_up || fail "the Tarn adapter outlived the killed service"
for _ in $(seq 20); do cmp -s "$resolv" "$work/resolv.orig" && break; sleep 0.1; done
cmp -s "$resolv" "$work/resolv.orig" || fail "the killed service's DNS is left"
until_true 45 "not v['connected']" || fail "the dashboard still shows a tunnel 45 s after the service was killed"
left=$(server_route "$srv_ip")
ok "kill -9 of the service: its adapter and DNS went with it; the dashboard shows it down${left:+; its server route is left: $left}"
# Wine's service manager never learns that the process ended (it keeps
# reporting RUNNING, and a stop cannot reach it); Windows' does. So Wine
# starts again, as after a restart, and the dashboard with it, still signed in.
kill -TERM "$dash" 2>/dev/null; wait "$dash" 2>/dev/null || true
timeout 30 ip netns exec hv-client wineserver -k >/dev/null 2>&1 || true
ip netns exec hv-client wineserver -p >"$work/wineserver.log" 2>&1
start_dash
until_true 30 "v['signedIn'] and v['busy'] == '' and len(v['servers'] or []) > 0" || fail "not signed in after Wine started again"
connect_to "$auto"
ok3=$ok_ms
[[ $(whoami_via) == "$auto" ]] || fail "whoami does not come through $auto after the killed service"
hv hv_disconnect >/dev/null
until_true 40 "not v['connected'] and v['busy'] == ''" || fail "no disconnect after the reconnect"
# The next start undid what the killed one's record names, so no route is left.
down_cleanly "the disconnect after the killed service" "$srv_ip"
ok "the next start of the service connected (verified $ok3 ms after the click) and its disconnect left nothing${left:+, also not the server route the killed one left}"

# The Linux build in the same namespaces, for scale.
hv hv_logout >/dev/null
until_true 30 "not v['signedIn'] and v['busy'] == ''" || fail "no sign-out"
kill -TERM "$dash" 2>/dev/null; wait "$dash" 2>/dev/null || true
dash=
mkdir -p "$work/lx/local" "$work/lx/pd" "$work/lx/pf" "$work/lx/tmp"
ip netns exec hv-client env LOCALAPPDATA="$work/lx/local" ProgramData="$work/lx/pd" ProgramFiles="$work/lx/pf" \
  TMPDIR="$work/lx/tmp" HERON_PAGE_HOST="127.0.0.1:$page_port" HERON_PAGE_TOKEN="$token" \
  "$linux/HeronVPN" >"$work/linux.out" 2>"$work/linux.log" &
dash=$!
for _ in $(seq 100); do grep -q '^page host:' "$work/linux.out" 2>/dev/null && break; sleep 0.1; done
grep -q '^page host:' "$work/linux.out" || fail "the Linux dashboard did not start"
shared=$work/lx/pd/HeronVPN
hv hv_login "$(python3 -c 'import json,sys; print(json.dumps(sys.argv[1:]))' "$HERON_DEMO_EMAIL" "$password")" >/dev/null
until_true 30 "v['signedIn'] and v['busy'] == ''" || fail "the Linux build did not sign in"
t0=$(date +%s)
connect_to "$auto"
lx_hs=$hs_ms lx_ok=$ok_ms
speed_done "$t0"
lx_iperf=
if command -v iperf3 >/dev/null; then
  svc=$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["pid"])' "$shared/tunnel.json")
  c0=$(ticks "$svc")
  read -r up b1 < <(iperf 3)
  read -r down b2 < <(iperf 3 -R)
  lx_iperf="$up/$down Mbit/s up/down, CPU $(per_gb $(($(ticks "$svc") - c0)) $((b1 + b2))) s/GB (service)"
fi
hv hv_disconnect >/dev/null
until_true 40 "not v['connected'] and v['busy'] == ''" || fail "the Linux build did not disconnect"
stop_service "$shared"
echo "$label: figures (printed, not judged):"
echo "$label:   click to first handshake / verified: Windows build under Wine $wine_hs / $wine_ok ms (set-up included), again $hs2 / $ok2 ms; Linux build $lx_hs / $lx_ok ms"
[[ -n $wine_iperf ]] && echo "$label:   iperf3 3 s each way through the tunnel: Windows build under Wine $wine_iperf; Linux build $lx_iperf"
echo "$label: $passed passed, $failed failed"
