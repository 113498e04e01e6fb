#!/usr/bin/env bash
# Throughput of our WireGuard device beside wireguard-go, in two network
# namespaces of its own joined by a veth pair: iperf3 through the tunnel in
# both directions for ours against ours, wireguard-go against wireguard-go,
# the mixed pairs and the bare link, with the devices' CPU seconds per
# gigabyte and peak resident memory. Prints figures and asserts nothing.
#
#   tests/wg/throughput.sh [--seconds S] [--only LIST] [BUILD_DIR]
#   LIST: comma-separated of bare,go-go,ours-ours,ours-go,go-ours (client-server)
#   HERON_WGDEV_FLAGS (environment): extra flags for our device, e.g. --no-tun-offload
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
secs=5
only=bare,go-go,ours-ours,ours-go,go-ours
while (($#)); do
  case $1 in
    --seconds) secs=$2; shift 2 ;;
    --only) only=$2; shift 2 ;;
    -*) echo "usage: $0 [--seconds S] [--only LIST] [BUILD_DIR]" >&2; exit 2 ;;
    *) break ;;
  esac
done
[[ $secs =~ ^[0-9]+$ ]] && ((secs >= 1 && secs <= 60)) || { echo "seconds: 1 to 60" >&2; exit 2; }
build=$(cd "${1:-$top/build/linux}" && pwd)
# shellcheck source=../lib/checks.sh
. "$top/tests/lib/checks.sh"
if ((EUID != 0)); then cannot_run "wg throughput" "needs root"; exit 0; fi
need_tools "wg throughput" wireguard-go wg iperf3 python3
[[ -x $build/heron_wgdev ]] || { cannot_run "wg throughput" "no heron_wgdev in $build"; exit 0; }

