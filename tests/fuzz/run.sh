#!/usr/bin/env bash
# Builds the fuzz targets with clang's libFuzzer (build/fuzz) and runs each
# for a short time from a small seed corpus. Usage: tests/fuzz/run.sh [SECONDS]
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
secs=${1:-15}
[[ $secs =~ ^[0-9]+$ ]] || { echo "usage: $0 [SECONDS]" >&2; exit 2; }
# shellcheck source=../lib/checks.sh
. "$top/tests/lib/checks.sh"
need_tools fuzz clang++
out=$top/build/fuzz
cmake -S "$top/tests/fuzz" -B "$out" -G Ninja -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=Debug >/dev/null
ninja -C "$out" -j2 >/dev/null
seed() {  # seed DIR NAME HEX
  mkdir -p "$1"
  python3 -c 'import sys; open(sys.argv[1], "wb").write(bytes.fromhex(sys.argv[2]))' "$1/$2" "$3"
}
# A few well-formed inputs, so the mutations start near the real paths.
cfg=$out/corpus-config
mkdir -p "$cfg"
printf 'private_key=%064d\nlisten_port=51820\nreplace_peers=true\npublic_key=%064d\nendpoint=10.1.2.3:51820\nreplace_allowed_ips=true\nallowed_ip=0.0.0.0/0\nallowed_ip=::/0\npersistent_keepalive_interval=25\n' 1 2 >"$cfg/set"
printf 'public_key=%064d\nremove=true\npublic_key=%064d\nupdate_only=true\npreshared_key=%064d\n' 2 3 4 >"$cfg/peers"
printf 'get=1\n\n' >"$cfg/get"
pkt=$out/corpus-packet
seed "$pkt" data "0004000000aabbccdd0000000000000000$(printf '%0128d' 0)"
seed "$pkt" init "0001000000$(printf '%0288d' 0)"
seed "$pkt" tun "01450000280000400040060000$(printf '%070d' 0)"
seed "$pkt" tso "0201000464140000450000580000400040060000$(printf '%0120d' 0)"
seed "$pkt" merge "0328450000280000400040060000$(printf '%0066d' 0)28450000280000400040060000$(printf '%0066d' 0)"
for t in wg_config_fuzz:corpus-config wg_packet_fuzz:corpus-packet; do
  bin=${t%%:*} corpus=$out/${t#*:}
  echo "== fuzz $bin for ${secs}s"
  (cd "$out" && ASAN_OPTIONS=detect_leaks=1 ./"$bin" -max_total_time="$secs" -timeout=10 -rss_limit_mb=2048 \
    -print_final_stats=1 "$corpus" 2>"$out/$bin.log") || { tail -n 40 "$out/$bin.log"; exit 1; }
  grep -E 'stat::number_of_executed_units|stat::peak_rss_mb' "$out/$bin.log" | tr '\n' ' '
  echo
done
