#!/usr/bin/env bash
# The tunnel service from its start to the first handshake, in two network
# namespaces of its own (a client and a wireguard-go server on a veth pair):
# HeronVPN --service started as the service layer starts it, with a tunnel
# spec written as a click writes it, timed to its check-in (status.json) and
# to the first heartbeat that carries a handshake; with our device and with
# wireguard-go (HERON_WG_DEVICE), turn about, and a bare bring-up of
# wireguard-go by hand as the floor. HERON_BIN=other/HeronVPN adds another
# program. Prints figures and asserts nothing; needs root, wireguard-go, wg.
#
#   tests/bench/svcup.sh [--runs N] [BUILD_DIR]   (default 10 runs)
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
runs=10
if [[ ${1:-} == --runs ]]; then runs=$2; shift 2; fi
[[ $runs =~ ^[0-9]+$ ]] && ((runs >= 1 && runs <= 100)) || { echo "runs: 1 to 100" >&2; exit 2; }
build=$(cd "${1:-$top/build/linux}" && pwd)
# shellcheck source=../lib/checks.sh
. "$top/tests/lib/checks.sh"
((EUID == 0)) || { cannot_run "service bring-up" "needs root"; exit 0; }
need_tools "service bring-up" wireguard-go wg
bins=("$build/HeronVPN")
[[ -n ${HERON_BIN:-} ]] && bins+=("$(realpath "$HERON_BIN")")

