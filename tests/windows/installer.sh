#!/usr/bin/env bash
# The installer under Wine, in a prefix that run.sh made and no longer needs:
# install (files, Start-menu shortcut, uninstall entry), the installed program
# runs, a newer package upgrades in place, and uninstall takes away what the
# product added (a registered service, the set-up's install folder, the
# shared folder's tunnel files, the Run value) and leaves the user's data.
# With RUNTIME (a stand-in runtime's version folder as Windows sees it) and a
# display, the installed dashboard must open its window through the built-in
# loader with no WebView2Loader.dll anywhere. Run it where the network is
# only loopback: the release build talks to the real backend's address.
# Usage: installer.sh PREFIX DIST_DIR WORK_DIR [RUNTIME]; prints "installer: N passed, N failed".
set -uo pipefail
prefix=$1 dist=$2 work=$3 runtime=${4:-}
here=$(cd "$(dirname "$0")/../.." && pwd)
export WINEPREFIX=$prefix
passed=0 failed=0
# INSTALLER_SERVER=1: this run keeps the prefix's server (started here, in
# this network namespace and display) and ends it.
if [[ ${INSTALLER_SERVER:-} == 1 ]]; then
  wineserver -p >"$work/installer-server.log" 2>&1
  trap 'wineserver -k >/dev/null 2>&1' EXIT
fi
ok() { passed=$((passed + 1)); }
bad() { echo "installer: $*"; failed=$((failed + 1)); }
expect() { if eval "$2"; then ok; else bad "$1"; fi; }
c=$prefix/drive_c
winpath() { printf 'Z:%s' "${1//\//\\}"; }
w() { timeout -k 5 "${T:-120}" wine "$@" 2>>"$work/installer-wine.log"; }
uninstall_keys() { w reg query 'HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall' /s 2>/dev/null | tr -d '\r'; }

# A newer package of the same program, to upgrade to.
cp "$dist/HeronVPN.exe" "$work/HeronVPN.exe"
"$here/tools/package.sh" --exe "$work/HeronVPN.exe" --out "$work/newer" --version 2.8.1 --name HeronVPN-newer \
  >"$work/installer-package.log" 2>&1 || bad "making the newer package: $(tail -n 3 "$work/installer-package.log")"

w msiexec /i "$(winpath "$dist/HeronVPN.msi")" /qn; rc=$?
expect "msiexec /i ended with $rc" '((rc == 0))'
exe=$c/'Program Files'/Tarn/HeronVPN.exe
expect "the program is not in C:\\Program Files\\Tarn" '[[ -f $exe ]] && cmp -s "$exe" "$dist/HeronVPN.exe"'
expect "no wintun.dll was given, yet one was installed" '[[ ! -e $c/"Program Files"/Tarn/wintun.dll ]]'
lnk=$(find "$c" -path '*Start Menu/Programs/Tarn.lnk' 2>/dev/null | head -n 1)
expect "no Start-menu shortcut \"Tarn\"" '[[ -n $lnk ]]'
entry=$(uninstall_keys)
expect "no uninstall entry for Tarn 2.8.0" 'grep -q "DisplayName.*Tarn" <<<"$entry" && grep -q "DisplayVersion.*2\.8\.0" <<<"$entry"'
# The service role outside the service manager ends with 1.
T=60 w 'C:\Program Files\Tarn\HeronVPN.exe' --service >/dev/null 2>&1; rc=$?
expect "HeronVPN.exe --service by hand ended with $rc, not 1" '((rc == 1))'

# shellcheck source=../lib/checks.sh
. "$here/tests/lib/checks.sh"
window_check=
if [[ -n $runtime && -n ${DISPLAY:-} ]] && command -v xdotool >/dev/null; then
  window_check=1
elif [[ -n $runtime ]]; then
  why="needs a display and xdotool (DISPLAY=${DISPLAY:-none}, xdotool: $(command -v xdotool || echo missing))"
  # Under CI a failure counted here, so the closing line still comes.
  if [[ ${CI:-} == true ]]; then bad "the installed dashboard's window: cannot run ($why)"; else
    cannot_run "installer: the installed dashboard's window" "$why"; fi
