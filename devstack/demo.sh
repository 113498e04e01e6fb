#!/usr/bin/env bash
# The program's main job. As root with wireguard-go: devstack/netns.sh's
# namespaces (the stand-in backend, two WireGuard servers, a client), the
# dashboard inside the client namespace behind its page host, signed in,
# connected with the automatic choice, a speed test through the tunnel, and a
# disconnect. Otherwise: the backend and the dashboard on this machine's
# loopback, signed in only. Stays up (Ctrl-C ends it) unless --once is given,
# in which case it checks every step and exits 0 or 1.
#
#   devstack/demo.sh [--once] [--bin PATH-TO-HeronVPN]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
top=$(cd "$here/.." && pwd)
# shellcheck source=stacklib.sh
. "$here/stacklib.sh"
once=
bin=$top/build/linux/HeronVPN
while (($#)); do
  case $1 in
    --once) once=1; shift ;;
    --bin) bin=$2; shift 2 ;;
    *) echo "usage: $0 [--once] [--bin PATH]" >&2; exit 2 ;;
  esac
done
if [[ ! -x $bin && $bin == "$top/build/linux/HeronVPN" ]]; then
  # A fresh clone: what the Linux program and the demo need, then the program.
  need=(cmake ninja-build g++ ccache pkg-config python3 openssl sqlite3 curl nlohmann-json3-dev
    libcurl4-openssl-dev libgcrypt20-dev libgtest-dev libbenchmark-dev libwebkit2gtk-4.1-dev libgtk-3-dev
    libmnl-dev wireguard-go wireguard-tools iproute2 iputils-ping iptables iperf3 nftables)
  missing=()
  for p in "${need[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
  done
  if ((${#missing[@]})); then
    ((EUID == 0)) || { echo "demo: the build needs ${missing[*]}; run this as root to install them" >&2; exit 1; }
    echo "demo: installing ${missing[*]}"
    DEBIAN_FRONTEND=noninteractive apt-get update -qq
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
  fi
  echo "demo: building $bin (a few minutes the first time)"
  cmake -S "$top" -B "$top/build/linux" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  ninja -C "$top/build/linux" HeronVPN >/dev/null || { echo "demo: the build failed" >&2; exit 1; }
fi
[[ -x $bin ]] || { echo "no program at $bin" >&2; exit 1; }
bin=$(cd "$(dirname "$bin")" && pwd)/$(basename "$bin")

step() { printf '\n== %s\n' "$*"; }

# The connect part needs the namespaces: root, wireguard-go and the one stack
# this machine can hold. Without them the demo signs in only; under CI (and
# with --once, as the test command runs it) that is a failure, elsewhere a
# counted skip.
netns=
why=
if ((EUID != 0)); then
  why="not running as root"
elif ! command -v wireguard-go >/dev/null || ! command -v wg >/dev/null; then
  why="wireguard-go and wireguard-tools are not installed"
else
  exec 9>/run/heron-netns.lock
  # Another run (a test, another demo) may hold the stack for a while.
  wait=60
  [[ ${CI:-} == true ]] && wait=600
  if flock -w "$wait" 9; then
    if clear_stale_stack demo; then netns=1; else why="a stale namespace stack would not go down"; fi
  else
    why="another namespace stack is up on this machine"
  fi
fi
if [[ -z $netns ]]; then
  if [[ -n $once ]]; then cannot_run "demo: the connect part" "$why"; else echo "demo: the connect part is skipped ($why)"; fi
fi

work=$(mktemp -d /tmp/tarn-demo.XXXXXX)
pids=()
cleanup() {
  set +e
  for p in "${pids[@]}"; do kill -TERM "$p" 2>/dev/null; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null; done
  if [[ -n $netns ]]; then
    stop_service "$work/programdata/HeronVPN"  # the one the dashboard started
    "$here/netns.sh" down
  fi
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

in_client=()
if [[ -n $netns ]]; then
  step "bringing up the namespaces: backend, two WireGuard servers, a client"
  export HERON_NETNS_STATE=/run/heron-netns-demo.$$
  stack_up 2
  HERON_DEMO_PASSWORD=$(cat "$HERON_DEMO_PASSWORD_FILE")
  export HERON_DEMO_PASSWORD
  api=$HERON_API
  ca=$HERON_CA
  in_client=(ip netns exec hv-client)
  echo "backend $api (in hv-inet), servers $HERON_NETNS_SERVERS, the dashboard runs in hv-client"
else
  echo "demo: signing in only"
  export HERON_DEMO_EMAIL=demo@tarn.example
  export HERON_DEMO_PASSWORD=${HERON_DEMO_PASSWORD:-$(openssl rand -base64 12 | tr '+/' '-_')}
  step "starting the stand-in backend"
  python3 "$here/backend.py" --port 0 --port-file "$work/backend.port" --state "$work/backend" \
    >"$work/backend.out" 2>"$work/backend.log" &
  pids+=($!)
  for _ in $(seq 100); do [[ -s $work/backend.port ]] && break; sleep 0.1; done
  [[ -s $work/backend.port ]] || { cat "$work/backend.log" >&2; echo "backend did not start" >&2; exit 1; }
  api=https://127.0.0.1:$(cat "$work/backend.port")
  ca=$work/backend/ca.pem
  echo "backend $api, CA $ca"
fi

step "starting the dashboard behind its page host"
# Free on this machine's loopback too, where the page is forwarded under the same port.
page_port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
token=$(openssl rand -hex 24)
mkdir -p "$work/local" "$work/programdata" "$work/programfiles" "$work/tmp"
# ip netns exec and env both exec, so the pid kept is the dashboard's.
"${in_client[@]}" env LOCALAPPDATA="$work/local" ProgramData="$work/programdata" ProgramFiles="$work/programfiles" \
  TMPDIR="$work/tmp" HERON_API="$api" HERON_CA="$ca" HERON_PAGE_HOST="127.0.0.1:$page_port" HERON_PAGE_TOKEN="$token" \
  "$bin" >"$work/dashboard.out" 2>"$work/dashboard.log" &
dash=$!
pids+=($dash)
page=http://127.0.0.1:$page_port
for _ in $(seq 100); do grep -q '^page host:' "$work/dashboard.out" 2>/dev/null && break; sleep 0.1; done
grep -q '^page host:' "$work/dashboard.out" || { cat "$work/dashboard.log" >&2; echo "dashboard did not start" >&2; exit 1; }
echo "page host $page${netns:+ (inside hv-client)}"

hv() {  # hv NAME [JSON-ARRAY]
  "${in_client[@]}" curl -fsS --max-time 30 -H "Authorization: Bearer $token" -H 'Content-Type: application/json' \
    --data "${2:-[]}" "$page/hv/$1"
}
snap=
state() { snap=$(hv hv_state); }
failed() {
  echo "demo: $*" >&2
  tail -n 30 "$work/dashboard.log" >&2
  exit 1
}
# In --once every step must hold; a person watching gets the report and the stack stays up.
check() { [[ -z $once ]] && { echo "  (this step did not go as expected: $*)"; return 0; }; failed "$*"; }

step "signed out"
state
q "v['signedIn']"

step "signing in as $HERON_DEMO_EMAIL"
login=$(python3 -c 'import json,os; print(json.dumps([os.environ["HERON_DEMO_EMAIL"], os.environ["HERON_DEMO_PASSWORD"]]))')
hv hv_login "$login" >/dev/null
until_true 20 "v['signedIn'] and v['busy'] == ''" || true

step "snapshot"
python3 -m json.tool <<<"$snap"
[[ $(q "bool(v['signedIn'] and not v['error'] and v['servers'] and v['email'] == 'demo@tarn.example' and v['plan'])") == true ]] ||
  check "the dashboard did not reach the signed-in state"
summary="signed in, $(q "len(v['servers'] or [])") servers listed"

step "asking Pebble, checking a link, running a file in the sandbox"
hv hv_chat '["Is public Wi-Fi safe with Tarn?"]' >/dev/null
until_true 25 "bool(v['chat']) and not v['chatBusy']" || true
[[ $(q "(v['chat'] or [{}])[-1].get('role') == 'assistant'") == true ]] || check "Pebble did not answer: $(q "v['chat']")"
echo "Pebble: $(q "(v['chat'] or [{}])[-1].get('text', '')")"
echo "credits: $(q "v['credits']")"
hv hv_link '["http://paypa1.example-login.test/verify"]' >/dev/null
until_true 25 "bool(v['link']) and not v['link'].get('running')" || true
[[ $(q "bool(v['link'].get('verdict'))") == true ]] || check "the link check did not answer: $(q "v['link']")"
echo "link: $(q "v['link']['verdict'] + ': ' + v['link']['summary']")"
eicar=$(python3 -c 'import base64; print(base64.b64encode(rb"X5O!P%@AP[4\PZX54(P^)7CC)7}$EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*").decode())')
hv hv_sandbox "[\"eicar.com\", \"$eicar\"]" >/dev/null
# The first poll comes right after the upload, the next 15 seconds later.
until_true 40 "(v['sandbox'] or {}).get('state') in ('done', 'failed') or 'error' in (v['sandbox'] or {})" || true
[[ $(q "(v['sandbox'] or {}).get('verdict') == 'malicious'") == true ]] || check "the sandbox report did not arrive: $(q "v['sandbox']")"
echo "sandbox: $(q "v['sandbox'].get('verdict', '') + ', ' + v['sandbox'].get('summary', '')")"
until_true 10 "bool(v['sandboxQuota'])" || true
echo "allowance: $(q "v['sandboxQuota']")"
summary+=", Pebble answered, a link and a file were checked"

if [[ -n $netns ]]; then
  step "connecting with the automatic choice"
  hv hv_connect '[""]' >/dev/null
  until_true 30 "v['connected'] and v['busy'] == '' or bool(v['error'])" || true
  [[ $(q "v['connected'] and not v['error']") == true ]] || check "no connect: $(q "v['error']")"
  server=$(q "v['server']" | tr -d '"')
  echo "connected to $server in $(q "v['connectMs']") ms; waiting for the backend to see us arrive through it"
  until_true 20 "v['verified']" || check "the connect was never verified"

  step "snapshot while connected"
  python3 -c '
import json, sys
v = json.loads(sys.argv[1])
here = next((s for s in v["servers"] or [] if s["id"] == v["server"]), {})
print(json.dumps({k: v[k] for k in ("connected", "verified", "server", "since", "connectMs", "rx", "tx", "beat", "handshake")}, indent=2))
print("Protected through", here.get("city", "?") if v["verified"] else "(not verified)")' "$snap"
  rx0=$(q "v['rx']")
  sleep 2
  state
  echo "live counters: rx $rx0 → $(q "v['rx']") bytes, tx $(q "v['tx']") bytes"

  step "speed test through the tunnel"
  until_true 5 "v['speed']['running']" || true
  if [[ $(q "v['speed']['running']") == true ]]; then
    echo "a speed test is already running (one follows every connect); waiting for its figures"
  else
    hv hv_speedtest >/dev/null
  fi
  until_true 5 "v['speed']['running']" || true
  while [[ $(q "v['speed']['running']") == true ]]; do
    echo "  $(q "v['speed']['stage']" | tr -d '"')"
    until_true 30 "v['speed']['stage'] != $(q "v['speed']['stage']") or not v['speed']['running']" || break
  done
  [[ $(q "not v['speed']['running'] and v['speed']['via'] == '$server' and v['speed']['down'] > 0 and v['speed']['up'] > 0") == true ]] ||
    check "no speed test through the tunnel: $(q "v['speed']")"
  down=$(q "round(v['speed']['down'], 1)") up=$(q "round(v['speed']['up'], 1)")
  echo "download $down Mbps, upload $up Mbps, through $(q "v['speed']['via']")"

  step "disconnecting"
  hv hv_disconnect >/dev/null
  until_true 40 "not v['connected'] and v['busy'] == ''" || true
  [[ $(q "not v['connected'] and not v['error']") == true ]] || check "the disconnect did not finish: $(q "v['error']")"
  ! ip netns exec hv-client ip link show Tarn >/dev/null 2>&1 || check "the Tarn adapter is still there"
  echo "disconnected: connected $(q "v['connected']"), error $(q "v['error']")"
  summary+=", connected to $server (verified), speed test through the tunnel $down/$up Mbps, disconnected"
fi

if [[ -n $once ]]; then
  echo "demo: $summary"
  exit 0
fi

step "running"
if [[ -n ${DISPLAY:-}${WAYLAND_DISPLAY:-} ]]; then
  # A display: the dashboard opens its window instead, on the same profile
  # (so still signed in), in the same namespace.
  kill -TERM "$dash" 2>/dev/null
  wait "$dash" 2>/dev/null || true
  "${in_client[@]}" env LOCALAPPDATA="$work/local" ProgramData="$work/programdata" ProgramFiles="$work/programfiles" \
    TMPDIR="$work/tmp" HERON_API="$api" HERON_CA="$ca" "$bin" >>"$work/dashboard.out" 2>>"$work/dashboard.log" &
  dash=$!
  pids+=($dash)
  cat <<EOT
  backend      $api   (demo password $HERON_DEMO_PASSWORD)
  the window   the Tarn dashboard, signed in${netns:+; press Connect, watch the live graph, run a speed test}
Closing the window or Ctrl-C stops everything${netns:+ and takes the namespaces down}.
EOT
  wait "$dash" || true
  exit 0
fi
if [[ -n $netns ]]; then
  # The page host listens inside hv-client; a forwarder brings it to this machine's loopback.
  python3 "$here/nsforward.py" hv-client "$page_port" 2>"$work/forward.log" &
  pids+=($!)
  for _ in $(seq 50); do curl -s -o /dev/null --max-time 2 "$page/" && break; sleep 0.1; done
  curl -s -o /dev/null --max-time 2 "$page/" || failed "the page forwarder did not start: $(cat "$work/forward.log")"
fi
cat <<EOT
  backend      $api   (demo password $HERON_DEMO_PASSWORD)
  page host    $page${netns:+ inside hv-client, forwarded to the same address here}
  the page     $page/#token=$token   (open it in a browser${netns:+; press Connect, watch the live graph, run a speed test})
  call it      curl -H "Authorization: Bearer $token" --data '[]' $page/hv/hv_state
Ctrl-C stops everything${netns:+ and takes the namespaces down}.
EOT
wait "$dash"
