#!/usr/bin/env bash
# The tunnel end to end: devstack/netns.sh's namespaces, a device registered
# with the stand-in backend from the client namespace, and the real bring-up
# there against a real WireGuard server. Skips when not root or without
# wireguard-go. Usage: tests/netns/run.sh [BUILD_DIR]
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "${1:-$top/build/linux}" && pwd)

# shellcheck source=../../devstack/stacklib.sh
. "$top/devstack/stacklib.sh"
take_stack "netns test" wireguard-go wg

export HERON_NETNS_STATE=/run/heron-netns-test.$$
work=$(mktemp -d /tmp/heron-netns-test.XXXXXX)
svc=
cleanup() {
  # A failed step leaves the service running: it must not outlive the stack.
  if [[ -n $svc ]] && kill -0 "$svc" 2>/dev/null; then
    kill -TERM "$svc"
    for _ in $(seq 50); do kill -0 "$svc" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$svc" 2>/dev/null || true  # one that just ended must not stop the clean-up
  fi
  "$top/devstack/netns.sh" down
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

stack_up 2
client() { timeout 20 ip netns exec hv-client "$@"; }
api() { client curl -sS --fail-with-body --max-time 10 --cacert "$HERON_CA" "$@"; }

password=$(cat "$HERON_DEMO_PASSWORD_FILE")
token=$(api -H 'Content-Type: application/json' \
  -d "{\"email\": \"$HERON_DEMO_EMAIL\", \"password\": \"$password\"}" "$HERON_API/api/ext/login" |
  python3 -c 'import json,sys; print(json.load(sys.stdin)["token"])')
(umask 077 && wg genkey >"$work/device.key")
pub=$(wg pubkey <"$work/device.key")
address=$(api -H "Authorization: Bearer $token" -H 'Content-Type: application/json' \
  -d "{\"name\": \"netns test\", \"pubkey\": \"$pub\"}" "$HERON_API/api/devices" |
  python3 -c 'import json,sys; print(json.load(sys.stdin)["ip"])')
for n in $(seq "$HERON_NETNS_SERVERS"); do
  wg show "hvs-$n" allowed-ips | grep -q "$address/32" || { echo "hvs-$n lacks the device as a peer"; exit 1; }
done
direct=$(api "$HERON_API/api/whoami" | python3 -c 'import json,sys; print(json.load(sys.stdin)["via"])')
[[ -z $direct ]] || { echo "direct whoami says via $direct"; exit 1; }

# The spec for the first server, as the dashboard would write it.
mkdir -m 700 "$work/shared"
(umask 077 && python3 - "$HERON_NETNS_STATE/nodes.json" "$work/device.key" "$address" \
  >"$work/spec.json") <<'PY'
import json, sys
node = json.load(open(sys.argv[1]))[0]
print(json.dumps({
    "server": node["id"], "city": node["city"], "priv": open(sys.argv[2]).read().strip(),
    "peerPub": node["pubkey"], "endpoint": node["endpoint"], "port": node["port"],
    "address": sys.argv[3], "dns": ["10.200.0.1"], "mtu": 1420,
    "allowed": ["0.0.0.0/0", "::/0"], "keepalive": True}))
PY
install -m 600 "$work/spec.json" "$work/shared/tunnel-spec.json"
via_want=$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))[0]["id"])' "$HERON_NETNS_STATE/nodes.json")

# Run while the tunnel is up, inside the client namespace.
cat >"$work/check.sh" <<CHECK
#!/usr/bin/env bash
set -eu
ip route get 10.200.0.1 | grep -q 'dev Tarn' || { echo "10.200.0.1 is not routed into the tunnel"; exit 1; }
grep -q '^nameserver 10.200.0.1' /etc/resolv.conf || { echo "tunnel DNS not set"; exit 1; }
nft list table inet heron >/dev/null 2>&1 || { echo "no firewall while the tunnel is up"; exit 1; }
ping -c 2 -W 2 -q 10.200.0.1 >/dev/null || { echo "no ping through the tunnel"; exit 1; }
via=\$(curl -sS --max-time 10 --cacert "$HERON_CA" "$HERON_API/api/whoami" |
  python3 -c 'import json,sys; print(json.load(sys.stdin)["via"])')
