#!/usr/bin/env bash
# Installs what a fresh Debian machine lacks, builds HeronVPN for Linux and
# HeronVPN.exe for Windows, and runs every test.
set -euo pipefail
cd "$(dirname "$0")"
top=$PWD
check_started=$SECONDS

packages=(
  cmake ninja-build g++ ccache pkg-config python3 openssl sqlite3 curl
  nlohmann-json3-dev libcurl4-openssl-dev libgcrypt20-dev libgtest-dev libbenchmark-dev
  g++-mingw-w64-x86-64-posix libgcrypt-mingw-w64-dev libgpg-error-mingw-w64-dev
  wine wine64 xvfb xauth msitools wixl osslsigncode
  libwebkit2gtk-4.1-dev libgtk-3-dev imagemagick xdotool x11-utils
  libmnl-dev wireguard-go wireguard-tools iproute2 iputils-ping iptables iw iperf3 nftables
  nodejs chromium clang libclang-rt-14-dev ca-certificates
)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "== installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

jobs=$(nproc)
# shellcheck source=tests/lib/checks.sh
. tests/lib/checks.sh
mkdir -p build
# What could not run (counted skips; under CI each is a failure instead) and
# what no machine of this kind can run, for the closing lines.
export HERON_SKIPS=$top/build/skips.txt HERON_LIMITS=$top/build/limits.txt
: >"$HERON_SKIPS"
: >"$HERON_LIMITS"
passed=0
closing() {  # failed
  if [[ -s $HERON_LIMITS ]]; then
    echo "== not run here (a limit of this kind of machine):"
    sort -u "$HERON_LIMITS" | sed 's/^/   /'
  fi
  local skipped
  skipped=$(wc -l <"$HERON_SKIPS")
  if ((skipped)); then
    echo "== skipped:"
    sed 's/^/   /' "$HERON_SKIPS"
  fi
  echo "check: $passed passed, $1 failed, $skipped skipped"
}
# What a failed step or check does: in the main line, the closing lines and
# exit; in the Windows line (below), exit its subshell, which the main line
# then reports.
give_up() {
  if [[ -n ${in_lane:-} ]]; then exit 1; fi
  stop_lane
  closing 1
  exit 1
}
# step SECONDS NAME CMD...: one step with a time limit of its own; a step past
# it fails with what it was at and its processes (tests/lib/limit.py).
step() {
  local secs=$1 name=$2 t=$SECONDS
  shift 2
  lane_check
  echo "== $name"
  # In the background and waited for, so that a TERM to this script (the
  # Windows line given up) reaches the step at once.
  python3 tests/lib/limit.py "$secs" "$name" --mark '^\[ RUN|^# Subtest|^== |^[a-z][a-z -]*: ' \
    --hide '^\[( +(RUN|OK) +|-{10})\]|^$' -- "$@" &
  step_pid=$!
  if wait "$step_pid"; then
    passed=$((passed + 1))
    echo "== passed in $((SECONDS - t)) s ($((SECONDS - check_started)) s in all)"
  else
    echo "== FAILED: $name (after $((SECONDS - t)) s)"
    give_up
  fi
}
# An inline check that failed.
failed() {
  echo "$1"
  give_up
}

