#!/usr/bin/env bash
# Connect time and throughput for real: devstack/netns.sh's namespaces, the
# connect benchmark of heron_bench run inside the client namespace with our
# device and with wireguard-go, a bare bring-up of wireguard-go by hand as the
# floor, and an iperf3 server on the backend's address for comparison (through
# the tunnel with its firewall up, then with it lowered, then bare; and the
# time of one nft raise and lower). Prints figures and asserts nothing. Skips when not root or without wireguard-go or iperf3.
#
#   tests/netns/bench.sh [--connects N] [--iperf-seconds S] [BUILD_DIR]
#   (defaults: 20 connects, 5 s per iperf3 run)
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
connects=20
iperf_secs=5
while (($#)); do
  case $1 in
    --connects) connects=$2; shift 2 ;;
    --iperf-seconds) iperf_secs=$2; shift 2 ;;
    -*) echo "usage: $0 [--connects N] [--iperf-seconds S] [BUILD_DIR]" >&2; exit 2 ;;
    *) break ;;
  esac
done
[[ $connects =~ ^[0-9]+$ ]] && ((connects >= 1 && connects <= 100)) || { echo "connects: 1 to 100" >&2; exit 2; }
[[ $iperf_secs =~ ^[0-9]+$ ]] && ((iperf_secs >= 1 && iperf_secs <= 30)) || { echo "iperf seconds: 1 to 30" >&2; exit 2; }
build=$(cd "${1:-$top/build/linux}" && pwd)

# shellcheck source=../../devstack/stacklib.sh
. "$top/devstack/stacklib.sh"
[[ -x $build/heron_bench ]] || { cannot_run "netns bench" "no heron_bench in $build (Google Benchmark missing)"; exit 0; }
take_stack "netns bench" wireguard-go wg iperf3

export HERON_NETNS_STATE=/run/heron-netns-bench.$$
work=$(mktemp -d /tmp/heron-netns-bench.XXXXXX)
shared=$work/pd/HeronVPN
iperf_pid=
cleanup() {
  set +e
  if [[ -n $iperf_pid ]]; then kill -TERM "$iperf_pid" 2>/dev/null; wait "$iperf_pid" 2>/dev/null; fi
  stop_service "$shared"
  "$top/devstack/netns.sh" down
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

stack_up 2
backend_ip=${HERON_API#https://}
backend_ip=${backend_ip%:*}

ip netns exec hv-inet iperf3 -s -B "$backend_ip" >"$work/iperf.log" 2>&1 &
iperf_pid=$!

mkdir -p "$work/local" "$work/pd" "$work/pf" "$work/tmp"
run_env=(env LOCALAPPDATA="$work/local" ProgramData="$work/pd" ProgramFiles="$work/pf" TMPDIR="$work/tmp")
# The one-time set-up, as the dashboard's first connect would run it: the
# service must run HeronVPN, not the benchmark program.
timeout 60 ip netns exec hv-client "${run_env[@]}" "$build/HeronVPN" --install "$(id -u)" ||
  { echo "netns bench: the set-up failed: $(cat "$work/tmp/heronvpn-setup-error.txt" 2>/dev/null)"; exit 1; }

# One process per device, so lastConnectSteps() sees every connect; each
# bounded as a whole. Our device (the default) first, with the speed test,
# then wireguard-go through the development setting.
bench() {  # bench FILTER [ENV...]
  local filter=$1
  shift
  timeout $((120 + connects * 20 + iperf_secs * 4 + 60)) ip netns exec hv-client "${run_env[@]}" "$@" \
    HERON_BENCH_CONNECTS="$connects" HERON_BENCH_IPERF_SECONDS="$iperf_secs" \
    "$build/heron_bench" --benchmark_filter="$filter" --benchmark_counters_tabular=true
}
median_of() { sed -n 's/^connectMs over .*: median \([0-9.]*\),.*/\1/p' "$1" | tail -1; }
echo "== connects with our device"
bench 'InNamespaces|ThroughTheTunnel' | tee "$work/ours.txt"
echo "== connects with wireguard-go (HERON_WG_DEVICE=wireguard-go)"
bench 'InNamespaces' HERON_WG_DEVICE=wireguard-go | tee "$work/wggo.txt"

# The bare bring-up: wireguard-go started, keyed, addressed and up by hand in
# the client namespace, timed from its start to its first handshake with the
# first server, as a floor for what a click can take.
echo "== bare bring-up of wireguard-go by hand"
bare=hvbare$$
bare=${bare:0:15}
(umask 077 && wg genkey >"$work/bare.key")
"$top/devstack/netns.sh" peer "$(wg pubkey <"$work/bare.key")" 10.66.250.1
srv_pub=$(cat "$HERON_NETNS_STATE/srv-1/public")
bare_ms=()
for _ in $(seq "$connects"); do
  ms=$(timeout 30 ip netns exec hv-client bash "$top/tests/bench/bare-bringup.sh" "$bare" "$work/bare.key" "$srv_pub" 10.200.1.1:51821 10.66.250.1 "$work/bare.log" || true)
  [[ -n $ms ]] && bare_ms+=("$ms")
done
python3 - "$(median_of "$work/ours.txt")" "$(median_of "$work/wggo.txt")" "${bare_ms[@]}" <<'PY'
import statistics, sys
ours, wggo = (float(x) if x else 0.0 for x in sys.argv[1:3])
bare = [float(x) for x in sys.argv[3:]]
if not bare:
    print("bare bring-up: no handshake")
    sys.exit(0)
b = statistics.median(bare)
print(f"bare bring-up over {len(bare)} runs: median {b:.0f}, min {min(bare):.0f}, max {max(bare):.0f} ms")
print(f"connectMs median: our device {ours:.0f} ms, wireguard-go {wggo:.0f} ms, bare bring-up {b:.0f} ms")
if b > 0:
    print(f"ratio to the bare bring-up: our device {ours / b:.2f}x, wireguard-go {wggo / b:.2f}x")
PY