[ "\$via" = "$via_want" ] || { echo "whoami via '\$via', want $via_want"; exit 1; }
echo "netns check: ping and whoami via \$via through the tunnel"
CHECK
chmod +x "$work/check.sh"

HERON_NETNS_SPEC="$work/shared/tunnel-spec.json" HERON_NETNS_CHECK="$work/check.sh" \
  timeout 90 ip netns exec hv-client "$build/heron_tests" --gtest_filter='NetnsTunnel.*' --gtest_brief=1
leftover=$(find "$work/shared" -mindepth 1 | head -5)
[[ -z $leftover ]] || { echo "files left behind: $leftover"; exit 1; }

# The same through the real service layer: HeronVPN --service in the client
# namespace, stopped once by a stop request (SIGTERM) and once by the marker.
pd=$work/pd
shared=$pd/HeronVPN
run=$pd/HeronVPN-service
mkdir -p "$shared"
mkdir -m 700 "$run"
# The registration names the account whose tunnel files the service takes (root here).
mkdir -p "$work/pf/HeronVPN"
printf '{"name":"HeronVPNTunnel","exe":"%s","allowedUid":0}\n' "$build/HeronVPN" >"$work/pf/HeronVPN/service.json"
chmod 644 "$work/pf/HeronVPN/service.json"
beat() {  # beat FIELD: a field of the live heartbeat, or nothing
  python3 - "$shared/tunnel.json" "$1" <<'PY' 2>/dev/null || true
import json, sys, time
b = json.load(open(sys.argv[1]))
if not b.get("error") and time.time() - b["beat"] <= 5:
    print(b.get(sys.argv[2], ""))
PY
}
start_service() {  # start_service SPEC: runs the service with that spec, sets $svc
  install -m 600 "$1" "$shared/tunnel-spec.json"
  ProgramData=$pd ProgramFiles=$work/pf LOCALAPPDATA=$work/la HERON_SERVICE_RUN=$run \
    ip netns exec hv-client "$build/HeronVPN" --service 2>>"$work/service.log" &
  svc=$!
}
wait_handshake() {
  for _ in $(seq 100); do
    hs=$(beat hs)
    [[ -n $hs && $hs != 0 ]] && return 0
    sleep 0.1
  done
  echo "no handshake within 10 s through the service"; cat "$work/service.log"; return 1
}
wait_service_end() {  # the service ends by itself within 10 s, with exit code 0
  for _ in $(seq 100); do kill -0 "$svc" 2>/dev/null || break; sleep 0.1; done
  kill -0 "$svc" 2>/dev/null && { echo "the service did not end"; kill -KILL "$svc"; return 1; }
  wait "$svc"
}
clean_after() {
  ! ip netns exec hv-client ip link show Tarn >/dev/null 2>&1 || { echo "the Tarn adapter is left behind"; exit 1; }
  for f in tunnel.json tunnel-spec.json stop; do
    [[ ! -e $shared/$f ]] || { echo "$f is left behind"; exit 1; }
  done
  ip netns exec hv-client ip route show | grep -q 'dev Tarn' && { echo "tunnel routes are left behind"; exit 1; }
  [[ -z $(ip netns exec hv-client ip route show "$server_ip/32") ]] || { echo "the server route is left behind"; exit 1; }
  ip netns exec hv-client nft list tables 2>/dev/null | grep -q 'inet heron' && { echo "the firewall is left behind"; exit 1; }
  python3 - "$run/status.json" <<'PY' || exit 1
import json, sys
s = json.load(open(sys.argv[1]))
ok = s["state"] == 1 and s["win32ExitCode"] == 0
print("service status:", s) if not ok else None
sys.exit(0 if ok else 1)
PY
}

