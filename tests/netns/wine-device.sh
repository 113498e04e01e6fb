#!/usr/bin/env bash
# Our WireGuard device in the Windows build, for real under Wine, against a
# wireguard-go server. heron_wgdev.exe brings the device up as the tunnel's
# bring-up does (the seam's createAdapter and createDevice, the same
# configuration text) on the stand-in wintun.dll, whose ring heron_tunrelay
# carries to a TUN device in the client namespace. Checked: the handshake
# (seen by both sides), ping, an HTTPS download compared byte for byte, the
# IPv4 socket bound to the uplink and then untied, ping again, and close.
# Then iperf3 through it and through a wireguard-go client in the same
# namespaces, both directions: figures only, Wine and the relay limit them.
#
#   tests/netns/wine-device.sh [--iperf-seconds S] [LINUX_BUILD [WIN_BUILD]]
# Its namespaces and names are its own (unique per run); it takes no lock.
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
secs=3
while (($#)); do
  case $1 in
    --iperf-seconds) secs=$2; shift 2 ;;
    -*) echo "usage: $0 [--iperf-seconds S] [LINUX_BUILD [WIN_BUILD]]" >&2; exit 2 ;;
    *) break ;;
  esac
done
[[ $secs =~ ^[0-9]+$ ]] && ((secs <= 30)) || { echo "iperf seconds: 0 to 30" >&2; exit 2; }
linux=$(cd "${1:-$top/build/linux}" && pwd)
win=$(cd "${2:-$top/build/win}" && pwd)
label="wine device"
# shellcheck source=../lib/checks.sh
. "$top/tests/lib/checks.sh"
if ((EUID != 0)); then cannot_run "$label" "needs root"; exit 0; fi
need_tools "$label" wine wineserver wireguard-go wg curl openssl python3 ping
for f in "$linux/heron_tunrelay" "$win/heron_wgdev.exe" "$win/fakewintun/wintun.dll"; do
  [[ -f $f ]] || { echo "$label: $f is missing (build it first)"; exit 1; }
done

tag=$$
srv=hwd-s-$tag cli=hwd-c-$tag
sdev=hwds$tag tun=hwdt$tag gdev=hwdg$tag
work=$(mktemp -d /tmp/heron-wine-device.XXXXXX)
export WINEPREFIX=$work/prefix WINEDLLOVERRIDES="mscoree,mshtml=" WINEDEBUG=-all WINEARCH=win64
pids=()
started=$SECONDS

