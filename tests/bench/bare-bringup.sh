#!/usr/bin/env bash
# The floor a click is measured against: wireguard-go started, keyed,
# addressed and up by hand, timed from its start to its first handshake.
# Run inside the client's namespace as one shell, so the figure holds no
# namespace entry per step. Prints the milliseconds, or nothing when no
# handshake came.
#
#   bare-bringup.sh NAME KEY_FILE PEER_PUB ENDPOINT ADDRESS [LOG]
set -u
name=$1 key=$2 peer=$3 endpoint=$4 address=$5 log=${6:-/dev/null}
ms() { local t=${EPOCHREALTIME/./}; echo $((t / 1000)); }
t0=$(ms)
LOG_LEVEL=error wireguard-go -f "$name" >>"$log" 2>&1 &
pid=$!
for _ in $(seq 1000); do wg show "$name" >/dev/null 2>&1 && break; sleep 0.005; done
wg set "$name" private-key "$key" peer "$peer" endpoint "$endpoint" allowed-ips 10.66.0.1/32 persistent-keepalive 25
ip addr add "$address/32" dev "$name"
ip link set "$name" up
hs=0
for _ in $(seq 1000); do
  hs=$(wg show "$name" latest-handshakes | awk '{print $2}')
  [[ -n $hs && $hs != 0 ]] && break
  sleep 0.005
done
t1=$(ms)
kill -TERM "$pid"
wait "$pid" 2>/dev/null
for _ in $(seq 100); do ip link show "$name" >/dev/null 2>&1 || break; sleep 0.02; done
[[ -n $hs && $hs != 0 ]] && echo $((t1 - t0))