server_ip=$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))[0]["endpoint"])' "$HERON_NETNS_STATE/nodes.json")
endpoint_seen() { ip netns exec hv-srv-1 wg show hvs-1 endpoints | awk -v k="$pub" '$1 == k {print $2}'; }

start_service "$work/spec.json"
started=$SECONDS
wait_handshake
ip netns exec hv-client "$work/check.sh"
# The client roams: its packets to the server leave from a new address. The
# server must take the new source from the next authenticated packet, and
# traffic must go on. (wireguard-go keeps the source it first used while that
# address exists, so this is for our device.)
if [[ ${HERON_WG_DEVICE-} != wireguard-go ]]; then
  [[ $(endpoint_seen) == 10.200.100.1:* ]] || { echo "server sees the client at '$(endpoint_seen)'"; exit 1; }
  ip netns exec hv-client ip addr add 10.200.100.3/24 dev hv-c0
  ip netns exec hv-client ip route change "$server_ip/32" via 10.200.100.2 dev hv-c0 src 10.200.100.3
  ip netns exec hv-client ping -c 3 -i 0.2 -W 2 -q 10.200.0.1 >/dev/null || { echo "no ping after roaming"; exit 1; }
  [[ $(endpoint_seen) == 10.200.100.3:* ]] || { echo "after roaming the server sees the client at '$(endpoint_seen)'"; exit 1; }
  ip netns exec hv-client "$work/check.sh"
  echo "netns service: the client roamed to 10.200.100.3, the server followed ($(endpoint_seen))"
fi
ip netns exec hv-client ip addr del 10.200.100.3/24 dev hv-c0 2>/dev/null || true

# The uplink swapped while a download and a ping (every 50 ms) run through
# the tunnel: the cable (hv-c0) goes down and a second network (hv-c1) brings
# the only default route. The tunnel must carry traffic again within a few
# seconds without a reconnect; the figure is the time from the change to the
# first ping answered through the tunnel again. Then the cable comes back.
"$top/devstack/netns.sh" uplink2 add
# Past its first five seconds the monitor looks once a second: the usual case.
((SECONDS - started >= 6)) || sleep $((6 - (SECONDS - started)))
timeout 40 ip netns exec hv-client curl -sS --max-time 30 --limit-rate 2M --cacert "$HERON_CA" -o /dev/null \
  -w '%{http_code} %{size_download}\n' "$HERON_API/api/speed/down?bytes=6000000" >"$work/download.txt" 2>&1 &
download=$!
timeout 20 ip netns exec hv-client ping -D -n -i 0.05 -W 1 -w 7 10.200.0.1 >"$work/ping.txt" 2>&1 &
pinger=$!
sleep 1.5
changed=$(date +%s.%N)
ip netns exec hv-client sh -c 'ip link set hv-c0 down && ip route add default via 10.200.101.2 dev hv-c1 metric 100'
done_at=$(date +%s.%N)
wait "$pinger" || true
# Answers between the two moments may still have come the old way; the first
# one after the change is done came the new way.
python3 - "$work/ping.txt" "$changed" "$done_at" <<'PY' || { cat "$work/service.log"; exit 1; }
import re, sys
changed, done = float(sys.argv[2]), float(sys.argv[3])
replies = [float(m.group(1)) for m in re.finditer(r"^\[(\d+\.\d+)\] \d+ bytes from", open(sys.argv[1]).read(), re.M)]
before = [t for t in replies if t < changed]
after = [t for t in replies if t > done]
if not before or not after:
    sys.exit(f"no ping through the tunnel {'before' if not before else 'after'} the uplink change")
back = after[0] - changed
if back > 5:
    sys.exit(f"the tunnel carried nothing for {back:.1f} s after the uplink change")
