#!/usr/bin/env bash
# Starts the stand-in backend for development and waits; Ctrl-C stops it.
#
#   devstack/backend.sh [--port N] [--state DIR] [other backend.py options]
#
# Defaults: port 8443 (PORT), state folder ~/.cache/tarn-devstack (TARN_DEVSTACK_STATE),
# kept across starts so the CA stays the one you trust. The demo account's password
# is HERON_DEMO_PASSWORD, or a fresh random one each start.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)

port=${PORT:-8443}
state=${TARN_DEVSTACK_STATE:-${XDG_CACHE_HOME:-$HOME/.cache}/tarn-devstack}
pass=()
while (($#)); do
  case $1 in
    --port) port=$2; shift 2 ;;
    --port=*) port=${1#*=}; shift ;;
    --state) state=$2; shift 2 ;;
    --state=*) state=${1#*=}; shift ;;
    -h|--help) sed -n '2,8p' "$0" | sed 's/^# \{0,1\}//'; echo; exec python3 "$here/backend.py" --help ;;
    *) pass+=("$1"); shift ;;
  esac
done

mkdir -p -m 0700 "$state"
export HERON_DEMO_EMAIL=${HERON_DEMO_EMAIL:-demo@tarn.example}
if [[ -z ${HERON_DEMO_PASSWORD:-} ]]; then
  HERON_DEMO_PASSWORD=$(openssl rand -base64 12 | tr '+/' '-_')
fi
export HERON_DEMO_PASSWORD

portfile=$state/port
rm -f "$portfile"
python3 "$here/backend.py" --port "$port" --state "$state" --port-file "$portfile" "${pass[@]}" >/dev/null &
pid=$!
stop() { kill -TERM "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; }
trap 'stop; exit 0' INT TERM
trap stop EXIT

ready=
for _ in $(seq 100); do
  if [[ -s $portfile ]]; then
    p=$(cat "$portfile")
    if curl -fsS --max-time 2 --cacert "$state/ca.pem" "https://127.0.0.1:$p/api/whoami" >/dev/null 2>&1; then
      ready=1
      break
    fi
  fi
  kill -0 "$pid" 2>/dev/null || { wait "$pid" || true; echo "backend did not start" >&2; exit 1; }
  sleep 0.1
done
[[ -n $ready ]] || { echo "backend did not answer within 10 seconds" >&2; exit 1; }

cat <<EOF

  base address   https://127.0.0.1:$p
  CA             $state/ca.pem      (export HERON_CA=$state/ca.pem)
  demo e-mail    $HERON_DEMO_EMAIL
  demo password  $HERON_DEMO_PASSWORD

Requests are logged below; Ctrl-C stops the backend.
EOF
wait "$pid"