# The Windows line: its build, the release build and the Wine runs, in the
# background beside the Linux tests (which spend much of their time waiting
# on the network and on timers), its output kept in one piece in its log.
lane_pid= lane_log=$top/build/windows-line.log lane_passed=$top/build/windows-line.passed
lane_check() {  # in the main line: a failed Windows line stops the run here
  [[ -z ${in_lane:-} && -n $lane_pid ]] || return 0
  kill -0 "$lane_pid" 2>/dev/null && return 0
  join_lane
}
join_lane() {  # waits for the Windows line and reports it
  [[ -n $lane_pid ]] || return 0
  local pid=$lane_pid rc=0
  lane_pid=
  wait "$pid" || rc=$?
  echo "== the Windows line (run beside the Linux tests):"
  cat "$lane_log"
  if ((rc)); then
    echo "== FAILED: the Windows line"
    closing 1
    exit 1
  fi
  passed=$((passed + $(cat "$lane_passed")))
}
# A step run beside another (side SECONDS NAME CMD... to start, side_join to
# report it): its output goes to build/side.log, printed whole when joined.
side_pid= side_name= side_started= side_log=$top/build/side.log
side() {
  local secs=$1
  side_name=$2 side_started=$SECONDS
  shift 2
  lane_check
  echo "== $side_name: started beside the next step (its log: build/side.log)"
  python3 tests/lib/limit.py "$secs" "$side_name" --mark '^\[ RUN|^# Subtest|^== |^[a-z][a-z -]*: ' \
    --hide '^\[( +(RUN|OK) +|-{10})\]|^$' -- "$@" >"$side_log" 2>&1 </dev/null &
  side_pid=$!
}
side_join() {
  [[ -n $side_pid ]] || return 0
  local pid=$side_pid
  side_pid=
  echo "== $side_name (run beside the step before)"
  if wait "$pid"; then
    cat "$side_log"
    passed=$((passed + 1))
    echo "== passed in $((SECONDS - side_started)) s ($((SECONDS - check_started)) s in all)"
  else
    cat "$side_log"
    echo "== FAILED: $side_name (after $((SECONDS - side_started)) s)"
    give_up
  fi
}
stop_side() {
  [[ -n ${side_pid:-} ]] || return 0
  kill -TERM "$side_pid" 2>/dev/null || true
  wait "$side_pid" 2>/dev/null || true
  echo "== $side_name, stopped:"
  cat "$side_log"
  side_pid=
}
stop_lane() {
  stop_side
  [[ -n ${lane_pid:-} ]] || return 0
  kill -TERM "$lane_pid" 2>/dev/null || true
  wait "$lane_pid" 2>/dev/null || true
  echo "== the Windows line, stopped:"
  cat "$lane_log"
  lane_pid=
}
trap stop_lane EXIT
# A step runs in the background, where Ctrl-C does not reach it; it is ended here.
interrupted() {
  echo "== interrupted"
  [[ -n ${step_pid:-} ]] && kill -TERM "$step_pid" 2>/dev/null && wait "$step_pid" 2>/dev/null
  stop_lane
  exit 130
}
trap interrupted INT TERM

step 60 "the steps' own limit: a planted hang fails with the test's name" python3 tests/lib/limit_test.py

# Paths relative to the checkout in the cache's keys, so the second Windows
# build below reuses the first one's objects.
export CCACHE_BASEDIR=$top CCACHE_NOHASHDIR=1
linux_built=$top/build/linux-built win_built=$top/build/win-built
rm -f "$linux_built" "$win_built"

