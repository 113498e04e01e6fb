#!/usr/bin/env bash
# The companion's own window on Linux under Xvfb, through the real program:
# a dashboard behind its page host (signed in to the stand-in backend) is
# switched to show Pebble; the companion opens its round, frameless window
# above another window, a second companion ends at once, a tap starts the
# connect flow, and switching off closes it. Leaves screenshots in
# build/screenshots/pet/.
#
#   tests/pet/linux-screen.sh [BUILD_DIR]
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "${1:-$top/build/linux}" && pwd)
shots=$top/build/screenshots/pet
mkdir -p "$shots"

# The tap really runs the set-up and starts the tunnel service, as root: in a
# network namespace with only loopback, so neither can touch this machine's
# routes, links or DNS, nor look up a server name outside.
if [[ -z ${HERON_PET_IN_NS:-} ]] && ((EUID == 0)); then
  exec unshare -n env HERON_PET_IN_NS=1 sh -c 'ip link set lo up && exec "$0" "$@"' "$0" "$build"
fi
if [[ -z ${HERON_PET_IN_XVFB:-} ]]; then
  exec env HERON_PET_IN_XVFB=1 timeout -k 10 180 xvfb-run -a -s "-screen 0 1280x800x24" "$0" "$build"
fi

work=$(mktemp -d /tmp/heron-pet-screen.XXXXXX)
pids=()
cleanup() {
  set +e
  for p in "${pids[@]}"; do kill -TERM "$p" 2>/dev/null; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null; done
  # A companion the dashboard started is no child of ours: its pid is in its lock.
  [[ -n ${pet_pid:-} ]] && kill -TERM "$pet_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM
fail() {
  echo "pet screen: FAILED: $*"
  echo "-- pet.log: $(cat "$work/local/HeronVPN/pet.log" 2>/dev/null)"
  echo "-- dashboard log:"; tail -n 20 "$work/dashboard.log" 2>/dev/null
  exit 1
}
pass() { echo "pet screen: $*"; }

export HERON_DEMO_EMAIL=demo@tarn.example
HERON_DEMO_PASSWORD=$(openssl rand -base64 12 | tr '+/' '-_')
export HERON_DEMO_PASSWORD WEBKIT_DISABLE_COMPOSITING_MODE=1
# Each device registration takes two seconds, so the tap's connect (which
# registers, then fails: no server name resolves in this namespace) stays
# busy longer than one of the page's 800-ms looks.
python3 "$top/devstack/backend.py" --port 0 --port-file "$work/backend.port" --state "$work/backend" \
  --pbkdf2-iterations 1000 --on-device "sh -c 'sleep 2' hook" >"$work/backend.out" 2>"$work/backend.log" &
pids+=($!)
for _ in $(seq 100); do [[ -s $work/backend.port ]] && break; sleep 0.1; done
[[ -s $work/backend.port ]] || fail "the backend did not start"
api=https://127.0.0.1:$(cat "$work/backend.port")

# Another window first, where the companion will sit.
display -title other -geometry 360x260+820+440 -size 360x260 xc:'#2050c0' &
pids+=($!)
for _ in $(seq 50); do xdotool search --name '^other$' >/dev/null 2>&1 && break; sleep 0.1; done

mkdir -p -m 0700 "$work/local/HeronVPN" "$work/pd" "$work/pf" "$work/tmp"
printf '{"X":900,"Y":500,"Size":160,"On":false}' >"$work/local/HeronVPN/pet.json"
page_port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
token=$(openssl rand -hex 24)
env LOCALAPPDATA="$work/local" ProgramData="$work/pd" ProgramFiles="$work/pf" TMPDIR="$work/tmp" \
  HERON_API="$api" HERON_CA="$work/backend/ca.pem" HERON_PAGE_HOST="127.0.0.1:$page_port" HERON_PAGE_TOKEN="$token" \
  "$build/HeronVPN" >"$work/dashboard.out" 2>"$work/dashboard.log" &
pids+=($!)
for _ in $(seq 100); do grep -q '^page host:' "$work/dashboard.out" 2>/dev/null && break; sleep 0.1; done
grep -q '^page host:' "$work/dashboard.out" || fail "the dashboard did not start"
hv() {
  curl -fsS --max-time 30 -H "Authorization: Bearer $token" -H 'Content-Type: application/json' \
    --data "${2:-[]}" "http://127.0.0.1:$page_port/hv/$1"
}
login=$(python3 -c 'import json,os; print(json.dumps([os.environ["HERON_DEMO_EMAIL"], os.environ["HERON_DEMO_PASSWORD"]]))')
hv hv_login "$login" >/dev/null
for _ in $(seq 100); do hv hv_state | grep -q '"signedIn":true' && break; sleep 0.2; done
hv hv_state | grep -q '"signedIn":true' || fail "sign-in did not finish"

pet_window() { xdotool search --name '^Pebble$' 2>/dev/null | head -n 1 || true; }
hv hv_setting '["pet","true"]' >/dev/null
win=
for _ in $(seq 150); do win=$(pet_window); [[ -n $win ]] && break; sleep 0.1; done
[[ -n $win ]] || fail "switching the companion on put no window on the screen"
pet_pid=$(xdotool getwindowpid "$win" 2>/dev/null || true)
pass "the switch put Pebble on the screen ($(cat "$work/local/HeronVPN/pet.log"))"

# Placement, size and the window's hints, read back from the X server.
geo=$(xwininfo -id "$win")
x=$(sed -n 's/.*Absolute upper-left X: *//p' <<<"$geo"); y=$(sed -n 's/.*Absolute upper-left Y: *//p' <<<"$geo")
w=$(sed -n 's/.*Width: *//p' <<<"$geo"); h=$(sed -n 's/.*Height: *//p' <<<"$geo")
[[ "$x,$y,$w,$h" == "900,500,160,160" ]] || fail "the window is at $x,$y ${w}x$h, not at the saved 900,500 160x160"
props=$(xprop -id "$win")
grep -q '_NET_WM_STATE_ABOVE' <<<"$props" || fail "the window is not kept above: $props"
grep -q '_NET_WM_STATE_SKIP_TASKBAR' <<<"$props" || fail "the window has a taskbar entry"
grep -q '_MOTIF_WM_HINTS' <<<"$props" || fail "the window keeps its frame"
pass "saved place and size, above others, no taskbar entry, no frame"

px() { convert "$shots/$1" -format "%[pixel:p{$2,$3}]" info:; }
# Colours inside the disc: one while the window is still blank, hundreds
# once the page has drawn Pebble's picture.
inks() { convert "$shots/$1" -crop 100x100+930+530 +repage -unique-colors -format %w info:; }
for _ in $(seq 75); do
  import -window root "$shots/linux-off.png"
  (($(inks linux-off.png) > 50)) && break
  sleep 0.2
done
(($(inks linux-off.png) > 50)) || fail "the page and its picture were not drawn within 15 s ($(inks linux-off.png) colours in the disc)"
corner=$(px linux-off.png 903 503)
centre=$(px linux-off.png 980 520)
edge=$(px linux-off.png 902 580)
[[ $corner == *'32,80,192'* || $corner == '#2050C0'* ]] || fail "the square's corner is $corner, not the window below"
[[ $centre != "$corner" ]] || fail "the disc does not cover the window below"
[[ $edge != "$corner" ]] || fail "the circle's left edge is cut"
pass "round: the window below shows at the corners ($corner), the disc inside ($centre)"

# A second companion leaves the first alone.
env LOCALAPPDATA="$work/local" ProgramData="$work/pd" ProgramFiles="$work/pf" TMPDIR="$work/tmp" \
  timeout 20 "$build/HeronVPN" --pet >/dev/null 2>&1 || fail "the second companion did not end by itself"
[[ $(cat "$work/local/HeronVPN/pet.log") == *" another Pebble is already on screen" ]] || fail "no note from the second"
[[ $(pet_window) == "$win" ]] || fail "the first companion went"
pass "a second companion ended at once; the first stays"

# A tap (press and release in place) runs the connect flow in the companion.
xdotool mousemove 980 580 mousedown 1 mouseup 1 mousemove 40 40
for _ in $(seq 25); do
  sleep 0.1
  import -window root "$shots/linux-tap.png"
  ring=$(px linux-tap.png 901 580)
  [[ $ring == *'201,162,39'* ]] && break
done
[[ $ring == *'201,162,39'* ]] || fail "no busy ring after the tap ($ring)"
pass "a tap started the connect: busy ring ($ring), linux-tap.png"

place() { python3 -c 'import json,sys; p=json.load(open(sys.argv[1])); print(p["X"],p["Y"],p["Size"],p["On"])' \
  "$work/local/HeronVPN/pet.json"; }
geometry() { xwininfo -id "$win" | sed -n 's/.*Absolute upper-left X: *//p; s/.*Absolute upper-left Y: *//p; s/.*Width: *//p' | xargs; }
# The wheel up grows it about its centre and saves.
xdotool mousemove 980 580 click 4 mousemove 40 40
for _ in $(seq 30); do [[ $(place) == "894 494 172 True" ]] && break; sleep 0.1; done
[[ $(place) == "894 494 172 True" ]] || fail "after a wheel step up pet.json says $(place)"
sleep 0.3
[[ $(geometry) == "894 494 172" ]] || fail "after a wheel step up the window is at $(geometry)"
pass "a wheel step up: 172 pixels at (894, 494), saved"

# A press and a move of more than 4 pixels drags it through the system's move.
xdotool mousemove 980 580 mousedown 1
for i in $(seq 1 10); do xdotool mousemove $((980 - 10 * i)) $((580 - 5 * i)); sleep 0.03; done
xdotool mouseup 1 mousemove 40 40
# The move starts where the pointer is when the page asks for it, one step in.
moved() { read -r mx my ms mo <<<"$(place)"; ((mx <= 806 && mx >= 790 && my <= 452 && my >= 440)) && [[ $mo == True ]]; }
for _ in $(seq 40); do moved && break; sleep 0.1; done
moved || fail "after dragging by (-100, -50) pet.json says $(place), window $(geometry)"
[[ $(geometry) == "$mx $my 172" ]] || fail "after the drag the window is at $(geometry), pet.json says $(place)"
import -window root "$shots/linux-moved.png"
pass "dragged to ($mx, $my) and saved there"

hv hv_setting '["pet","false"]' >/dev/null
gone=
for _ in $(seq 40); do [[ -z $(pet_window) ]] && { gone=1; break; }; sleep 0.1; done
[[ -n $gone ]] || fail "switching off left the companion on the screen after 4 s"
pass "switching off closed the companion"

# With no place saved he takes the corner of this screen (1280x800), not of
# some other size.
printf '{"X":0,"Y":0,"Size":140,"On":false}' >"$work/local/HeronVPN/pet.json"
hv hv_setting '["pet","true"]' >/dev/null
win=
for _ in $(seq 150); do win=$(pet_window); [[ -n $win ]] && break; sleep 0.1; done
[[ -n $win ]] || fail "switching the companion on again put no window on the screen"
for _ in $(seq 20); do [[ $(geometry) == "1100 570 140" ]] && break; sleep 0.1; done
[[ $(geometry) == "1100 570 140" ]] || fail "with no saved place the window is at $(geometry), not in this screen's corner"
hv hv_setting '["pet","false"]' >/dev/null
for _ in $(seq 40); do [[ -z $(pet_window) ]] && break; sleep 0.1; done
[[ -z $(pet_window) ]] || fail "switching off again left the companion on the screen"
pass "no saved place: the corner of this 1280x800 screen, (1100, 570)"
pet_pid=