gap = max(b - a for a, b in zip(replies, replies[1:]) if b > changed)
print(f"netns service: uplink swapped; first packet through the tunnel again {back * 1000:.0f} ms after the change "
      f"(the change itself took {(done - changed) * 1000:.0f} ms; longest silence {gap * 1000:.0f} ms; "
      f"a ping every 50 ms; the monitor looks once a second)")
PY
wait "$download" || true
[[ $(cat "$work/download.txt") == "200 6000000" ]] ||
  { echo "the download across the swap: $(cat "$work/download.txt")"; exit 1; }
notes=$(beat notes)
[[ $notes == *"moved to another network (hv-c1)"* ]] || { echo "no note of the move: $notes"; exit 1; }
[[ $(endpoint_seen) == 10.200.101.1:* ]] || { echo "after the swap the server sees the client at '$(endpoint_seen)'"; exit 1; }
route=$(ip netns exec hv-client ip route show "$server_ip/32")
[[ $route == *"dev hv-c1"* && $route != *hv-c0* ]] || { echo "server route after the swap: $route"; exit 1; }
ip netns exec hv-client "$work/check.sh"
echo "netns service: a download across the swap arrived whole; the heartbeat notes the move; the server sees $(endpoint_seen)"
# Back on the cable: its default route is the better one, the Wi-Fi's goes after.
ip netns exec hv-client sh -c 'ip link set hv-c0 up && ip route add default via 10.200.100.2 dev hv-c0 metric 0'
for _ in $(seq 50); do [[ $(beat notes) == *"moved to another network (hv-c0)"* ]] && break; sleep 0.1; done
ip netns exec hv-client ip route del default dev hv-c1
ip netns exec hv-client ping -c 3 -i 0.2 -W 2 -q 10.200.0.1 >/dev/null || { echo "no ping after the cable came back"; exit 1; }
[[ $(endpoint_seen) == 10.200.100.1:* ]] || { echo "back on the cable the server sees '$(endpoint_seen)'"; exit 1; }
[[ $(grep -o 'moved to another network' <<<"$(beat notes)" | wc -l) == 1 ]] || { echo "notes: $(beat notes)"; exit 1; }
"$top/devstack/netns.sh" uplink2 del
echo "netns service: back on the cable, the tunnel followed ($(endpoint_seen))"

kill -TERM "$svc"
wait_service_end
clean_after
echo "netns service: a stop request took the tunnel down"

start_service "$work/spec.json"
wait_handshake
touch "$shared/stop"
wait_service_end
clean_after
echo "netns service: the stop marker took the tunnel down"

# A server that does not answer: the tunnel stays up without a handshake and
# unties itself once.
python3 - "$work/spec.json" >"$work/silent.json" <<'PY'
import json, sys
s = json.load(open(sys.argv[1]))
s["port"] = 9  # nothing listens there
print(json.dumps(s))
PY
start_service "$work/silent.json"
# Untied after a few seconds without a handshake; then a few more beats must
# not untie it again.
for _ in $(seq 100); do [[ $(beat notes) == *untied* ]] && break; sleep 0.1; done
for _ in 1 2; do
  at=$(beat beat)
  for _ in $(seq 30); do [[ $(beat beat) != "$at" ]] && break; sleep 0.1; done
done
notes=$(beat notes)
[[ -n $notes ]] || { echo "no live heartbeat for the silent server"; cat "$work/service.log"; exit 1; }
[[ $(beat hs) == 0 ]] || { echo "a handshake with a silent server?"; exit 1; }
n=$(grep -o 'no handshake while tied to the normal adapter; untied' <<<"$notes" | wc -l)
[[ $n == 1 ]] || { echo "untie note seen $n times: $notes"; exit 1; }
kill -TERM "$svc"
wait_service_end
clean_after
echo "netns service: a silent server leaves the tunnel up, untied once"
# shellcheck source=boundary.sh
. "$top/tests/netns/boundary.sh"
# shellcheck source=recovery.sh
. "$top/tests/netns/recovery.sh"
echo "netns test: passed"