windows_line() {
  in_lane=1
  trap 'kill -TERM "$step_pid" 2>/dev/null; wait "$step_pid"; exit 1' TERM
  trap - EXIT INT
  passed=0
  cmake -S . -B build/win -G Ninja -DCMAKE_TOOLCHAIN_FILE="$top/cmake/mingw-w64.cmake" \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  step 2400 "Windows build" ninja -C build/win -j"$jobs"
  touch "$win_built"

  # A throwaway code-signing certificate stands in for the real one.
  sign=build/sign
  mkdir -p "$sign"
  [[ -s $sign/cert.pem ]] || openssl req -x509 -newkey rsa:2048 -nodes -days 30 -subj "/CN=Tarn Test Signing" \
    -keyout "$sign/key.pem" -out "$sign/cert.pem" -addext extendedKeyUsage=codeSigning \
    -addext keyUsage=critical,digitalSignature >/dev/null 2>&1
  cmake -S . -B build/win-ship -G Ninja -DCMAKE_TOOLCHAIN_FILE="$top/cmake/mingw-w64.cmake" \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DHERON_DEV=OFF \
    -DHERON_SIGN_CERT="$top/$sign/cert.pem" -DHERON_SIGN_KEY="$top/$sign/key.pem" >/dev/null
  step 1200 "release build: HeronVPN.exe without the development settings, stripped and signed; HeronVPN.msi and the zip" \
    ninja -C build/win-ship -j"$jobs" dist
  for f in build/win-ship/dist/HeronVPN.exe build/win-ship/dist/HeronVPN.msi; do
    osslsigncode verify -CAfile "$sign/cert.pem" -in "$f" >"$sign/verify.log" 2>&1 ||
      { cat "$sign/verify.log"; failed "$f: its signature does not verify"; }
    # One changed byte inside what the signature covers must be caught.
    changed=$sign/changed.${f##*.}
    cp "$f" "$changed"
    # (in the program's code; in the installer's embedded cabinet).
    python3 -c 'import sys
b = bytearray(open(sys.argv[1], "rb").read())
at = b.find(b"MSCF") + 4096 if sys.argv[1].endswith(".msi") else len(b) // 3
b[at] ^= 0x01
open(sys.argv[1], "wb").write(b)' "$changed"
    if osslsigncode verify -CAfile "$sign/cert.pem" -in "$changed" >/dev/null 2>&1; then
      failed "$f: a changed byte still verifies"
    fi
  done
  rm -f "$sign"/changed.*
  echo "signatures of HeronVPN.exe and HeronVPN.msi verify; a changed byte fails"
  # The names as whole strings are what a lookup of them needs; the development
  # build must have every one (so the check can fail), the other none.
  dev_names() { { strings -a "$1"; strings -a -el "$1"; } | grep -xE 'HERON_(API|CA|PAGE_HOST|PAGE_TOKEN|PET_PAGE_HOST|PET_PAGE_TOKEN|DRIVER_SHA256|IPHLPAPI_DLL|FWPUCLNT_DLL)' | sort -u | wc -l; }
  [[ $(dev_names build/win/HeronVPN.exe) == 9 ]] || failed "the development HeronVPN.exe lacks its settings"
  [[ $(dev_names build/win-ship/HeronVPN.exe) == 0 ]] ||
    failed "HeronVPN.exe built with HERON_DEV=OFF still reads development settings"
  echo "HeronVPN.exe without development settings: none of them in it"
  # Nor may it take its folders from the environment: the elevated set-up
  # registers a system service under the program folder.
  folder_names() { { strings -a "$1"; strings -a -el "$1"; } | grep -xE 'LOCALAPPDATA|ProgramData|ProgramFiles' | sort -u | wc -l; }
  [[ $(folder_names build/win/HeronVPN.exe) == 3 ]] || failed "the development HeronVPN.exe no longer reads its folders from the environment"
  [[ $(folder_names build/win-ship/HeronVPN.exe) == 0 ]] ||
    failed "HeronVPN.exe built with HERON_DEV=OFF reads its folders from the environment"
  echo "HeronVPN.exe without development settings takes its folders from the system"
  passed=$((passed + 1))

  step 1500 "Windows tests (Wine)" env HERON_SHIP=build/win-ship/dist tests/windows/run.sh build/win
  # Its namespaces and names are its own, so it runs beside the Linux ones;
  # it needs the Linux build's relay (a failed Linux build ends this line).
  while [[ ! -e $linux_built ]]; do sleep 1; done
  step 600 "our WireGuard device in the Windows build under Wine, against wireguard-go in network namespaces" \
    tests/netns/wine-device.sh build/linux build/win
  echo "$passed" >"$lane_passed"
}
: >"$lane_log"
windows_line >"$lane_log" 2>&1 </dev/null &
lane_pid=$!
echo "== the Windows line started beside the Linux build and tests (its log: build/windows-line.log)"

cmake -S . -B build/linux -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
step 2400 "Linux build" ninja -C build/linux -j"$jobs"
touch "$linux_built"

# NetnsTunnel runs inside the namespaces, from tests/netns/run.sh.
step 600 "unit tests (Linux)" build/linux/heron_tests --gtest_filter=-NetnsTunnel.*

step 300 "the desktop companion's window under Xvfb (screenshots in build/screenshots/pet)" \
  tests/pet/linux-screen.sh build/linux

step 900 "fuzzing the WireGuard device's packet and configuration parsers (short)" tests/fuzz/run.sh 12

step 300 "stand-in backend, package fetcher and IP Helper relay tests" \
  sh -c 'python3 -m unittest -q devstack/test_backend.py && python3 tests/browser/fetchlocked_test.py &&
    python3 tests/windows/fakeiphlpapi/netrelay_test.py'
step 600 "tunnel in network namespaces against real WireGuard servers" tests/netns/run.sh build/linux
step 1200 "connect flow in network namespaces: the real dashboard behind its page host" tests/netns/connect.sh build/linux
echo "== main job: sign-in, connect, speed test through the tunnel, disconnect"
if python3 tests/lib/limit.py 600 "main job" -- devstack/demo.sh --once >build/demo.log 2>&1; then
  passed=$((passed + 1))
  grep -a ': skipped (' build/demo.log || true
  tail -n 1 build/demo.log
else
  cat build/demo.log
  failed "== FAILED: main job"
fi
# The same stack for HeronVPN.exe's own connect (it needs the Windows build),
# beside the browser tests, which need no stack and mostly wait on timers.
while [[ ! -e $win_built && -n $lane_pid ]]; do lane_check; sleep 1; done
[[ -e $win_built ]] || failed "the Windows build is missing"
side 900 "HeronVPN.exe's whole connect under Wine in network namespaces, from a click to verified traffic and back" \
  tests/netns/wine-connect.sh build/linux build/win
# The browser tests' one package, as package-lock.json pins it: by npm where
# there is one, else fetched and checked against the lock's digest (Debian's
# nodejs has no npm, and its npm package is some 350 packages more).
if command -v npm >/dev/null; then
  (cd tests/browser && npm ci --no-audit --no-fund --loglevel=error)
else
  python3 tests/browser/fetchlocked.py tests/browser || failed "the browser tests' package could not be fetched"
fi
# The test files spend much of their time waiting on the page's timers: at
# least three run at once, even on a machine of two cores.
browser_jobs=()
node --help | grep -q -- --test-concurrency && browser_jobs=(--test-concurrency=$((jobs > 4 ? jobs - 1 : 3)))
# In a namespace of its own with only loopback, so the browser reaches nothing else.
step 900 "dashboard page in Chromium against the program (tests/browser)" \
  unshare -n sh -c 'ip link set lo up && cd tests/browser && exec node --test "$@" dashboard.test.mjs render.test.mjs screens.test.mjs assistant.test.mjs assistant-render.test.mjs pet.test.mjs' \
  sh "${browser_jobs[@]}"
side_join
join_lane

# The figures last, alone on the machine.
if [[ -x build/linux/heron_bench ]]; then
  step 600 "benchmarks (short)" build/linux/heron_bench --benchmark_min_time=0.05 --benchmark_counters_tabular=true
else
  cannot_run "benchmarks" "no build/linux/heron_bench (Google Benchmark not found)"
fi
step 300 "the tunnel service's process start (printed, not judged)" tests/bench/svcstart.sh --runs 10 build/linux
step 300 "the tunnel service from its start to the first handshake (printed, not judged)" tests/bench/svcup.sh --runs 5 build/linux
step 600 "connect time and throughput in network namespaces (short)" tests/netns/bench.sh --connects 5 --iperf-seconds 2 build/linux
step 600 "dashboard page figures (short; printed, not judged)" \
  unshare -n sh -c 'ip link set lo up && cd tests/browser && node bench.mjs --short && node sandbox-bench.mjs'
step 300 "the dashboard's own Linux window at rest (WebKitGTK under Xvfb; printed, not judged)" \
  tests/browser/webkit-idle.sh build/linux/HeronVPN 15 paper rest
echo "== all checks passed"
closing 0