fi
if [[ -n $window_check ]]; then
  key='HKCU\Software\Microsoft\EdgeUpdate\ClientState\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}'
  w reg add "$key" /v EBWebView /d "$runtime" /f >/dev/null
  # (run.sh keeps its stand-in loaders under C:\heron, away from every folder a program searches)
  expect "a WebView2Loader.dll lies in the prefix" \
    '[[ -z $(find "$c" -path "$c/heron" -prune -o -iname WebView2Loader.dll -print | head -n 1) ]]'
  timeout -k 5 60 wine 'C:\Program Files\Tarn\HeronVPN.exe' >"$work/installed-dashboard.log" 2>&1 &
  dash=$!
  win=
  for _ in $(seq 150); do
    win=$(xdotool search --onlyvisible --name '^Tarn$' 2>/dev/null | head -n 1)
    [[ -n $win ]] && break
    sleep 0.2
  done
  expect "the installed dashboard opened no window: $(tr -d '\r' <"$work/installed-dashboard.log" | tail -n 2)" '[[ -n $win ]]'
  # Alt+F4, as a person closes it.
  [[ -n $win ]] && xdotool windowfocus --sync "$win" key --clearmodifiers alt+F4 2>/dev/null
  wait $dash; rc=$?
  expect "the installed dashboard ended with $rc after its window closed" '((rc == 0))'
  w reg delete "$key" /f >/dev/null
fi

w msiexec /i "$(winpath "$work/newer/HeronVPN-newer.msi")" /qn; rc=$?
expect "the upgrade ended with $rc" '((rc == 0))'
entry=$(uninstall_keys)
expect "after the upgrade: not exactly one Tarn, at 2.8.1" \
  '[[ $(grep -c "DisplayName.*Tarn" <<<"$entry") == 1 ]] && grep -q "DisplayVersion.*2\.8\.1" <<<"$entry"'
expect "the upgrade lost the program" '[[ -f $exe ]]'

# What the set-up and the program leave: the service, its install folder, the
# tunnel files, the Run value; and the user's own data.
mkdir -p "$c/Program Files/HeronVPN" "$c/ProgramData/HeronVPN"
cp "$dist/HeronVPN.exe" "$c/Program Files/HeronVPN/HeronVPN.exe"
echo '{}' >"$c/ProgramData/HeronVPN/tunnel.json"
echo '{}' >"$c/ProgramData/HeronVPN/tunnel-spec.json"
: >"$c/ProgramData/HeronVPN/stop"
w sc create HeronVPNTunnel binpath= '"C:\Program Files\HeronVPN\HeronVPN.exe" --service' >/dev/null
w reg add 'HKCU\Software\Microsoft\Windows\CurrentVersion\Run' /v HeronVPN /d '"C:\Program Files\Tarn\HeronVPN.exe" --pet-on' /f >/dev/null
local_data=$(find "$c/users" -maxdepth 4 -type d -path '*/AppData/Local' | head -n 1)
mkdir -p "$local_data/HeronVPN"
echo keep >"$local_data/HeronVPN/account.dat"
expect "the stand-in service was not registered" 'w sc query HeronVPNTunnel | grep -q SERVICE_NAME'

w msiexec /x "$(winpath "$work/newer/HeronVPN-newer.msi")" /qn; rc=$?
expect "msiexec /x ended with $rc" '((rc == 0))'
expect "the program is still installed" '[[ ! -e $exe && ! -e $c/"Program Files"/Tarn ]]'
lnk=$(find "$c" -path '*Start Menu/Programs/Tarn.lnk' 2>/dev/null | head -n 1)
expect "the Start-menu shortcut stayed" '[[ -z $lnk ]]'
expect "the uninstall entry stayed" '! uninstall_keys | grep -q "DisplayName.*Tarn"'
expect "the service HeronVPNTunnel stayed" '! w sc query HeronVPNTunnel | grep -q SERVICE_NAME'
expect "the set-up's install folder stayed" '[[ ! -e $c/"Program Files"/HeronVPN ]]'
expect "tunnel files stayed in the shared folder" \
  '[[ ! -e $c/ProgramData/HeronVPN/tunnel.json && ! -e $c/ProgramData/HeronVPN/tunnel-spec.json && ! -e $c/ProgramData/HeronVPN/stop ]]'
expect "the Run value stayed" '! w reg query "HKCU\Software\Microsoft\Windows\CurrentVersion\Run" /v HeronVPN >/dev/null 2>&1'
expect "the user's account file went too" '[[ $(cat "$local_data/HeronVPN/account.dat" 2>/dev/null) == keep ]]'

echo "installer: $passed passed, $failed failed"
