#!/usr/bin/env bash
# Connect time and throughput for real: devstack/netns.sh's namespaces, the
# connect benchmark of heron_bench run inside the client namespace, and an
# iperf3 server on the backend's address for comparison. Prints figures and
# asserts nothing. Skips when not root or without wireguard-go or iperf3.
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

[[ -x $build/heron_bench ]] || { echo "netns bench: skipped (no heron_bench in $build)"; exit 0; }
# shellcheck source=../../devstack/stacklib.sh
. "$top/devstack/stacklib.sh"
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

# One process, so lastConnectSteps() sees every connect; bounded as a whole.
timeout $((120 + connects * 20 + iperf_secs * 4 + 60)) ip netns exec hv-client "${run_env[@]}" \
  HERON_BENCH_CONNECTS="$connects" HERON_BENCH_IPERF_SECONDS="$iperf_secs" \
  "$build/heron_bench" --benchmark_filter='InNamespaces|ThroughTheTunnel' --benchmark_counters_tabular=true
