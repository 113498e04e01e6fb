#!/usr/bin/env bash
# Runs the Windows build under Wine: the test program in a fresh prefix, then a
# sealed blob carried to a second fresh prefix (another "user") that must not
# open it. Builds nothing. Usage: tests/windows/run.sh BUILD_DIR [gtest options]
set -euo pipefail
build=$(cd "${1:?usage: run.sh BUILD_DIR [gtest options]}" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
shift
started=$SECONDS
# shellcheck source=../lib/checks.sh
. "$here/../lib/checks.sh"
limit() { python3 "$here/../lib/limit.py" "$@"; }
# Each Wine step's own limit (seconds); past it the step fails, naming the test
# it was in and the prefix's processes, and they are ended.
wine_limit=${HERON_WINE_LIMIT:-480}

for exe in HeronVPN.exe heron_wintests.exe fakewebview2/WebView2Loader.dll fakewintun/wintun.dll \
  testbin/heronplant.dll testbin/handlecheck.exe testbin/importer.exe testbin/slowsvc.exe; do
  [[ -f $build/$exe ]] || { echo "wine: $build/$exe is missing (build it first)"; exit 1; }
done

# The test program must run on a bare Windows: nothing beyond the system's
# own DLLs. HeronVPN.exe imports only KnownDLLs, which Windows always takes
# from the system folder: anything else it imports would be looked for in its
# own folder first, before main, in the elevated set-up too. This is the
# KnownDLLs list of Windows 10 (HKLM\SYSTEM\CurrentControlSet\Control\Session
# Manager\KnownDLLs), with ntdll, which every process has mapped already.
if ! command -v x86_64-w64-mingw32-objdump >/dev/null; then
  cannot_run "wine: the imports of HeronVPN.exe and heron_wintests.exe" "needs x86_64-w64-mingw32-objdump (binutils-mingw-w64-x86-64)"
else
  system_dlls='^(kernel32|user32|gdi32|advapi32|shell32|shlwapi|ole32|oleaut32|crypt32|winhttp|ws2_32|iphlpapi|bcrypt|ncrypt|version|msvcrt|ucrtbase|ntdll|comctl32|comdlg32|userenv|secur32|rpcrt4|dnsapi|wlanapi|fwpuclnt|dwmapi|uxtheme|shcore|winmm|setupapi|netapi32|wtsapi32|api-ms-win-.*)\.dll$'
  known_dlls='^(advapi32|clbcatq|combase|comdlg32|coml2|difxapi|gdi32|gdiplus|imagehlp|imm32|kernel32|msctf|msvcrt|normaliz|nsi|ntdll|ole32|oleaut32|psapi|rpcrt4|sechost|setupapi|shcore|shell32|shlwapi|user32|wldap32|ws2_32)\.dll$'
  for exe in HeronVPN.exe heron_wintests.exe; do
    allowed=$system_dlls
    [[ $exe == HeronVPN.exe ]] && allowed=$known_dlls
    foreign=$(x86_64-w64-mingw32-objdump -p "$build/$exe" | sed -n 's/^\s*DLL Name: //p' |
      tr 'A-Z' 'a-z' | grep -Ev "$allowed" || true)
    if [[ -n $foreign ]]; then
      if [[ $exe == HeronVPN.exe ]]; then
        echo "wine: $exe imports DLLs that are not KnownDLLs (bind them at run time):" $foreign
      else
        echo "wine: $exe needs DLLs Windows lacks:" $foreign
      fi
      exit 1
    fi
  done
fi

work=$(mktemp -d /tmp/heron-wine.XXXXXX)
tls_pid=
cleanup() {
  [[ -n $tls_pid ]] && kill "$tls_pid" 2>/dev/null || true
  for p in "$work"/prefix-*; do
    [[ -d $p ]] && WINEPREFIX=$p wineserver -k >/dev/null 2>&1 || true
  done
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

export WINEDLLOVERRIDES="mscoree,mshtml=" WINEDEBUG=-all WINEARCH=win64
# Wine takes LOCALAPPDATA, ProgramData, ProgramFiles, TEMP and TMP from the
# prefix's registry, not from our environment, so every folder the programs
# use lies inside the fresh prefix; tests that need other folders set them
# inside the process.

# Z: is the Unix root in a fresh prefix.
winpath() { printf 'Z:%s' "${1//\//\\}"; }

mkprefix() {
  local p=$work/prefix-$1
  mkdir -p "$p"
  timeout -k 10 180 env WINEPREFIX="$p" wineboot -i >"$work/$1-boot.log" 2>&1
  WINEPREFIX=$p wine reg add 'HKCU\Software\Wine\WineDbg' /v ShowCrashDialog /t REG_DWORD /d 0 /f \
    >>"$work/$1-boot.log" 2>&1
  WINEPREFIX=$p winecfg -v win10 >>"$work/$1-boot.log" 2>&1
  # Let the boot finish completely (services start unreliably otherwise), then
  # keep one server up whose output goes to a file, so no wine process started
  # later leaves a server holding our caller's pipes.
  WINEPREFIX=$p wineserver -w
  WINEPREFIX=$p wineserver -p >"$work/$1-server.log" 2>&1
  mkdir -p "$p/drive_c/heron/bin"
  # The programs run from inside the prefix, so files a test puts beside them stay there.
  ln -s "$build/HeronVPN.exe" "$build/heron_wintests.exe" "$p/drive_c/heron/bin/"
  # The window tests' stand-in WebView2 loader, in a folder of its own, and
  # the other test helpers in theirs.
  ln -s "$build/fakewebview2" "$p/drive_c/heron/bin/fakewebview2"
  ln -s "$build/testbin" "$p/drive_c/heron/bin/testbin"
  # The device's tests' stand-in wintun.dll, likewise away from HeronVPN.exe.
  ln -s "$build/fakewintun" "$p/drive_c/heron/bin/fakewintun"
  # ... and beside a dashboard of its own, away from the HeronVPN.exe above.
  mkdir -p "$p/drive_c/heron/bin/dash"
  ln -s "$build/HeronVPN.exe" "$build/fakewebview2/WebView2Loader.dll" "$p/drive_c/heron/bin/dash/"
  # ... and alone, for the built-in loader with a stand-in runtime registered.
  ln -s "$build/fakewv2runtime" "$p/drive_c/heron/bin/fakewv2runtime"
  mkdir -p "$p/drive_c/heron/bin/dashalone"
  ln -s "$build/HeronVPN.exe" "$p/drive_c/heron/bin/dashalone/"
}

mkprefix a & boot_a=$!
mkprefix b & boot_b=$!
boot_ok=1
wait $boot_a || boot_ok=0
wait $boot_b || boot_ok=0
if ((!boot_ok)); then
  echo "wine: making the prefixes failed"
  tail -n 20 "$work"/*-boot.log || true
  exit 1
fi
echo "wine: prefixes ready after $((SECONDS - started)) s"

A=$work/prefix-a
B=$work/prefix-b
tests='C:\heron\bin\heron_wintests.exe'
export HERON_EXE='C:\heron\bin\HeronVPN.exe'

# HTTPS servers on loopback for the WinHTTP client's test (https_test.cpp):
# certificates for localhost from two throwaway authorities, "ours" (named by
# HERON_CA there) and "other" (made a root of prefix A by the test).
tls=$work/tls
mkdir -p "$tls"
mktls() {  # name
  local t=$tls/$1
  openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=Heron Test $1" -keyout "$t-ca.key" -out "$t-ca.pem" \
    -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign &&
    printf 'subjectAltName=DNS:localhost\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n' >"$t.ext" &&
    openssl req -newkey rsa:2048 -nodes -subj /CN=localhost -keyout "$t.key" -out "$t.csr" &&
    openssl x509 -req -in "$t.csr" -CA "$t-ca.pem" -CAkey "$t-ca.key" -CAcreateserial -days 2 -extfile "$t.ext" \
      -out "$t.pem"
}
if command -v openssl >/dev/null && command -v python3 >/dev/null && mktls ours >"$tls/make.log" 2>&1 &&
  mktls other >>"$tls/make.log" 2>&1; then
  python3 "$here/tlsserver.py" "$tls/ports" "$tls/ours.pem" "$tls/ours.key" "$tls/other.pem" \
    "$tls/other.key" >"$tls/server.log" 2>&1 &
  tls_pid=$!
  for _ in $(seq 100); do [[ -s $tls/ports ]] && break; sleep 0.1; done
fi
if [[ -s $tls/ports ]]; then
  export HERON_TEST_TLS_PORTS=$(cat "$tls/ports") HERON_TEST_CA_OURS=$(winpath "$tls/ours-ca.pem") \
    HERON_TEST_CA_OTHER=$(winpath "$tls/other-ca.pem")
else
  cannot_run "wine: the HTTPS client's test" "no HTTPS test servers: openssl or python3 missing, or they failed ($(tail -n 1 "$tls/make.log" "$tls/server.log" 2>/dev/null | tr '\n' ' '))"
fi

passed=0
failed=0
skipped=0

# gtest's lines for each test: kept in the logs (the last "[ RUN" line is
# where a hung step was), left out of what is printed.
per_test='^\[ +(RUN|OK) +\]|^\[-{10}\]'
# Reads a test program's closing line from its log into the counts; a limit
# a test reports ("not here: WHY") is said once.
count() {  # log, what
  tr -d '\r' <"$1" | grep -avE "^fixme:|$per_test|^not here: |^$" || true
  local summary line
  while IFS= read -r line; do
    not_here "wine" "${line#not here: }"
  done < <(tr -d '\r' <"$1" | grep -a '^not here: ' | sort -u)
  summary=$(tr -d '\r' <"$1" | grep -aE '^[0-9]+ passed, [0-9]+ failed, [0-9]+ skipped$' | tail -n 1 || true)
  if [[ -z $summary ]]; then
    echo "wine: $2 ended without its closing line (crash or time-out)"
    failed=$((failed + 1))
  else
    read -r np _ nf _ ns _ <<<"$summary"
    passed=$((passed + np))
    failed=$((failed + nf))
    skipped=$((skipped + ns))
  fi
}

# Special files the service must refuse, seen through Z: (Windows programs
# cannot make them): a FIFO and, as root, a zero device node of our own.
plant=$work/plant
mkdir -p "$plant/fifo" "$plant/device"
mkfifo "$plant/fifo/tunnel-spec.json"
mknod "$plant/device/tunnel-spec.json" c 1 5 2>/dev/null || rmdir "$plant/device"
export HERON_PLANT=$(winpath "$plant")

# The window tests need a display; they run at the end, under Xvfb.
limit "$wine_limit" "wine: the test program" --mark '^\[ RUN' --wineprefix "$A" -- \
  env WINEPREFIX="$A" wine "$tests" --gtest_filter='-WebViewWindow*' "$@" >"$work/tests.log" 2>&1 </dev/null || true
count "$work/tests.log" "the test program"

# One user's sealed blob opens for that user only.
check() {  # name, expected line prefix, command output
  if [[ $3 == "$2"* ]]; then
    passed=$((passed + 1))
  else
    echo "wine: $1: wanted \"$2…\", got \"$3\""
    failed=$((failed + 1))
  fi
}
printf '{"token":"tok-%s","email":"a@example.com"}' "$RANDOM" >"$work/plain.json"
step() {  # prefix, --seal|--open, in, out
  limit 120 "wine: $2 in ${1##*-}" --wineprefix "$1" -- \
    env WINEPREFIX="$1" wine "$tests" "$2" "$(winpath "$3")" "$(winpath "$4")" >"$work/step.log" 2>&1 </dev/null || true
  grep -a "^wine: $2 in .*: FAILED" "$work/step.log" >&2 || true
  tr -d '\r' <"$work/step.log" | grep -aE '^(seal|open): ' | tail -n 1 || true
}
check "seal in prefix A" "seal: ok" "$(step "$A" --seal "$work/plain.json" "$work/sealed.bin")"
check "open in prefix A" "open: ok" "$(step "$A" --open "$work/sealed.bin" "$work/opened-a.json")"
if cmp -s "$work/plain.json" "$work/opened-a.json"; then passed=$((passed + 1)); else
  echo "wine: the blob opened in prefix A differs from what was sealed"
  failed=$((failed + 1))
fi
# Wine 8's DPAPI seals with one fixed key for every prefix, so there another
# prefix opens the blob; that is Wine's limit, reported but not counted. On a
# DPAPI that binds blobs to the user, opening must fail and write nothing.
other=$(step "$B" --open "$work/sealed.bin" "$work/opened-b.json")
if [[ $other == "open: ok" ]] && grep -aq 'Wine Crypt32 ok' "$work/sealed.bin"; then
  not_here "wine: a blob sealed in prefix A does not open in prefix B" \
    "Wine's DPAPI seals with one fixed key for every prefix, not bound to the user"
else
  check "open in prefix B" "open: failed:" "$other"
  if [[ -s $work/opened-b.json ]]; then
    echo "wine: prefix B wrote the other user's data"
    failed=$((failed + 1))
  fi
fi

# The companion's window test leaves a picture of it there.
mkdir -p "$here/../../build/screenshots/pet"
export HERON_SHOTS=$(winpath "$(cd "$here/../../build/screenshots/pet" && pwd)")

# The installer (HERON_SHIP: the folder with the release build's HeronVPN.msi
# and HeronVPN.exe) in prefix B, which is free now, beside the window tests:
# under Xvfb and with only loopback, since the release build reads no
# development settings. B's server starts again inside that namespace.
inst_pid=
if [[ -n ${HERON_SHIP:-} ]]; then
  ship=$(cd "$HERON_SHIP" && pwd)
  WINEPREFIX=$B wineserver -k >/dev/null 2>&1 || true
  WINEPREFIX=$B wineserver -w || true
  limit 300 "wine: the installer's test" --mark '^installer: ' --wineprefix "$B" -- \
    env WINEPREFIX="$B" INSTALLER_SERVER=1 unshare -n sh -c 'ip link set lo up && exec xvfb-run -a "$@"' \
    sh "$here/installer.sh" "$B" "$ship" "$work" 'C:\heron\bin\fakewv2runtime\120.0.2210.91' \
    >"$work/installer.log" 2>&1 </dev/null &
  inst_pid=$!
fi

# The limit itself: a test that never ends fails its step within the limit,
# named. (Prefix A's server is started again just below anyway.)
rc=0
limit 8 "wine: planted hang" --mark '^\[ RUN' --grace 3 --wineprefix "$A" -- env WINEPREFIX="$A" wine "$tests" \
  --gtest_also_run_disabled_tests --gtest_filter=SysWindows.DISABLED_WaitsForEver >"$work/planted.log" 2>&1 </dev/null ||
  rc=$?
if ((rc == 124)) && grep -aq 'it was at: \[ RUN      \] SysWindows.DISABLED_WaitsForEver' "$work/planted.log"; then
  passed=$((passed + 1))
else
  echo "wine: a planted hang did not fail its step by name within its limit (status $rc):"
  tail -n 20 "$work/planted.log"
  failed=$((failed + 1))
fi

# Wine creates no windows without a display, and a prefix keeps the display of
# its first desktop, so prefix A's server starts again under Xvfb.
WINEPREFIX=$A wineserver -k >/dev/null 2>&1 || true
WINEPREFIX=$A wineserver -w || true
limit 300 "wine: the window tests" --mark '^\[ RUN' --wineprefix "$A" -- \
  env WINEPREFIX="$A" xvfb-run -a sh -c 'wineserver -p >"$1/a-xserver.log" 2>&1; wine "$2" --gtest_filter="WebViewWindow*"; wineserver -k' \
  sh "$work" "$tests" >"$work/windows.log" 2>&1 </dev/null || true
count "$work/windows.log" "the window tests"
if [[ -n $inst_pid ]]; then
  wait "$inst_pid" || true
  grep -av '^installer: [0-9]* passed' "$work/installer.log" | grep -a '^installer: ' || true
  summary=$(grep -aE '^installer: [0-9]+ passed, [0-9]+ failed$' "$work/installer.log" | tail -n 1 || true)
  if [[ -z $summary ]]; then
    echo "wine: the installer's test ended without its closing line"
    tail -n 20 "$work/installer.log"
    failed=$((failed + 1))
  else
    read -r _ np _ nf _ <<<"$summary"
    echo "wine: installer: $np passed, $nf failed"
    passed=$((passed + np))
    failed=$((failed + nf))
  fi
fi

echo "wine: finished after $((SECONDS - started)) s"
echo "wine: $passed passed, $failed failed, $skipped skipped"
((failed == 0))
