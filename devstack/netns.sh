#!/usr/bin/env bash
# A small network of namespaces with real WireGuard servers behind the
# stand-in backend. Root only; nothing here reaches outside the namespaces.
#
#   netns.sh up [N]      build it with N servers (1-4, default 2)
#   netns.sh down        tear everything down (also run by `up` when it fails)
#   netns.sh status      print the stack's environment file
#   netns.sh peer KEY IP the backend's device hook: add KEY with IP/32 on every server
#   netns.sh uplink2 add|del  a second uplink for the client (below), or none
#
# Layout:
#   hv-inet      the "internet": the backend on 10.200.0.1 (on lo), routing
#                between the uplinks below
#   hv-srv-N     veth 10.200.N.1/24 to hv-inet; wireguard-go device hvs-N on
#                port 51820+N with 10.66.0.1/16, NAT to 10.200.N.1
#   hv-client    veth 10.200.100.1/24 and fd00:200:100::1/64 to hv-inet, default
#                routes of both families through it (hv-inet answers on
#                2001:db8:200::1); its DNS is /etc/netns/hv-client/resolv.conf
#                (uplink2: a second veth hv-c1 10.200.101.1/24 to hv-inet, no
#                default route of its own: a Wi-Fi beside the cable, for tests
#                that swap the uplink)
# The servers run wireguard-go; with HERON_NETNS_WGDEV=PATH (build/linux/heron_wgdev)
# they run our device instead; with HERON_NETNS_SPEED_MBPS=N the backend holds
# each speed-test connection to N Mbit/s (default: full speed); with
# HERON_NETNS_API_NAME=NAME the client reaches the backend by that name (its
# certificate carries it; the client's hosts file has it), for clients that
# cannot match an address in a certificate (Wine's).
# State (keys, backend, nodes file, env file) lives in $HERON_NETNS_STATE
# (default /run/heron-netns); `env` in it holds HERON_API, HERON_CA and the
# demo account for the client side.
set -euo pipefail
# The caller may hold the machine's stack lock on fd 9; the daemons started
# here must not keep it after the caller is gone.
exec 9>&-

here=$(cd "$(dirname "$0")" && pwd)
state=${HERON_NETNS_STATE:-/run/heron-netns}
inet=hv-inet
client=hv-client
backend_ip=10.200.0.1
client_ip=10.200.100.1
inet_client_ip=10.200.100.2
client2_ip=10.200.101.1
inet_client2_ip=10.200.101.2

# id city country cc tz colo; server N takes line N.
node_table=(
  "de-fra-1|Frankfurt|Germany|DE|Europe/Berlin|FRA"
  "nl-ams-1|Amsterdam|Netherlands|NL|Europe/Amsterdam|AMS"
  "us-nyc-1|New York|United States|US|America/New_York|EWR"
  "jp-tyo-1|Tokyo|Japan|JP|Asia/Tokyo|NRT"
)

server_wgdev=${HERON_NETNS_WGDEV-}

die() { echo "netns: $*" >&2; exit 1; }
say() { echo "netns: $*" >&2; }

in_ns() { local ns=$1; shift; ip netns exec "$ns" "$@"; }

# Ends a process we started, by the id we kept.
stop_pid() {
  local file=$1 pid
  [[ -f $file ]] || return 0
  pid=$(cat "$file")
  rm -f "$file"
  [[ $pid =~ ^[0-9]+$ ]] || return 0
  kill -TERM "$pid" 2>/dev/null || return 0
  for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || return 0; sleep 0.1; done
  kill -KILL "$pid" 2>/dev/null || true
  for _ in $(seq 20); do kill -0 "$pid" 2>/dev/null || return 0; sleep 0.1; done
}

wait_for() {  # wait_for SECONDS CMD...: polls CMD every 0.1 s
  local tries=$(($1 * 10)); shift
  for _ in $(seq "$tries"); do "$@" && return 0; sleep 0.1; done
  return 1
}

