#!/usr/bin/env bash
# How fast the tunnel service's process starts: the libraries HeronVPN loads
# (ldd) and the time of `HeronVPN --service`, started as the service layer
# starts it (clean environment, a run folder of root's, no tunnel spec, so it
# checks in, reports the missing spec and ends), from spawn to exit. With
# HERON_BIN=other/HeronVPN the two programs run turn about in one run and the
# ratio is printed. Prints figures and asserts nothing.
#
#   tests/bench/svcstart.sh [--runs N] [BUILD_DIR]   (default 30 runs)
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
runs=30
if [[ ${1:-} == --runs ]]; then runs=$2; shift 2; fi
[[ $runs =~ ^[0-9]+$ ]] && ((runs >= 1 && runs <= 500)) || { echo "runs: 1 to 500" >&2; exit 2; }
build=$(cd "${1:-$top/build/linux}" && pwd)
bins=("$build/HeronVPN")
[[ -n ${HERON_BIN:-} ]] && bins+=("$(realpath "$HERON_BIN")")
for b in "${bins[@]}"; do [[ -x $b ]] || { echo "service start: no program $b" >&2; exit 2; }; done

work=$(mktemp -d /tmp/heron-svcstart.XXXXXX)
trap 'rm -rf "$work"' EXIT
for b in "${bins[@]}"; do
  printf '%s: %s libraries (ldd), dynamic loader %s\n' "$b" "$(ldd "$b" | wc -l)" \
    "$(env -i LD_DEBUG=statistics "$b" --service 2>&1 >/dev/null | sed -n 's/.*total startup time in dynamic loader: *\(.*\)$/\1/p' | head -1)"
done
python3 - "$work" "$runs" "${bins[@]}" <<'PY'
import os, statistics, subprocess, sys, time
work, runs, bins = sys.argv[1], int(sys.argv[2]), sys.argv[3:]
root = os.geteuid() == 0
def once(b, i):
    base = os.path.join(work, str(i))
    env = {"PATH": "/usr/sbin:/usr/bin:/sbin:/bin", "ProgramData": base + "/pd",
           "ProgramFiles": base + "/pf", "LOCALAPPDATA": base + "/local", "TMPDIR": work}
    if root:
        # The run folder the service layer makes: root's, 0700.
        run = base + "/run"
        os.makedirs(run, mode=0o700)
        env["HERON_SERVICE_RUN"] = run
    t = time.perf_counter()
    subprocess.run([b, "--service"], env=env, stdin=subprocess.DEVNULL,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=30)
    return (time.perf_counter() - t) * 1000
ms = {b: [] for b in bins}
floor = []
for i in range(runs):
    for j, b in enumerate(bins):  # turn about, so the machine's noise falls on both
        ms[b].append(once(b, i * len(bins) + j))
    t = time.perf_counter()
    subprocess.run(["/bin/true"])
    floor.append((time.perf_counter() - t) * 1000)
print(f"floor: /bin/true spawned the same way, median {statistics.median(floor):.1f} ms")
how = "to its check-in and end (missing spec)" if root else "started by hand (not root: no run folder)"
for b in bins:
    v = ms[b]
    print(f"service start {how}, {b}: median {statistics.median(v):.1f} ms, "
          f"min {min(v):.1f}, max {max(v):.1f} over {len(v)} runs")
if len(bins) == 2:
    a, o = (statistics.median(ms[b]) for b in bins)
    print(f"ratio: this build {a:.1f} ms / the other {o:.1f} ms = {a / o:.2f}x")
PY
