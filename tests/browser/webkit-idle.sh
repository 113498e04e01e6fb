#!/usr/bin/env bash
# Idle figures for the dashboard's real Linux window (WebKitGTK under Xvfb),
# printed and never judged: the share of one core taken by the dashboard
# process and by WebKit's processes over a window of seconds, signed in, on
# Paper and on Night, not connected and connected with a live heartbeat.
#
#   tests/browser/webkit-idle.sh [HERONVPN_BINARY] [SECONDS] [THEMES] [rest]
#
# THEMES defaults to "paper night"; "rest" measures only the window at rest,
# not connected (the short figure the test command prints).
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
bin=$(realpath "${1:-$top/build/linux/HeronVPN}")
secs=${2:-20}
themes=${3:-paper night}
only=${4:-}

# In a network namespace with only loopback: the dashboard looks up and
# probes its servers' names, which must not leave this machine.
if [[ -z ${HERON_IDLE_IN_NS:-} ]]; then
  ((EUID == 0)) && ns=(unshare -n) || ns=(unshare -rn)
  exec "${ns[@]}" env HERON_IDLE_IN_NS=1 sh -c 'ip link set lo up && exec "$0" "$@"' "$0" "$bin" "$secs" "$themes" "$only"
fi
if [[ -z ${HERON_IDLE_IN_XVFB:-} ]]; then
  exec env HERON_IDLE_IN_XVFB=1 timeout -k 10 $((6 * secs + 400)) xvfb-run -a -s "-screen 0 1280x860x24" "$0" "$bin" "$secs" "$themes" "$only"
fi

