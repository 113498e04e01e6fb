#!/usr/bin/env bash
# The connect flow for real: the dashboard runs in the client namespace of
# devstack/netns.sh behind its page host, so its set-up, the service layer and
# the tunnel's device all run there; the cases drive it through the page functions.
# Ends with connect/disconnect cycles that print the dashboard's descriptors,
# threads and resident memory before and after; the descriptors and threads
# must not grow. Skips when not root or without wireguard-go.
#
#   tests/netns/connect.sh [--cycles N] [--cycles-only | --only FILE] [BUILD_DIR]
#   (10 cycles by default; --cycles-only signs in and runs only the cycles,
#   which is what tests/netns/cycles.sh does with many of them; --only signs
#   in and runs only the cases of FILE, one of the files sourced below)
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
cycles=10
only_cycles=
only_file=
while (($#)); do
  case $1 in
    --cycles) cycles=$2; shift 2 ;;
    --cycles-only) only_cycles=1; shift ;;
    --only) only_file=$(cd "$(dirname "$2")" && pwd)/$(basename "$2"); shift 2 ;;
    -*) echo "usage: $0 [--cycles N] [--cycles-only | --only FILE] [BUILD_DIR]" >&2; exit 2 ;;
    *) break ;;
  esac
done
[[ $cycles =~ ^[0-9]+$ ]] && ((cycles >= 2 && cycles <= 1000)) || { echo "cycles: 2 to 1000" >&2; exit 2; }
build=$(cd "${1:-$top/build/linux}" && pwd)

# shellcheck source=../../devstack/stacklib.sh
. "$top/devstack/stacklib.sh"
take_stack "connect test" wireguard-go wg