tag=su$$
nc=hvsu-c-$$ ns=hvsu-s-$$
srv=${tag}s
work=$(mktemp -d /tmp/heron-svcup.XXXXXX)
srv_pid=
cleanup() {
  set +e
  [[ -n $srv_pid ]] && kill -TERM "$srv_pid" 2>/dev/null && wait "$srv_pid" 2>/dev/null
  for n in "$nc" "$ns"; do ip netns pids "$n" 2>/dev/null | xargs -r kill -KILL 2>/dev/null; done
  ip netns del "$nc" 2>/dev/null
  ip netns del "$ns" 2>/dev/null
  rm -rf "/etc/netns/$nc" "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

ip netns add "$nc"
ip netns add "$ns"
# The client's resolv.conf is its own, so the tunnel's DNS never reaches the machine's.
mkdir -p "/etc/netns/$nc" && : >"/etc/netns/$nc/resolv.conf"
ip link add "c-$tag" netns "$nc" type veth peer name "s-$tag" netns "$ns"
ip -n "$nc" addr add 10.201.0.2/24 dev "c-$tag"
ip -n "$ns" addr add 10.201.0.1/24 dev "s-$tag"
for n in "$nc" "$ns"; do ip -n "$n" link set lo up; done
ip -n "$nc" link set "c-$tag" up
ip -n "$ns" link set "s-$tag" up
ip -n "$nc" route add default via 10.201.0.1
# The server answers on an address behind the client's gateway: one on the
# client's own network is refused as a tunnel server.
endpoint=198.51.100.1
ip -n "$ns" addr add "$endpoint/32" dev lo

(umask 077 && wg genkey >"$work/srv.key" && wg genkey >"$work/cli.key")
srv_pub=$(wg pubkey <"$work/srv.key")
cli_pub=$(wg pubkey <"$work/cli.key")
ip netns exec "$ns" env LOG_LEVEL=error wireguard-go -f "$srv" >"$work/srv.log" 2>&1 &
srv_pid=$!
for _ in $(seq 200); do ip netns exec "$ns" wg show "$srv" >/dev/null 2>&1 && break; sleep 0.02; done
ip netns exec "$ns" wg set "$srv" listen-port 51820 private-key "$work/srv.key" \
  peer "$cli_pub" allowed-ips 10.66.0.2/32
ip -n "$ns" addr add 10.66.0.1/24 dev "$srv"
ip -n "$ns" link set "$srv" up

# Each program installed as the set-up installs it, in folders of its own.
for i in "${!bins[@]}"; do
  d=$work/p$i
  mkdir -p "$d/local" "$d/pd" "$d/pf" "$d/tmp" "$d/run"
  chmod 700 "$d/run"
  ip netns exec "$nc" env LOCALAPPDATA="$d/local" ProgramData="$d/pd" ProgramFiles="$d/pf" TMPDIR="$d/tmp" \
    "${bins[$i]}" --install 0 >/dev/null 2>&1 || { echo "service bring-up: the set-up of ${bins[$i]} failed"; exit 1; }
done

ip netns exec "$nc" python3 - "$work" "$runs" "$(cat "$work/cli.key")" "$srv_pub" "${bins[@]}" <<'PY'
import json, math, os, re, socket, statistics, subprocess, sys, time
work, runs, priv, srv_pub, bins = sys.argv[1], int(sys.argv[2]), sys.argv[3].strip(), sys.argv[4], sys.argv[5:]
spec = {"server": "bench", "city": "Bench", "priv": priv, "peerPub": srv_pub, "endpoint": "198.51.100.1",
        "port": 51820, "address": "10.66.0.2", "dns": [], "mtu": 1420, "allowed": ["10.66.0.1/32"],
        "keepalive": True}

def read(path):
    try:
        with open(path) as f:
            return f.read()
    except OSError:
        return None

def once(i, device):
    d = f"{work}/p{i}"
    shared = f"{d}/pd/HeronVPN"
    os.makedirs(shared, exist_ok=True)
    for f in ("tunnel.json", "stop"):
        try: os.unlink(f"{shared}/{f}")
        except FileNotFoundError: pass
    fd = os.open(f"{shared}/tunnel-spec.json", os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
    os.write(fd, json.dumps(spec).encode()); os.close(fd)
    try: os.unlink(f"{d}/run/status.json")
    except FileNotFoundError: pass
    env = {"PATH": "/usr/sbin:/usr/bin:/sbin:/bin", "ProgramData": f"{d}/pd", "ProgramFiles": f"{d}/pf",
           "LOCALAPPDATA": f"{d}/local", "TMPDIR": f"{d}/tmp", "HERON_SERVICE_RUN": f"{d}/run"}
    if device == "wireguard-go":
        env["HERON_WG_DEVICE"] = "wireguard-go"
    t0 = time.perf_counter()
    p = subprocess.Popen([f"{d}/pf/HeronVPN/HeronVPN", "--service"], env=env, stdin=subprocess.DEVNULL,
                         stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    start = hs = None
    notes = ""
    while time.perf_counter() - t0 < 10:
        if start is None and read(f"{d}/run/status.json"):
            start = time.perf_counter() - t0
        b = read(f"{shared}/tunnel.json")
        if b:
            try:
                j = json.loads(b)
            except ValueError:
                j = {}
            if j.get("hs"):
                hs = time.perf_counter() - t0
                notes = j.get("notes", "")
                break
            if j.get("error"):
                notes = j["error"]; break
        time.sleep(0.001)
    # Stopped as the dashboard stops it: the control socket.
    try:
        s = socket.socket(socket.AF_UNIX); s.settimeout(3); s.connect(f"{d}/run/control")
        s.sendall(b"stop\n"); s.recv(4096); s.close()
    except OSError:
        p.terminate()
    # The next start follows once the service reports stopped, as the
    # dashboard's does, not once the process has gone.
    until = time.perf_counter() + 15
    while time.perf_counter() < until and p.poll() is None:
        st = read(f"{d}/run/status.json")
        try:
            if st and json.loads(st).get("state") == 1: break
        except ValueError:
            pass
        time.sleep(0.001)
    procs.append(p)
    num = lambda what: (float(m.group(1)) if (m := re.search(what + r" (\d+) ms", notes)) else None)
    return start, hs, num("ready in"), num("first handshake after"), notes

results = {}
procs = []
order = [(i, dev) for i in range(len(bins)) for dev in ("ours", "wireguard-go")]
for r in range(runs):
    for i, dev in order:
        if dev == "wireguard-go" and os.path.exists("/var/run/wireguard/Tarn.sock"):
            continue  # another engineer's wireguard-go client holds the name
        results.setdefault((i, dev), []).append(once(i, dev))
    time.sleep(0.2)
for p in procs:
    try: p.wait(15)
    except subprocess.TimeoutExpired: p.kill(); p.wait()
for (i, dev), rs in results.items():
    ok = [x for x in rs if x[1] is not None]
    if not ok:
        print(f"{bins[i]} with {dev}: no handshake ({rs[-1][4]})"); continue
    med = lambda k: statistics.median([x[k] for x in ok if x[k] is not None] or [0]) * (1000 if k < 2 else 1)
    # The connect flow reads the heartbeat every 100 ms once the start has
    # returned (at the check-in): when it would have seen this handshake.
    seen = statistics.median([x[0] + 0.1 * math.ceil(max(x[1] - x[0], 0.0001) / 0.1) for x in ok]) * 1000
    print(f"{bins[i]} with {dev}: {len(ok)}/{len(rs)} runs, median ms: check-in {med(0):.0f}, "
          f"first heartbeat with a handshake {med(1):.0f} (the connect flow's 100-ms reads see it at {seen:.0f}); "
          f"in the service: set-up done {med(2):.0f}, handshake seen {med(3):.0f}")
PY
bare=()
for _ in $(seq "$runs"); do
  ms=$(timeout 30 ip netns exec "$nc" bash "$top/tests/bench/bare-bringup.sh" "${tag}b" "$work/cli.key" "$srv_pub" "$endpoint:51820" 10.66.0.2 || true)
  [[ -n $ms ]] && bare+=("$ms")
done
if ((${#bare[@]})); then
  printf '%s\n' "${bare[@]}" | sort -n | awk '{a[NR]=$1} END {printf "bare bring-up of wireguard-go by hand: %d runs, median %d ms\n", NR, a[int((NR+1)/2)]}'
fi
