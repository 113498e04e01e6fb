#!/usr/bin/env bash
# The program's main job, as far as this build goes: the stand-in backend and
# a dashboard process behind its page host, signed in to the demo account,
# printing its snapshot. Stays up (Ctrl-C ends it) unless --once is given, in
# which case it checks the outcome and exits 0 or 1.
#
#   devstack/demo.sh [--once] [--bin PATH-TO-HeronVPN]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
top=$(cd "$here/.." && pwd)
once=
bin=$top/build/linux/HeronVPN
while (($#)); do
  case $1 in
    --once) once=1; shift ;;
    --bin) bin=$2; shift 2 ;;
    *) echo "usage: $0 [--once] [--bin PATH]" >&2; exit 2 ;;
  esac
done
[[ -x $bin ]] || { echo "no program at $bin; run ./check.sh (or build it) first" >&2; exit 1; }

work=$(mktemp -d /tmp/tarn-demo.XXXXXX)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill -TERM "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

step() { printf '\n== %s\n' "$*"; }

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

step "starting the dashboard behind its page host"
page_port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
token=$(openssl rand -hex 24)
mkdir -p "$work/local" "$work/programdata" "$work/programfiles" "$work/tmp"
env LOCALAPPDATA="$work/local" ProgramData="$work/programdata" ProgramFiles="$work/programfiles" TMPDIR="$work/tmp" \
  HERON_API="$api" HERON_CA="$ca" HERON_PAGE_HOST="127.0.0.1:$page_port" HERON_PAGE_TOKEN="$token" \
  "$bin" >"$work/dashboard.out" 2>"$work/dashboard.log" &
pids+=($!)
page=http://127.0.0.1:$page_port
for _ in $(seq 100); do grep -q '^page host:' "$work/dashboard.out" 2>/dev/null && break; sleep 0.1; done
grep -q '^page host:' "$work/dashboard.out" || { cat "$work/dashboard.log" >&2; echo "dashboard did not start" >&2; exit 1; }
echo "page host $page"

hv() {  # hv NAME [JSON-ARRAY]
  curl -fsS --max-time 30 -H "Authorization: Bearer $token" -H 'Content-Type: application/json' \
    --data "${2:-[]}" "$page/hv/$1"
}
field() { python3 -c 'import json,sys; v=json.load(sys.stdin); print(json.dumps(eval("v"+sys.argv[1])))' "$1"; }

step "signed out"
hv hv_state | field '["signedIn"]'

step "signing in as $HERON_DEMO_EMAIL"
login=$(python3 -c 'import json,os; print(json.dumps([os.environ["HERON_DEMO_EMAIL"], os.environ["HERON_DEMO_PASSWORD"]]))')
hv hv_login "$login" >/dev/null
snap=
for _ in $(seq 100); do
  snap=$(hv hv_state)
  if [[ $(field '["signedIn"]' <<<"$snap") == true && $(field '["busy"]' <<<"$snap") == '""' ]]; then break; fi
  sleep 0.2
done

step "snapshot"
python3 -m json.tool <<<"$snap"

ok=$(python3 -c '
import json,sys
v=json.loads(sys.stdin.read())
good = v["signedIn"] and not v["error"] and v["servers"] and v["email"] == "demo@tarn.example" and v["plan"]
print("yes" if good else "no")' <<<"$snap")

if [[ -n $once ]]; then
  if [[ $ok == yes ]]; then echo "demo: signed in, $(field '["servers"].__len__()' <<<"$snap") servers listed"; exit 0; fi
  echo "demo: the dashboard did not reach the signed-in state" >&2
  cat "$work/dashboard.log" >&2
  exit 1
fi

step "running"
cat <<EOT
  backend      $api   (demo password $HERON_DEMO_PASSWORD)
  page host    $page
  the page     $page/#token=$token   (open it in a browser)
  call it      curl -H "Authorization: Bearer $token" --data '[]' $page/hv/hv_state
Ctrl-C stops both.
EOT
wait "${pids[1]}"