servers_up() { cat "$state/servers" 2>/dev/null || echo 0; }

down() {
  set +e
  local n
  stop_pid "$state/backend.pid"
  for n in 1 2 3 4; do stop_pid "$state/srv-$n/wg.pid"; stop_pid "$state/srv-$n/tcp443.pid"; done
  # Whatever still runs inside (a killed run's backend or devices, which hold
  # their names and sockets) ends first; deleting a namespace then takes its
  # links along.
  local left=()
  for ns in "$client" "$inet" hv-srv-1 hv-srv-2 hv-srv-3 hv-srv-4; do
    ip netns list | grep -qw "^$ns" && left+=($(ip netns pids "$ns" 2>/dev/null))
  done
  if ((${#left[@]})); then
    kill -TERM "${left[@]}" 2>/dev/null
    local p alive
    for _ in $(seq 30); do
      alive=0
      for p in "${left[@]}"; do kill -0 "$p" 2>/dev/null && alive=1; done
      ((alive)) || break
      sleep 0.1
    done
    kill -KILL "${left[@]}" 2>/dev/null
  fi
  for ns in "$client" "$inet" hv-srv-1 hv-srv-2 hv-srv-3 hv-srv-4; do
    ip netns list | grep -qw "^$ns" && ip netns delete "$ns"
  done
  rm -rf "/etc/netns/$client"
  rmdir /etc/netns 2>/dev/null
  for n in 1 2 3 4; do
    # A device that was killed leaves its socket file behind.
    [[ -S /var/run/wireguard/hvs-$n.sock ]] && ! wg show "hvs-$n" >/dev/null 2>&1 &&
      rm -f "/var/run/wireguard/hvs-$n.sock"
  done
  rm -rf "$state"
  return 0
}

nodes_json() {  # writes the backend's server list
  local n count=$1 first=1
  echo "["
  for n in $(seq "$count"); do
    IFS='|' read -r id city country cc tz colo <<<"${node_table[$((n - 1))]}"
    ((first)) || echo ","
    first=0
    printf '  {"id": "%s", "city": "%s", "country": "%s", "cc": "%s", "endpoint": "10.200.%d.1",' \
      "$id" "$city" "$country" "$cc" "$n"
    printf ' "port": %d, "pubkey": "%s", "online": true, "load": %d,' \
      $((51820 + n)) "$(cat "$state/srv-$n/public")" $((10 + 7 * n))
    printf ' "gateway": "10.200.%d.1", "tz": "%s", "colo": "%s"}' "$n" "$tz" "$colo"
  done
  echo
  echo "]"
}

server_up() {
  local n=$1 ns=hv-srv-$1 dev=hvs-$1 dir=$state/srv-$1
  mkdir -p "$dir"
  (umask 077 && wg genkey >"$dir/private")
  wg pubkey <"$dir/private" >"$dir/public"
  ip netns add "$ns"
  in_ns "$ns" ip link set lo up
  ip link add "hv-s$n" netns "$ns" type veth peer name "hv-i$n" netns "$inet"
  in_ns "$ns" ip addr add "10.200.$n.1/24" dev "hv-s$n"
  in_ns "$ns" ip link set "hv-s$n" up
  in_ns "$inet" ip addr add "10.200.$n.2/24" dev "hv-i$n"
  in_ns "$inet" ip link set "hv-i$n" up
  in_ns "$ns" ip route add default via "10.200.$n.2"

  local try pid
  for try in 1 2; do
    [[ -S /var/run/wireguard/$dev.sock ]] && ! wg show "$dev" >/dev/null 2>&1 && rm -f "/var/run/wireguard/$dev.sock"
    if [[ -n $server_wgdev ]]; then
      ip netns exec "$ns" "$server_wgdev" "$dev" >"$dir/wg.log" 2>&1 &
    else
      LOG_LEVEL=error ip netns exec "$ns" wireguard-go -f "$dev" >"$dir/wg.log" 2>&1 &
    fi
    pid=$!
    echo "$pid" >"$dir/wg.pid"
    # The socket file exists from its bind, before the device listens: wait for an answer.
    wait_for 5 wg show "$dev" >/dev/null 2>&1 && break
    # wg unlinks a socket file that refuses it, which can race with the
    # device's own clean-up of a stale file: a device that ended gets one more start.
    if ((try == 1)) && ! kill -0 "$pid" 2>/dev/null; then
      echo "netns: $dev ended at its start ($(tr '\n' ' ' <"$dir/wg.log" | grep -o 'ERROR.*' || true)); starting it again" >&2
      continue
    fi
    die "$dev did not start: $(cat "$dir/wg.log")"
  done
  wait_for 5 in_ns "$ns" ip link show "$dev" >/dev/null 2>&1 || die "$dev has no interface"
  in_ns "$ns" wg set "$dev" listen-port $((51820 + n)) private-key "$dir/private"
  in_ns "$ns" ip addr add 10.66.0.1/16 dev "$dev"
  in_ns "$ns" ip link set "$dev" up
  in_ns "$ns" sysctl -qw net.ipv4.ip_forward=1
  # Tunnel traffic leaves with the server's own address, which the backend
  # recognises as this node's gateway.
  in_ns "$ns" iptables -t nat -A POSTROUTING -s 10.66.0.0/16 -o "hv-s$n" -j MASQUERADE
  # Something on TCP 443, as a real server has, for the dashboard's latency
  # probe: it completes the handshake and hangs up.
  ip netns exec "$ns" python3 -c '
import socket
s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("0.0.0.0", 443))
s.listen(64)
while True:
    c, _ = s.accept()
    c.close()
' >"$dir/tcp443.log" 2>&1 &
  echo $! >"$dir/tcp443.pid"
}

up() {
  local count=${1:-2}
  [[ $count =~ ^[1-4]$ ]] || die "servers: 1 to 4"
  ((EUID == 0)) || die "needs root"
  command -v wireguard-go >/dev/null && command -v wg >/dev/null || die "needs wireguard-go and wireguard-tools"
  ip netns list | grep -qw "^$inet" && die "already up (netns.sh down first)"
  [[ -z $server_wgdev || ( -f $server_wgdev && -x $server_wgdev ) ]] || die "HERON_NETNS_WGDEV: not a program: $server_wgdev"
  # Any failure from here on, a die included, takes everything down again.
  trap 'rc=$?; if ((rc)); then say "failed; tearing down"; down; fi' EXIT
  trap 'exit 130' INT TERM

  mkdir -p "$state"
  chmod 700 "$state"
  echo "$count" >"$state/servers"

  ip netns add "$inet"
  in_ns "$inet" ip link set lo up
  in_ns "$inet" ip addr add "$backend_ip/32" dev lo
  in_ns "$inet" sysctl -qw net.ipv4.ip_forward=1

  for n in $(seq "$count"); do server_up "$n"; done
  nodes_json "$count" >"$state/nodes.json"

  # The client's resolv.conf exists before anything runs there, so
  # `ip netns exec` binds it over the machine's own.
  mkdir -p "/etc/netns/$client"
  echo "nameserver $backend_ip" >"/etc/netns/$client/resolv.conf"
  local api_host=$backend_ip names=()
  if [[ -n ${HERON_NETNS_API_NAME-} ]]; then
    [[ $HERON_NETNS_API_NAME =~ ^[a-z0-9]([a-z0-9.-]*[a-z0-9])?$ ]] || die "HERON_NETNS_API_NAME: not a host name"
    api_host=$HERON_NETNS_API_NAME names=(--name "$api_host")
    printf '127.0.0.1 localhost\n::1 localhost\n%s %s\n' "$backend_ip" "$api_host" >"/etc/netns/$client/hosts"
  fi
  ip netns add "$client"
  in_ns "$client" ip link set lo up
  ip link add hv-c0 netns "$client" type veth peer name hv-ic netns "$inet"
  in_ns "$client" ip addr add "$client_ip/24" dev hv-c0
  in_ns "$client" ip link set hv-c0 up
  in_ns "$inet" ip addr add "$inet_client_ip/24" dev hv-ic
  in_ns "$inet" ip link set hv-ic up
  in_ns "$client" ip route add default via "$inet_client_ip"
  # IPv6 on the uplink as well, with an "internet" address behind it, so
  # tests can tell whether IPv6 leaves around the tunnel.
  in_ns "$client" ip -6 addr add fd00:200:100::1/64 dev hv-c0 nodad
  in_ns "$inet" ip -6 addr add fd00:200:100::2/64 dev hv-ic nodad
  in_ns "$inet" ip -6 addr add 2001:db8:200::1/128 dev lo
  in_ns "$client" ip -6 route add default via fd00:200:100::2 dev hv-c0

  local password
  password=$(head -c 12 /dev/urandom | base64 | tr -d '/+=')
  (umask 077 && printf '%s\n' "$password" >"$state/demo-password")
  HERON_DEMO_PASSWORD=$password ip netns exec "$inet" python3 "$here/backend.py" \
    --host "$backend_ip" "${names[@]}" --port 0 --port-file "$state/port" --state "$state/backend" \
    --ca-file "$state/ca.pem" --nodes "$state/nodes.json" --pbkdf2-iterations 1000 \
    --on-device "$here/netns.sh peer" --speed-mbps "${HERON_NETNS_SPEED_MBPS:-0}" >"$state/backend.log" 2>&1 &
  echo $! >"$state/backend.pid"
  wait_for 20 test -s "$state/port" || die "backend did not start: $(cat "$state/backend.log")"

  (umask 077 && cat >"$state/env" <<EOF
HERON_API=https://$api_host:$(cat "$state/port")
HERON_CA=$state/ca.pem
HERON_DEMO_EMAIL=demo@tarn.example
HERON_DEMO_PASSWORD_FILE=$state/demo-password
HERON_NETNS_CLIENT=$client
HERON_NETNS_SERVERS=$count
EOF
  )
  trap - EXIT INT TERM
  local kind=wireguard-go
  [[ -n $server_wgdev ]] && kind="our device ($server_wgdev)"
  say "up: $count server(s) on $kind; environment in $state/env"
}

peer() {
  local key=${1-} ip=${2-}
  # The backend checked both; these checks keep a bad call from reaching wg.
  [[ $key =~ ^[A-Za-z0-9+/]{43}=$ ]] || die "peer: bad key"
  [[ $ip =~ ^10\.66\.[0-9]{1,3}\.[0-9]{1,3}$ ]] || die "peer: bad address"
  local n failed=0
  for n in $(seq "$(servers_up)"); do
    ip netns exec "hv-srv-$n" wg set "hvs-$n" peer "$key" allowed-ips "$ip/32" || failed=1
  done
  return $failed
}

uplink2() {
  ip netns list | grep -qw "^$client" || die "uplink2: the stack is not up"
  case ${1-} in
    add)
      ip link add hv-c1 netns "$client" type veth peer name hv-ic1 netns "$inet"
      in_ns "$client" ip addr add "$client2_ip/24" dev hv-c1
      in_ns "$client" ip link set hv-c1 up
      in_ns "$inet" ip addr add "$inet_client2_ip/24" dev hv-ic1
      in_ns "$inet" ip link set hv-ic1 up
      ;;
    del) in_ns "$client" ip link del hv-c1 2>/dev/null || true ;;
    *) die "uplink2: add or del" ;;
  esac
}

case ${1-} in
  up) shift; up "$@" ;;
  down) down ;;
  status) cat "$state/env" ;;
  peer) shift; peer "$@" ;;
  uplink2) shift; uplink2 "$@" ;;
  *) echo "usage: $0 up [N] | down | status | peer KEY IP | uplink2 add|del" >&2; exit 2 ;;
esac