export HERON_NETNS_STATE=/run/heron-netns-connect.$$
# The cases need the speed test that follows each connect to run through the
# tunnel, not at full speed: held to 40 Mbit/s a connection, it leaves the
# processor to whatever runs beside it (each test is its 5-s windows either way).
export HERON_NETNS_SPEED_MBPS=${HERON_NETNS_SPEED_MBPS:-40}
work=$(mktemp -d /tmp/heron-netns-connect.XXXXXX)
shared=$work/pd/HeronVPN
dash=
responders=()
cleanup() {
  set +e
  local p
  for p in "${responders[@]}"; do kill -TERM "$p" 2>/dev/null; wait "$p" 2>/dev/null; done
  pet pet_hide >/dev/null 2>&1  # a companion still up ends with its window
  if [[ -n $dash ]]; then kill -TERM "$dash" 2>/dev/null; wait "$dash" 2>/dev/null; fi
  stop_service "$shared"  # the one the dashboard started
  "$top/devstack/netns.sh" down
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

stack_up 2
in_client() { timeout 30 ip netns exec hv-client "$@"; }

# Something to answer the firewall's probes: UDP echo on 53 and 5300 and a
# TCP listener on 8080, on the "internet" and on every server. Bound to the
# address asked, so that a reply leaves from it and the server's NAT knows it.
responder() {  # responder NAMESPACE ADDRESS
  ip netns exec "$1" python3 -c '
import socket, sys, threading
def echo(port):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind((sys.argv[1], port))
    while True:
        d, a = s.recvfrom(512)
        s.sendto(d, a)
for p in (53, 5300):
    threading.Thread(target=echo, args=(p,), daemon=True).start()
t = socket.socket()
t.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
t.bind((sys.argv[1], 8080))
t.listen(16)
while True:
    c, _ = t.accept()
    c.close()
' "$2" >/dev/null 2>&1 &
  responders+=($!)  # ip netns exec execs, so this is python itself
}
responder hv-inet 10.200.0.1
for n in $(seq "$HERON_NETNS_SERVERS"); do responder "hv-srv-$n" "10.200.$n.1"; done
# probe tcp|udp HOST PORT [DEVICE]: 0 when answered within 1.5 s (UDP: a
# DNS-shaped query echoed back), from a socket bound to DEVICE if given.
probe() {
  in_client python3 - "$@" <<'PY'
import socket, sys
kind, host, port = sys.argv[1], sys.argv[2], int(sys.argv[3])
s = socket.socket(socket.AF_INET6 if ":" in host else socket.AF_INET,
                  socket.SOCK_STREAM if kind == "tcp" else socket.SOCK_DGRAM)
s.settimeout(1.5)
if len(sys.argv) > 4:
    s.setsockopt(socket.SOL_SOCKET, socket.SO_BINDTODEVICE, sys.argv[4].encode())
try:
    if kind == "tcp":
        s.connect((host, port))
    else:
        s.sendto(bytes.fromhex("123401000001000000000000"), (host, port))
        s.recvfrom(512)
except OSError:
    sys.exit(1)
PY
}
ping_ok() { in_client ping -q -c1 -W1 "$@" >/dev/null 2>&1; }
api_port=${HERON_API##*:}
# What left around the tunnel and was answered, one word each: by the uplink
# (ping and TCP from sockets bound to it), TCP to the server's own address
# (which the server route sends around the tunnel) on a port other than 443,
# DNS to a resolver other than the tunnel's, IPv6 by the uplink.
around() {  # around SERVER_IP
  local got=()
  ping_ok -I hv-c0 10.200.0.1 && got+=(ping)
  probe tcp 10.200.0.1 "$api_port" hv-c0 && got+=(tcp-uplink)
  probe tcp "$1" 8080 && got+=(tcp-server)
  probe udp 10.200.0.1 53 && got+=(dns)
  ping_ok -6 -I hv-c0 2001:db8:200::1 && got+=(ipv6)
  echo "${got[*]-}"
}
ours_left() { in_client nft list tables 2>/dev/null | grep -q '^table inet heron$'; }
beat_notes() { python3 -c 'import json,sys; print(json.load(open(sys.argv[1])).get("notes", ""))' "$shared/tunnel.json" 2>/dev/null; }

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
# The companion the dashboard starts serves its page on a host of its own.
pet_port=$(in_client python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
pet_token=$(openssl rand -hex 24)
# ip netns exec and env both exec, so $! is the dashboard itself.
ip netns exec hv-client env LOCALAPPDATA="$work/local" ProgramData="$work/pd" ProgramFiles="$work/pf" \
  TMPDIR="$work/tmp" HERON_PAGE_HOST="127.0.0.1:$page_port" HERON_PAGE_TOKEN="$token" \
  HERON_PET_PAGE_HOST="127.0.0.1:$pet_port" HERON_PET_PAGE_TOKEN="$pet_token" \
  "$build/HeronVPN" >"$work/dashboard.out" 2>"$work/dashboard.log" 9>&- &
dash=$!
for _ in $(seq 100); do grep -q '^page host:' "$work/dashboard.out" 2>/dev/null && break; sleep 0.1; done
grep -q '^page host:' "$work/dashboard.out" || fail "the dashboard did not start"
# Other accounts may read a process's environment: the token must be gone from it.
! grep -qaF "$token" "/proc/$dash/environ" || fail "the page token is still in the dashboard's environment"

hv() {  # hv NAME [JSON-ARRAY]: the function's JSON result
  in_client curl -sS --max-time 20 -H "Authorization: Bearer $token" -H 'Content-Type: application/json' \
    --data "${2:-[]}" "$page/hv/$1"
}
state() { snap=$(hv hv_state) || fail "hv_state did not answer"; }
pet() {  # pet NAME [JSON-ARRAY]: the companion's function
  timeout 30 ip netns exec hv-client curl -fsS --max-time 20 -H "Authorization: Bearer $pet_token" \
    -H 'Content-Type: application/json' --data "${2:-[]}" "http://127.0.0.1:$pet_port/hv/$1"
}
pet_until() {  # pet_until SECONDS PYTHON-EXPR over the companion's state p
  local end=$((SECONDS + $1))
  while ((SECONDS < end)); do
    pet_snap=$(pet pet_state 2>/dev/null) &&
      python3 -c "import json,sys; p=json.loads(sys.argv[1]); sys.exit(0 if ($2) else 1)" "$pet_snap" && return 0
    sleep 0.2
  done
  return 1
}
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

# Connect and disconnect again and again, each disconnect right after the
# connect, while the speed test and the verification that follow a connect
# still run: every request must end within its limit, so no flow may stay
# busy. The dashboard's descriptors, threads and resident memory are taken
# once the first cycle's tasks are over and again after the last.
threads_now() { awk '/^Threads:/ {print $2}' "/proc/$dash/status"; }
# descriptors, sockets, threads and resident KiB of the dashboard: the least
# of each over 2 s, so that a probe or a refresh under way does not count
# (what leaks never goes below its level).
figures() {
  local fds=1000000 socks=1000000 threads=1000000 rss=1000000000 f s t r
  for _ in $(seq 8); do
    f=$(find "/proc/$dash/fd" -mindepth 1 -maxdepth 1 2>/dev/null | wc -l)
    s=$(find "/proc/$dash/fd" -mindepth 1 -maxdepth 1 -lname 'socket:*' 2>/dev/null | wc -l)
    t=$(threads_now)
    r=$(awk '/^VmRSS:/ {print $2}' "/proc/$dash/status")
    ((f < fds)) && fds=$f
    ((s < socks)) && socks=$s
    ((t < threads)) && threads=$t
    ((r < rss)) && rss=$r
    sleep 0.25
  done
  [[ -n ${HERON_CYCLES_DIAG-} ]] && dump_dash "$HERON_CYCLES_DIAG"
  echo "$fds $socks $threads $rss"
}
# What the figures count, to see where a growth goes: descriptor links, TCP
# sockets, thread names and stacks, heap arenas (HERON_CYCLES_DIAG=DIR).
dump_dash() {
  local d=$1/$(date +%H%M%S)-$$-$RANDOM
  mkdir -p "$d"
  ls -l "/proc/$dash/fd" >"$d/fd" 2>&1
  cat "/proc/$dash/net/tcp" "/proc/$dash/net/tcp6" >"$d/tcp" 2>&1
  for t in /proc/$dash/task/*; do echo "${t##*/} $(cat "$t/comm")"; done >"$d/threads" 2>&1
  cat "/proc/$dash/smaps_rollup" >"$d/smaps" 2>&1
  grep -c '^7f' "/proc/$dash/maps" >"$d/maps-count" 2>&1
  command -v gdb >/dev/null &&
    timeout 30 gdb -p "$dash" -batch -ex 'thread apply all bt 12' -ex 'call (void)malloc_stats()' >"$d/stacks" 2>&1 &&
    tail -n 60 "$work/dashboard.log" >"$d/malloc" 2>&1
  return 0
}
# The dashboard's own threads when idle: the count once steady for 2 s.
idle_threads() {
  local last='' now n=0
  for _ in $(seq 120); do
    now=$(threads_now)
    if [[ $now == "$last" ]]; then n=$((n + 1)); else n=0; fi
    ((n >= 8)) && break
    last=$now
    sleep 0.25
  done
  echo "$now"
}
# Waits until the tasks a cycle started are over: no speed test or flow
# running and no more threads than before the first cycle (a verification
# runs for up to 10 s; a speed test's workers end within a second of its end).
settle() {
  until_true 60 "not v['speed']['running'] and v['busy'] == ''" || fail "a speed test or flow never ended"
  for _ in $(seq 160); do
    (($(threads_now) <= base_threads)) && break
    sleep 0.25
  done
  sleep 1
}
up_ms=0 down_ms=0 device_races=0
ms_now() { local t=${EPOCHREALTIME/./}; echo $((t / 1000)); }
# A start that the service gives up because its new device did not answer
# yet ("device socket: …", a race in the service's device start-up, not the
# dashboard's) is counted and tried once more; anything else fails the cycle.
cycle_connect() {  # cycle_connect I SERVER
  local try
  for try in 1 2; do
    hv hv_connect "[\"$2\"]" >/dev/null
    until_true 20 "v['busy'] != '' or v['connected'] and v['server'] == '$2' and v['error'] == ''" ||
      fail "cycle $1: the connect to $2 never started"
    until_true 30 "v['connected'] and v['busy'] == '' and v['server'] == '$2' or v['error'] != ''" ||
      fail "cycle $1: no connect to $2 within 30 s"
    if ((try == 1)) && [[ $(q "'device socket' in v['error'] and not v['connected']") == true ]]; then
      device_races=$((device_races + 1))
      echo "connect test: note: cycle $1: $(q "v['error']"); connecting again"
      continue
    fi
    break
  done
  connected_to "$2"
}
cycle() {  # cycle I SERVER
  local t0 t1
  t0=$(ms_now)
  cycle_connect "$1" "$2"
  t1=$(ms_now)
  hv hv_disconnect >/dev/null
  until_true 40 "not v['connected'] and v['busy'] == ''" || fail "cycle $1: still connected or busy 40 s after the disconnect"
  [[ $(q "v['error']") == '""' ]] || fail "cycle $1: the disconnect ended with $(q "v['error']")"
  down_cleanly "cycle $1"
  up_ms=$((up_ms + t1 - t0)) down_ms=$((down_ms + $(ms_now) - t1))
  [[ -n ${CYCLE_TRACE-} ]] && echo "connect test: cycle $1: up $((t1 - t0)) ms, down $(($(ms_now) - t1)) ms"
  return 0
}
run_cycles() {  # run_cycles N A B: N cycles, alternating between servers A and B
  local i start end t0=$SECONDS mark every=${HERON_CYCLES_EVERY:-25}
  until_true 60 "not v['speed']['running'] and v['busy'] == ''" || fail "a speed test or flow never ended"
  base_threads=$(idle_threads)
  cycle 1 "$2"
  settle
  start=$(figures)
  echo "connect test: after cycle 1: $(fmt_figures "$start")"
  for ((i = 2; i <= $1; i++)); do
    if ((i % 2)); then cycle "$i" "$2"; else cycle "$i" "$3"; fi
    if ((i % every == 0 && i < $1)); then
      settle
      mark=$(figures)
      echo "connect test: after cycle $i ($((SECONDS - t0)) s): $(fmt_figures "$mark")"
    fi
  done
  settle
  end=$(figures)
  echo "connect test: after cycle $1 ($((SECONDS - t0)) s): $(fmt_figures "$end")"
  read -r f0 s0 t0_ r0 <<<"$start"
  read -r f1 s1 t1 r1 <<<"$end"
  echo "connect test: a cycle's connect took $((up_ms / $1)) ms and its disconnect $((down_ms / $1)) ms on average"
  ((device_races == 0)) || echo "connect test: note: $device_races start(s) met the service's device start-up race"
  echo "connect test: over $(($1 - 1)) cycles: descriptors $f0 → $f1 (sockets $s0 → $s1), threads $t0_ → $t1, resident $((r0 / 1024)) → $((r1 / 1024)) MB"
  # Sockets come and go with the kept connections: two clients (the
  # backend's, the speed test's) keep up to four handles each, a handle its
  # connection and a wake-up pair, so up to 24 besides the listener. Other
  # descriptors and the threads stay as they were.
  ((f1 - s1 <= f0 - s0)) || fail "the dashboard's descriptors other than sockets grew from $((f0 - s0)) to $((f1 - s1)) over $1 cycles"
  ((s1 <= (s0 > 25 ? s0 : 25))) || fail "the dashboard's sockets grew from $s0 to $s1 over $1 cycles"
  ((t1 <= t0_)) || fail "the dashboard's threads grew from $t0_ to $t1 over $1 cycles"
}
fmt_figures() {
  local f s t r
  read -r f s t r <<<"$1"
  echo "$f descriptors ($s sockets), $t threads, $((r / 1024)) MB resident"
}

# The automatic choice: with no US server listed, the least-loaded server of
# the first listed server's country.
auto=$(q "min([s for s in v['servers'] if s['cc'] == v['servers'][0]['cc']], key=lambda s: s['load'])['id']" | tr -d '"')
other=$(q "[s['id'] for s in v['servers'] if s['id'] != '$auto'][0]" | tr -d '"')

if [[ -n $only_file ]]; then
  # shellcheck source=/dev/null
  . "$only_file"
  echo "connect test: passed"
  exit 0
fi

if [[ -n $only_cycles ]]; then
  run_cycles "$cycles" "$auto" "$other"
  case_done "$cycles connect/disconnect cycles"
  # What a kept connection saves a backend request, from the same namespace.
  if [[ -x $build/heron_bench ]]; then
    timeout 120 ip netns exec hv-client env HERON_API="$HERON_API" HERON_CA="$HERON_CA" \
      "$build/heron_bench" --benchmark_filter='Call' --benchmark_counters_tabular=true ||
      echo "connect test: the request benchmark failed"
  fi
  echo "connect test: passed"
  exit 0
fi

# What the user may plant in the shared folder before the first connect: a
# link where the description's temporary file goes (to a file only root may
# read) and a FIFO where the heartbeat goes. Neither may hang the dashboard
# or have it write through the link.
mkdir -p "$shared"
(umask 077 && echo "root's own" >"$work/victim")
ln -s "$work/victim" "$shared/tunnel-spec.json.tmp"
mkfifo "$shared/tunnel.json"
t_state=$(ms_now)
state
(($(ms_now) - t_state < 5000)) || fail "hv_state took $(($(ms_now) - t_state)) ms with a FIFO for the heartbeat"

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
[[ $(cat "$work/victim") == "root's own" && ! -L $shared/tunnel-spec.json.tmp ]] ||
  fail "the connect wrote through the link planted in the shared folder"
case_done "automatic choice $auto connected in $ms ms, verified, counters moving, whoami via $auto; planted link and FIFO went unused"

# The firewall, while the tunnel carries everything: nothing leaves around it,
# while the tunnel itself, its resolver and the latency probe's TCP 443 to the
# server still work.
srv_ip=$(in_client ip -4 route show | awk '$2 == "via" && $1 ~ /^10\.200\.[0-9]+\.1$/ {print $1; exit}')
[[ -n $srv_ip ]] || fail "no server route while connected"
[[ $(beat_notes) == *"firewall up"* ]] || fail "the heartbeat does not say the firewall is up: $(beat_notes)"
ours_left || fail "no firewall table while connected"
! grep -q '10\.200\.0\.1' /etc/netns/hv-client/resolv.conf || fail "the tunnel's resolver is the one the DNS probe must not reach"
leaks=$(around "$srv_ip")
[[ -z $leaks ]] || fail "while connected these left around the tunnel: $leaks"
probe udp 10.200.0.1 5300 || fail "UDP through the tunnel is blocked"
probe tcp "$srv_ip" 443 || fail "the latency probe's TCP 443 to the server is blocked"
case_done "firewall up: ping, TCP by the uplink, TCP to the server $srv_ip:8080, DNS to another resolver and IPv6 all blocked; the tunnel and TCP 443 pass"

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
# A connect that went on would hand over within about 10 s: watch past that,
# failing at the first sign of it (the real program has no clock to move).
end=$((SECONDS + 11))
while ((SECONDS < end)); do
  state
  [[ $(q "not v['connected'] and v['busy'] == '' and v['error'] == ''") == true ]] ||
    fail "the overtaken connect came back or left a message: $(q "[v['connected'], v['busy'], v['error']]")"
  ! adapter_up || fail "a tunnel is up after the disconnect"
  sleep 0.25
done
[[ $(whoami_via) == "" ]] || fail "whoami still comes through a server after the disconnect"
case_done "a disconnect during a connect leaves the tunnel down, with no message"
! ours_left || fail "the firewall is left after the disconnect"
leaks=$(around "$srv_ip")
[[ $leaks == "ping tcp-uplink tcp-server dns ipv6" ]] || fail "after the disconnect only these got through: ${leaks:-none}"
case_done "after the disconnect no firewall is left and the same probes get through"

# Pause: a minute each, the shortest a user can ask for.
hv hv_connect "[\"$auto\"]" >/dev/null
connected_to "$auto"

# A one-minute pause while connected: down now, up again to the same server.
asked=$(date +%s)
hv hv_pause '[1]' >/dev/null
until_true 40 "not v['connected'] and v['busy'] == '' and v['pausedUntil'] > 0" || fail "the pause did not disconnect"
seen=$(date +%s)  # the disconnect ended between asked and seen
down_cleanly "pause"
sleep 0.5  # the pause sets pausedUntil again just after its disconnect ends
state
until=$(q "v['pausedUntil']")
((until >= asked + 59 && until <= seen + 61)) ||
  fail "pausedUntil is $((until - seen)) s ahead of the disconnect's end (asked $((until - asked)) s before it), not about 60"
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

# Cycles, from a connected tunnel: the first one's connect switches over.
run_cycles "$cycles" "$other" "$auto"
case_done "$cycles connect/disconnect cycles: no descriptor or thread kept"

# The companion, switched on beside the dashboard: a tap connects through the
# service from the companion's own process, a second one disconnects, and the
# dashboard shows the same tunnel each time.
hv hv_disconnect >/dev/null
until_true 30 "not v['connected'] and v['busy'] == ''" || fail "no disconnect before the companion's case"
hv hv_setting '["pet","true"]' >/dev/null
pet_until 20 "True" || fail "switching the companion on started none"
[[ $(pet pet_toggle) == true ]] || fail "the companion's tap was refused"
[[ $(pet pet_toggle) == false ]] || fail "a second tap during the first was not refused"
pet_until 45 "p['connected'] and not p['busy']" || fail "the companion's tap did not connect: $pet_snap"
pet_server=$(python3 -c 'import json,sys; print(json.loads(sys.argv[1])["server"])' "$pet_snap")
until_true 10 "v['connected'] and v['server'] == '$pet_server'" || fail "the dashboard does not show the companion's tunnel to $pet_server"
adapter_up || fail "the companion connected without a Tarn adapter"
case_done "a tap on the companion connected to $pet_server; the dashboard shows it"
[[ $(pet pet_toggle) == true ]] || fail "the companion's second tap was refused"
pet_until 40 "not p['connected'] and not p['busy']" || fail "the companion's second tap did not disconnect: $pet_snap"
until_true 10 "not v['connected']" || fail "the dashboard still shows a tunnel after the companion's disconnect"
down_cleanly "the companion's disconnect"
case_done "a second tap disconnected; the dashboard shows it down"

# With the local network kept: the client's LAN stays reachable around the
# tunnel, DNS to a resolver there and IPv6 beyond it do not.
hv hv_setting '["localNet","on"]' >/dev/null
hv hv_connect "[\"$auto\"]" >/dev/null
# (Not verified here: the backend's 10.200.0.1 is local network, so it is
# reached around the tunnel.)
connected_to "$auto"
ping_ok 10.200.100.2 || fail "with the local network kept, 10.200.100.2 on the client's LAN is not reachable"
probe udp 10.200.0.1 53 hv-c0 && fail "with the local network kept, DNS left by the uplink"
ping_ok -6 -I hv-c0 2001:db8:200::1 && fail "with the local network kept, IPv6 left by the uplink"
case_done "local network kept: the LAN is reachable, DNS around the tunnel and IPv6 are not"

hv hv_disconnect >/dev/null
until_true 40 "not v['connected'] and v['busy'] == ''" || fail "no disconnect after the local network case"
hv hv_setting '["localNet",""]' >/dev/null

# What goes wrong on a user's machine: a dead service, a blocked network, a
# speed test caught by a connect.
# shellcheck source=faults.sh
. "$top/tests/netns/faults.sh"
# shellcheck source=straddle.sh
. "$top/tests/netns/straddle.sh"

# Sign-out while connected stops the tunnel first.
cycle_connect "after the cycles" "$auto"
hv hv_logout >/dev/null
until_true 40 "not v['signedIn'] and v['busy'] == ''" || fail "not signed out"
[[ $(q "v['connected']") == false ]] || fail "still connected after the sign-out"
down_cleanly "sign-out"
case_done "sign-out while connected stopped the tunnel first"
gone=
for _ in $(seq 40); do pet pet_state >/dev/null 2>&1 || { gone=1; break; }; sleep 0.1; done
[[ -n $gone ]] || fail "the companion stayed up after the sign-out"
case_done "the sign-out closed the companion"
echo "connect test: passed"