cleanup() {
  set +e
  local p
  for p in "${pids[@]}"; do kill -TERM "$p" 2>/dev/null; done
  for p in "${pids[@]}"; do
    for _ in $(seq 30); do kill -0 "$p" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$p" 2>/dev/null
  done
  # Our own prefix's server, and whatever is left in our own namespaces.
  [[ -d $WINEPREFIX ]] && wineserver -k >/dev/null 2>&1
  for ns in "$cli" "$srv"; do
    ip netns pids "$ns" 2>/dev/null | xargs -r kill -KILL 2>/dev/null
    ip netns del "$ns" 2>/dev/null
  done
  for d in "$sdev" "$gdev"; do
    [[ -S /var/run/wireguard/$d.sock ]] && rm -f "/var/run/wireguard/$d.sock"
  done
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

die() {
  echo "$label: FAILED: $*"
  for f in wgdev.log relay.err boot.log; do
    [[ -s $work/$f ]] && { echo "--- $f"; tr -d '\r' <"$work/$f" | grep -av '^fixme:' | tail -n 20; }
  done
  exit 1
}
in_cli() { ip netns exec "$cli" "$@"; }
in_srv() { ip netns exec "$srv" "$@"; }
winpath() { printf 'Z:%s' "${1//\//\\}"; }

# wait_line SECONDS PATTERN: until the device's log has a line matching.
wait_line() {
  local end=$((SECONDS + $1))
  while ((SECONDS < end)); do
    tr -d '\r' <"$work/wgdev.log" | grep -aq -- "$2" && return 0
    tr -d '\r' <"$work/wgdev.log" | grep -aq '^wgdev: failed' && die "$(tr -d '\r' <"$work/wgdev.log" | grep -a '^wgdev: failed')"
    if ! kill -0 "$wgpid" 2>/dev/null; then
      # It may have written the line just before it ended.
      tr -d '\r' <"$work/wgdev.log" | grep -aq -- "$2" && return 0
      die "heron_wgdev.exe ended before \"$2\""
    fi
    sleep 0.1
  done
  die "no \"$2\" within $1 s"
}

# The Wine prefix boots inside the client namespace (the server makes every
# socket, so it must live there) while the rest is set up.
ip netns add "$cli"
ip netns add "$srv"
(in_cli wineboot -i && in_cli wine reg add 'HKCU\Software\Wine\WineDbg' /v ShowCrashDialog /t REG_DWORD /d 0 /f &&
  in_cli wineserver -w) >"$work/boot.log" 2>&1 &
boot=$!

ip link add "hwdv$tag" netns "$cli" type veth peer name "hwdw$tag" netns "$srv"
for ns in "$cli" "$srv"; do ip -n "$ns" link set lo up; done
ip -n "$cli" addr add 10.241.0.2/24 dev "hwdv$tag"
ip -n "$srv" addr add 10.241.0.1/24 dev "hwdw$tag"
ip -n "$cli" link set "hwdv$tag" up
ip -n "$srv" link set "hwdw$tag" up
# The uplink the device binds to is the one with the default route.
ip -n "$cli" route add default via 10.241.0.1

(umask 077
  wg genkey >"$work/server.key"
  wg genkey >"$work/client.key"
  wg genkey >"$work/ref.key")
spub=$(wg pubkey <"$work/server.key")
cpub=$(wg pubkey <"$work/client.key")
rpub=$(wg pubkey <"$work/ref.key")
# Started by `ip netns exec` itself (no function around it), so $! is the
# process to end.
ip netns exec "$srv" wireguard-go -f "$sdev" >"$work/server.log" 2>&1 &
pids+=($!)
for _ in $(seq 50); do [[ -S /var/run/wireguard/$sdev.sock ]] && break; sleep 0.1; done
in_srv wg set "$sdev" listen-port 51820 private-key "$work/server.key" \
  peer "$cpub" allowed-ips 10.242.0.2/32 peer "$rpub" allowed-ips 10.242.0.3/32
ip -n "$srv" addr add 10.242.0.1/24 dev "$sdev"
ip -n "$srv" link set "$sdev" mtu 1420 up

# HTTPS on the server's tunnel address: a random blob, fetched and compared.
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 1 -subj /CN=wine-device \
  -addext subjectAltName=IP:10.242.0.1 -keyout "$work/key.pem" -out "$work/cert.pem" >/dev/null 2>&1
head -c 300000 /dev/urandom >"$work/blob"
ip netns exec "$srv" python3 -c '
import http.server, ssl, sys
blob = open(sys.argv[2] + "/blob", "rb").read()
class H(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        self.send_response(200)
        self.send_header("Content-Length", str(len(blob)))
        self.end_headers()
        self.wfile.write(blob)
    def log_message(self, *a):
        pass
s = http.server.ThreadingHTTPServer((sys.argv[1], 8443), H)
c = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
c.load_cert_chain(sys.argv[2] + "/cert.pem", sys.argv[2] + "/key.pem")
s.socket = c.wrap_socket(s.socket, server_side=True)
s.serve_forever()
' 10.242.0.1 "$work" >"$work/https.log" 2>&1 &
pids+=($!)

# The adapter's far side: a TUN device in the client namespace.
ip netns exec "$cli" "$linux/heron_tunrelay" "$tun" >"$work/relay.out" 2>"$work/relay.err" &
relay=$!
pids+=("$relay")
for _ in $(seq 50); do grep -q '^ready ' "$work/relay.out" 2>/dev/null && break; sleep 0.1; done
port=$(sed -n 's/^ready //p' "$work/relay.out")
[[ $port =~ ^[0-9]+$ ]] || die "heron_tunrelay did not start"
ip -n "$cli" addr add 10.242.0.2/24 dev "$tun"
ip -n "$cli" link set "$tun" mtu 1420 up

(umask 077 && cat >"$work/dev.conf" <<EOF
private=$(cat "$work/client.key")
peer=$spub
endpoint=10.241.0.1:51820
allowed=10.242.0.0/24
mtu=1420
EOF
)
mkdir -p "$work/ctl"

wait $boot || die "the Wine prefix did not boot"
in_cli wineserver -p >"$work/wineserver.log" 2>&1
mkdir -p "$WINEPREFIX/drive_c/heron"
ln -s "$win/heron_wgdev.exe" "$win/fakewintun/wintun.dll" "$WINEPREFIX/drive_c/heron/"
echo "$label: set up after $((SECONDS - started)) s"

: >"$work/wgdev.log"
ip netns exec "$cli" env HERON_FAKE_WINTUN="127.0.0.1:$port" wine 'C:\heron\heron_wgdev.exe' \
  --config "$(winpath "$work/dev.conf")" --control "$(winpath "$work/ctl")" --bind --seconds 150 \
  >"$work/wgdev.log" 2>&1 </dev/null &
wgpid=$!
pids+=("$wgpid")
wait_line 60 '^wgdev: ready in'
tr -d '\r' <"$work/wgdev.log" | grep -a '^wgdev: \(bound\|ready\)' | sed "s/^wgdev:/$label:/"

in_cli ping -c 3 -i 0.3 -W 5 10.242.0.1 >"$work/ping.log" || die "no ping through the tunnel: $(tail -n 2 "$work/ping.log")"
wait_line 10 '^wgdev: first handshake'
echo "$label: $(tr -d '\r' <"$work/wgdev.log" | grep -a '^wgdev: first handshake' | sed 's/^wgdev: //'); ping $(tail -n 1 "$work/ping.log")"
hs=$(in_srv wg show "$sdev" latest-handshakes | awk -v k="$cpub" '$1 == k {print $2}')
[[ ${hs:-0} != 0 ]] || die "the server saw no handshake"
in_cli curl -sS --max-time 30 --cacert "$work/cert.pem" -o "$work/got" https://10.242.0.1:8443/blob ||
  die "no HTTPS through the tunnel"
cmp -s "$work/blob" "$work/got" || die "the HTTPS download differs from what the server sent"
echo "$label: HTTPS through the tunnel: $(stat -c %s "$work/got") bytes, identical"

touch "$work/ctl/untie"
wait_line 10 '^wgdev: untied'
in_cli ping -c 2 -i 0.3 -W 5 10.242.0.1 >"$work/ping2.log" || die "no ping after untying"
echo "$label: untied; ping still passes"

# iperf DIR: Mbit/s and bytes received by the far side (DIR "" up, -R down).
iperf() {
  ip netns exec "$srv" timeout $((secs + 15)) iperf3 -s -1 -B 10.242.0.1 >/dev/null 2>&1 &
  local s=$!
  sleep 0.3
  local out
  # shellcheck disable=SC2086 # $1 is empty or -R
  out=$(in_cli timeout $((secs + 15)) iperf3 -J -c 10.242.0.1 -t "$secs" $1 2>/dev/null) || true
  wait "$s" 2>/dev/null || true
  python3 -c 'import json,sys
try:
  r = json.loads(sys.stdin.read())["end"]["sum_received"]; print("%.1f %d" % (r["bits_per_second"] / 1e6, r["bytes"]))
except Exception: print("0 0")' <<<"$out"
}
# ticks PID...: CPU time (user + system) in clock ticks; mb PID: peak resident MB.
ticks() {
  local t=0 p
  for p in "$@"; do t=$((t + $(awk '{print $14 + $15}' "/proc/$p/stat" 2>/dev/null || echo 0))); done
  echo "$t"
}
mb() { awk '/VmHWM/ {printf "%.1f", $2 / 1024}' "/proc/$1/status" 2>/dev/null || echo 0; }
# s/GB for TICKS over BYTES.
per_gb() { python3 -c "print('%.1f' % ($1 / $(getconf CLK_TCK) / max($2 / 1e9, 1e-9)))"; }
have_iperf=0
command -v iperf3 >/dev/null && ((secs > 0)) && have_iperf=1
if ((have_iperf)); then
  # Wine's server does much of Winsock's work: its CPU time counts too.
  wsrv=
  for p in $(ip netns pids "$cli"); do
    if [[ $(cat "/proc/$p/comm" 2>/dev/null) == wineserver* ]]; then wsrv=$p; break; fi
  done
  c0=$(ticks "$wgpid") s0=$(ticks "$wsrv")
  read -r wine_up b1 < <(iperf "")
  read -r wine_down b2 < <(iperf -R)
  wine_cpu="$(per_gb $(($(ticks "$wgpid") - c0)) $((b1 + b2))) + $(per_gb $(($(ticks "$wsrv") - s0)) $((b1 + b2)))"
  wine_mb=$(mb "$wgpid")
fi

touch "$work/ctl/stop"
wait_line 20 '^wgdev: ok'
for _ in $(seq 100); do kill -0 "$wgpid" 2>/dev/null || break; sleep 0.1; done
kill -0 "$wgpid" 2>/dev/null && die "heron_wgdev.exe did not exit after close"
echo "$label: $(tr -d '\r' <"$work/wgdev.log" | grep -a '^wgdev: closed' | sed 's/^wgdev: //'); $(tr -d '\r' <"$work/wgdev.log" | grep -a '^wgdev: ok' | sed 's/^wgdev: ok //')"
kill -TERM "$relay"
wait "$relay" 2>/dev/null || true
echo "$label: $(sed -n 's/^tunrelay: //p' "$work/relay.err")"

if ((have_iperf)); then
  # The same path with wireguard-go as the client, for scale.
  ip netns exec "$cli" wireguard-go -f "$gdev" >"$work/ref.log" 2>&1 &
  gopid=$!
  pids+=("$gopid")
  for _ in $(seq 50); do [[ -S /var/run/wireguard/$gdev.sock ]] && break; sleep 0.1; done
  in_cli wg set "$gdev" private-key "$work/ref.key" peer "$spub" endpoint 10.241.0.1:51820 allowed-ips 10.242.0.0/24
  ip -n "$cli" addr add 10.242.0.3/24 dev "$gdev"
  ip -n "$cli" link set "$gdev" mtu 1420 up
  in_cli ping -c 1 -W 5 10.242.0.1 >/dev/null || die "the wireguard-go client got no ping through"
  c0=$(ticks "$gopid")
  read -r ref_up b1 < <(iperf "")
  read -r ref_down b2 < <(iperf -R)
  ref_cpu=$(per_gb $(($(ticks "$gopid") - c0)) $((b1 + b2)))
  ratio=$(python3 -c "print('%.2f/%.2f' % ($wine_up / max($ref_up, 1e-9), $wine_down / max($ref_down, 1e-9)))")
  echo "$label: iperf3 ${secs}s each way (figures only, not judged):"
  echo "$label:   Windows build under Wine: $wine_up/$wine_down Mbit/s up/down, CPU $wine_cpu s/GB (process + wineserver), peak $wine_mb MB"
  echo "$label:   wireguard-go client:      $ref_up/$ref_down Mbit/s up/down, CPU $ref_cpu s/GB, peak $(mb "$gopid") MB"
  echo "$label:   ratio $ratio"
fi
echo "$label: passed after $((SECONDS - started)) s"