# Names unique to this run: wireguard-go's control sockets are shared by all
# namespaces.
tag=$$
ns1=hwt1-$tag ns2=hwt2-$tag
dev1=hwta$tag dev2=hwtb$tag
work=$(mktemp -d /tmp/heron-wg-tp.XXXXXX)
pids=()
stop_devices() {
  local p
  for p in "${pids[@]}"; do kill -TERM "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do
    for _ in $(seq 50); do kill -0 "$p" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$p" 2>/dev/null || true
  done
  pids=()
}
cleanup() {
  set +e
  stop_devices
  ip netns pids "$ns1" 2>/dev/null | xargs -r kill -KILL 2>/dev/null
  ip netns pids "$ns2" 2>/dev/null | xargs -r kill -KILL 2>/dev/null
  ip netns del "$ns1" 2>/dev/null
  ip netns del "$ns2" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

ip netns add "$ns1"
ip netns add "$ns2"
ip link add "v1-$tag" netns "$ns1" type veth peer name "v2-$tag" netns "$ns2"
ip -n "$ns1" addr add 10.231.0.1/24 dev "v1-$tag"
ip -n "$ns2" addr add 10.231.0.2/24 dev "v2-$tag"
for n in "$ns1" "$ns2"; do ip -n "$n" link set lo up; done
ip -n "$ns1" link set "v1-$tag" up
ip -n "$ns2" link set "v2-$tag" up

k1=$(wg genkey) k2=$(wg genkey)
p1=$(wg pubkey <<<"$k1") p2=$(wg pubkey <<<"$k2")

# start IMPL NS DEV: the device's pid in $devpid.
start() {
  local impl=$1 ns=$2 dev=$3
  if [[ $impl == go ]]; then
    ip netns exec "$ns" wireguard-go -f "$dev" >"$work/$dev.log" 2>&1 &
  else
    # shellcheck disable=SC2086
    ip netns exec "$ns" "$build/heron_wgdev" "$dev" ${HERON_WGDEV_FLAGS:-} >"$work/$dev.log" 2>&1 &
  fi
  devpid=$!
  pids+=("$devpid")
  for _ in $(seq 100); do [[ -S /var/run/wireguard/$dev.sock ]] && return 0; sleep 0.05; done
  echo "wg throughput: $impl did not start: $(tail -n 3 "$work/$dev.log")" >&2
  return 1
}

cpu_of() { awk '{print $14 + $15}' "/proc/$1/stat" 2>/dev/null || echo 0; }
rss_of() { awk '/VmHWM/ {print $2}' "/proc/$1/status" 2>/dev/null || echo 0; }

# iperf DIR: Gbit/s received, through $target; DIR is "" or -R.
iperf() {
  ip netns exec "$ns2" timeout $((secs + 10)) iperf3 -s -1 -B "$target" >/dev/null 2>&1 &
  local srv=$!
  sleep 0.3
  local out
  out=$(ip netns exec "$ns1" timeout $((secs + 10)) iperf3 -J -c "$target" -t "$secs" $1 2>/dev/null) || true
  wait "$srv" 2>/dev/null || true
  python3 -c 'import json,sys
try:
  j=json.loads(sys.stdin.read()); print("%.2f %d" % (j["end"]["sum_received"]["bits_per_second"]/1e9, j["end"]["sum_received"]["bytes"]))
except Exception: print("0 0")' <<<"$out"
}

printf '%-10s %9s %9s %11s %11s %10s %10s\n' run "up Gb/s" "down Gb/s" "cpu s/GB c" "cpu s/GB s" "rss c MB" "rss s MB"
declare -A result
for run in ${only//,/ }; do
  case $run in
    bare) c= s= ;;
    go-go) c=go s=go ;;
    ours-ours) c=ours s=ours ;;
    ours-go) c=ours s=go ;;
    go-ours) c=go s=ours ;;
    *) echo "unknown run $run" >&2; continue ;;
  esac
  if [[ -z $c ]]; then
    target=10.231.0.2
  else
    target=10.232.0.2
    start "$c" "$ns1" "$dev1"; cpid=$devpid
    start "$s" "$ns2" "$dev2"; spid=$devpid
    ip netns exec "$ns1" wg set "$dev1" private-key <(echo "$k1") \
      peer "$p2" endpoint 10.231.0.2:51820 allowed-ips 10.232.0.0/24
    ip netns exec "$ns2" wg set "$dev2" private-key <(echo "$k2") listen-port 51820 \
      peer "$p1" allowed-ips 10.232.0.1/32
    ip -n "$ns1" addr add 10.232.0.1/24 dev "$dev1"
    ip -n "$ns2" addr add 10.232.0.2/24 dev "$dev2"
    ip -n "$ns1" link set "$dev1" mtu 1420 up
    ip -n "$ns2" link set "$dev2" mtu 1420 up
    ip netns exec "$ns1" ping -c 1 -W 5 "$target" >/dev/null || { echo "$run: no handshake"; stop_devices; continue; }
  fi
  c0=0 s0=0
  [[ -n $c ]] && c0=$(cpu_of "$cpid") s0=$(cpu_of "$spid")
  read -r up upBytes < <(iperf "")
  read -r down downBytes < <(iperf -R)
  hz=$(getconf CLK_TCK)
  if [[ -n $c ]]; then
    c1=$(cpu_of "$cpid") s1=$(cpu_of "$spid")
    gb=$(python3 -c "print(max(1e-9, ($upBytes + $downBytes) / 1e9))")
    cps=$(python3 -c "print('%.2f' % (($c1 - $c0) / $hz / $gb))")
    sps=$(python3 -c "print('%.2f' % (($s1 - $s0) / $hz / $gb))")
    crss=$(python3 -c "print('%.1f' % ($(rss_of "$cpid") / 1024))")
    srss=$(python3 -c "print('%.1f' % ($(rss_of "$spid") / 1024))")
    stop_devices
  else
    cps=- sps=- crss=- srss=-
  fi
  result[$run]="$up $down"
  printf '%-10s %9s %9s %11s %11s %10s %10s\n' "$run" "$up" "$down" "$cps" "$sps" "$crss" "$srss"
done
if [[ -n ${result[ours-ours]:-} && -n ${result[go-go]:-} ]]; then
  read -r ou od <<<"${result[ours-ours]}"
  read -r gu gd <<<"${result[go-go]}"
  python3 -c "print('ours/go ratio: up %.2f, down %.2f' % ($ou / max($gu, 1e-9), $od / max($gd, 1e-9)))"
fi