work=$(mktemp -d /tmp/heron-webkit-idle.XXXXXX)
pids=()
cleanup() {
  set +e
  kill -TERM "${beat_pid:-}" 2>/dev/null
  for p in "${pids[@]}"; do kill -TERM "$p" 2>/dev/null; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null; done
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM
fail() { echo "webkit idle: FAILED: $*"; tail -n 20 "$work/dashboard.log" 2>/dev/null; exit 1; }

export HERON_DEMO_EMAIL=demo@tarn.example
HERON_DEMO_PASSWORD=$(openssl rand -base64 12 | tr '+/' '-_')
export HERON_DEMO_PASSWORD WEBKIT_DISABLE_COMPOSITING_MODE=1
python3 "$top/devstack/backend.py" --port 0 --port-file "$work/backend.port" --state "$work/backend" \
  --pbkdf2-iterations 1000 >"$work/backend.out" 2>"$work/backend.log" &
pids+=($!)
for _ in $(seq 100); do [[ -s $work/backend.port ]] && break; sleep 0.1; done
[[ -s $work/backend.port ]] || fail "the backend did not start"
api=https://127.0.0.1:$(cat "$work/backend.port")

mkdir -p -m 0700 "$work/local/HeronVPN" "$work/pd" "$work/pf" "$work/tmp"
run() {
  env LOCALAPPDATA="$work/local" ProgramData="$work/pd" ProgramFiles="$work/pf" TMPDIR="$work/tmp" \
    HERON_API="$api" HERON_CA="$work/backend/ca.pem" "$@" "$bin" >"$work/dashboard.out" 2>"$work/dashboard.log" &
  dash=$!
  pids+=($dash)
}
stop() { kill -TERM "$dash"; wait "$dash" 2>/dev/null || true; }
hv() {
  curl -fsS --max-time 30 -H "Authorization: Bearer $token" -H 'Content-Type: application/json' \
    --data "${2:-[]}" "http://127.0.0.1:$page_port/hv/$1"
}
# Signs in and picks the theme through the page host, whose functions a
# script can call; the window then starts signed in with that theme.
prepare() {
  page_port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
  token=$(openssl rand -hex 24)
  run HERON_PAGE_HOST="127.0.0.1:$page_port" HERON_PAGE_TOKEN="$token"
  for _ in $(seq 100); do grep -q '^page host:' "$work/dashboard.out" 2>/dev/null && break; sleep 0.1; done
  grep -q '^page host:' "$work/dashboard.out" || fail "the dashboard did not start"
  if ! hv hv_state | grep -q '"signedIn":true'; then
    login=$(python3 -c 'import json,os; print(json.dumps([os.environ["HERON_DEMO_EMAIL"], os.environ["HERON_DEMO_PASSWORD"]]))')
    hv hv_login "$login" >/dev/null
    for _ in $(seq 150); do hv hv_state | grep -q '"signedIn":true' && break; sleep 0.2; done
    hv hv_state | grep -q '"signedIn":true' || fail "sign-in did not finish"
  fi
  hv hv_setting "[\"theme\",\"$1\"]" >/dev/null
  hv hv_pick '["de-fra-1"]' >/dev/null
  # The first sign-in starts a speed test; once its baseline is kept, the
  # measured window starts none of its own.
  done_test() { hv hv_state | python3 -c 'import json,sys; s=json.load(sys.stdin)["speed"]; sys.exit(0 if s.get("at") and not s.get("running") else 1)'; }
  for _ in $(seq 300); do done_test && break; sleep 0.3; done
  done_test || fail "the start-up speed test did not finish"
  stop
}

# Share of one core of the dashboard and of its descendants (WebKit's processes), over $secs seconds.
measure() {
  python3 - "$dash" "$secs" <<'EOF'
import os, sys, time
root, secs = int(sys.argv[1]), float(sys.argv[2])
hz = os.sysconf("SC_CLK_TCK")
def procs():
    out = {}
    for d in os.listdir("/proc"):
        if not d.isdigit(): continue
        try:
            st = open(f"/proc/{d}/stat").read()
            rest = st[st.rindex(")") + 2:].split()
            name = st[st.index("(") + 1:st.rindex(")")]
            # own time, and that of children already ended and waited for
            out[int(d)] = (int(rest[1]), int(rest[11]) + int(rest[12]), name, int(rest[13]) + int(rest[14]))
        except OSError:
            pass
    return out
def tree(all):
    kids, todo = [], [root]
    while todo:
        p = todo.pop()
        for q, (pp, *_) in all.items():
            if pp == p: kids.append(q); todo.append(q)
    return kids
a = procs(); t0 = time.monotonic()
time.sleep(secs)
b = procs(); dt = time.monotonic() - t0
share = lambda pids, i=1: sum(b[p][i] - a[p][i] for p in pids) / hz / dt * 100
web = [p for p in tree(b) if p in a]
names = sorted({b[p][2] for p in web})
# Short-lived helpers (the Wi-Fi look every 5 s) are counted once they end.
ended = share([root] + web, 3)
print(f"  dashboard {share([root]):.2f} %, WebKit processes {share(web):.2f} % ({', '.join(names) or 'none'}),"
      f" ended helpers {ended:.2f} %, together {share([root] + web) + ended:.2f} %")
EOF
}
beat() {
  local rx=0 tx=0 t
  while :; do
    t=$(date +%s); rx=$((rx + 2500000)); tx=$((tx + 400000))
    printf '{"pid":%d,"server":"de-fra-1","since":%d,"beat":%d,"rx":%d,"tx":%d,"hs":%d}' "$$" $((t - 100)) "$t" "$rx" "$tx" $((t - 5)) \
      >"$work/pd/HeronVPN/tunnel.json.tmp"
    mv -f "$work/pd/HeronVPN/tunnel.json.tmp" "$work/pd/HeronVPN/tunnel.json"
    sleep 1
  done
}
for theme in $themes; do
  prepare "$theme"
  run
  # Start-up work (the window, the first refresh, a speed test, the script
  # engine tuning the poll) settles first.
  sleep 30
  kill -0 "$dash" 2>/dev/null || fail "the window did not stay up"
  import -window root "$top/build/screenshots/webkit-idle-$theme.png" 2>/dev/null || true
  echo "WebKitGTK window under Xvfb, theme $theme, not connected, ${secs} s, share of one core:"
  measure
  if [[ $only == rest ]]; then stop; continue; fi
  mkdir -p "$work/pd/HeronVPN"
  beat &
  beat_pid=$!
  # Connecting changes the mascot, which plays a while before it rests.
  sleep 15
  echo "WebKitGTK window under Xvfb, theme $theme, connected with a live heartbeat, ${secs} s, share of one core:"
  measure
  # Hidden: without a window manager the window cannot be minimised, but
  # unmapping it is what WebKit sees then too; the page should go quiet.
  if command -v xdotool >/dev/null && win=$(xdotool search --onlyvisible --pid "$dash" 2>/dev/null | head -n1) && [[ -n $win ]]; then
    xdotool windowunmap "$win"
    sleep 2
    echo "WebKitGTK window under Xvfb, theme $theme, connected with a live heartbeat, window hidden (unmapped), ${secs} s, share of one core:"
    measure
    xdotool windowmap "$win"
  fi
  kill -TERM "$beat_pid"; wait "$beat_pid" 2>/dev/null || true; beat_pid=
  rm -f "$work/pd/HeronVPN/tunnel.json"
  stop
done
