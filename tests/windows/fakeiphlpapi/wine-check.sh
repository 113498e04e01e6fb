#!/usr/bin/env bash
# heron-iphlpapi.dll under Wine against netrelay.py, in a namespace of its
# own with a fresh prefix booted inside it (see winecheck.cpp for what is
# checked). Not part of any suite: a check to run after changing the DLL or
# the helper. Needs root, wine and the MinGW compiler.
#
#   tests/windows/fakeiphlpapi/wine-check.sh WIN_BUILD
set -euo pipefail
top=$(cd "$(dirname "$0")/../../.." && pwd)
win=$(cd "${1:?usage: $0 WIN_BUILD}" && pwd)
[[ -f $win/standins/heron-iphlpapi.dll ]] || { echo "$win/standins/heron-iphlpapi.dll is missing (build fakeiphlpapi)"; exit 1; }
work=$(mktemp -d /tmp/iphcheck.XXXXXX)
ns=hic-$$  # ours alone: unique per run, removed on every exit
tun=hict$$
export WINEPREFIX=$work/prefix WINEDLLOVERRIDES="mscoree,mshtml=" WINEDEBUG=-all WINEARCH=win64
relay=
cleanup() {
  set +e
  [[ -n $relay ]] && kill -TERM "$relay" && wait "$relay"
  [[ -d $WINEPREFIX ]] && ip netns exec "$ns" wineserver -k >/dev/null 2>&1
  ip netns del "$ns" 2>/dev/null
  rm -rf "/etc/netns/$ns" "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM
mkdir -p "/etc/netns/$ns"
printf 'nameserver 10.99.0.1\noptions ndots:1\n' >"/etc/netns/$ns/resolv.conf"
cp "/etc/netns/$ns/resolv.conf" "$work/orig"
ip netns add "$ns"
ip -n "$ns" link set lo up
ip netns exec "$ns" ip tuntap add dev "$tun" mode tun
ip -n "$ns" link set "$tun" up
ip -n "$ns" link add hicb$$ type ifb
ip -n "$ns" link set hicb$$ up
t0=$SECONDS
ip netns exec "$ns" wineboot -i >"$work/boot.log" 2>&1
ip netns exec "$ns" wineserver -w
echo "boot: $((SECONDS - t0)) s"
ip netns exec "$ns" python3 "$top/tests/windows/fakeiphlpapi/netrelay.py" >"$work/relay.out" 2>"$work/relay.err" &
relay=$!
for _ in $(seq 50); do grep -q '^ready ' "$work/relay.out" 2>/dev/null && break; sleep 0.1; done
port=$(sed -n 's/^ready //p' "$work/relay.out")
idx=$(ip -n "$ns" -j link show "$tun" | python3 -c 'import json,sys; print(json.load(sys.stdin)[0]["ifindex"])')
ip -n "$ns" -d link show
x86_64-w64-mingw32-g++-posix -std=c++20 -O1 -Wall -Wextra -D_WIN32_WINNT=0x0A00 -DUNICODE -static \
  -I "$top/desktop" -o "$work/winecheck.exe" "$top/tests/windows/fakeiphlpapi/winecheck.cpp" -lws2_32
cp "$win/standins/heron-iphlpapi.dll" "$work/"
dll="Z:${work//\//\\}\\heron-iphlpapi.dll"
ip netns exec "$ns" env HERON_FAKE_IPHLPAPI="127.0.0.1:$port" wine "$work/winecheck.exe" "$dll" "$idx" 1500 >"$work/out" 2>&1 &
drv=$!
for _ in $(seq 300); do grep -q '^dns set' "$work/out" 2>/dev/null && break; sleep 0.1; done
echo "--- resolv.conf while set"; cat "/etc/netns/$ns/resolv.conf"
echo "--- Linux while set"; ip -n "$ns" -4 route; ip -n "$ns" -4 addr show dev "$tun"
rc=0
wait "$drv" || rc=$?
tr -d '\r' <"$work/out"
cmp -s "$work/orig" "/etc/netns/$ns/resolv.conf" && echo "resolv.conf restored byte for byte" || echo "resolv.conf NOT restored"
echo "--- relay log"; cat "$work/relay.err"
echo "winecheck: exit $rc"
exit "$rc"
