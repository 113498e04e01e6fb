# Sourced by tests/netns/connect.sh (its helpers and the signed-in dashboard):
# a service that dies under a connected dashboard, a network that drops the
# tunnel's UDP.

resolv_now() { cat /etc/netns/hv-client/resolv.conf 2>/dev/null || true; }
server_route() { in_client ip -4 route show | awk -v ip="$1" '$1 == ip && $2 == "via"' || true; }
resolv_before=$(resolv_now)

# A network that drops the tunnel's UDP: the server's namespace drops its
# WireGuard port. The message comes about 10 s after the click, with nothing
# busy; once the drop is lifted, the late handshake shows as connected.
drop_ns=
undrop() {
  [[ -n $drop_ns ]] && ip netns exec "$drop_ns" nft delete table inet faultdrop 2>/dev/null
  drop_ns=
  return 0
}
trap 'undrop; cleanup' EXIT
read -r drop_n drop_port city < <(q "[(s['endpoint'], s['port'], s['city']) for s in v['servers'] if s['id'] == '$auto'][0]" |
  python3 -c 'import json,re,sys; e,p,c=json.load(sys.stdin); print(re.fullmatch(r"10\.200\.(\d+)\.1", e).group(1), p, c)') ||
  fail "no namespace for the endpoint of $auto"
drop_ns=hv-srv-$drop_n
ip netns exec "$drop_ns" nft -f - <<EOF || fail "the drop in $drop_ns could not be set"
table inet faultdrop {
  chain in { type filter hook input priority -10; udp dport $drop_port drop; }
}
EOF
clicked=$SECONDS
hv hv_connect "[\"$auto\"]" >/dev/null
until_true 15 "v['busy'] == '' and 'answering yet' in v['error']" ||
  fail "15 s after the click there is no message that the server isn't answering"
told=$((SECONDS - clicked))
[[ $(q "v['error']") == "\"The $city server isn’t answering yet."* ]] || fail "the message: $(q "v['error']")"
undrop
trap cleanup EXIT
# (A live heartbeat counts as connected even before the handshake: the refresh's verification is what shows it.)
until_true 40 "v['connected'] and v['handshake'] > 0 and v['verified'] and v['busy'] == ''" ||
  fail "the late handshake never showed as connected"
case_done "UDP dropped: told in $told s with nothing busy; once lifted the late handshake showed as connected"
hv hv_disconnect >/dev/null
until_true 30 "not v['connected'] and v['busy'] == ''" || fail "no disconnect after the late handshake"
down_cleanly "the disconnect after the late handshake"

# A service killed while connected (a crash, an out-of-memory kill) leaves its
# block up: the page says so within 10 s and nothing leaves around the tunnel
# meanwhile. Disconnect lowers what is left and puts the route and DNS back.
hv hv_connect "[\"$auto\"]" >/dev/null
connected_to "$auto"
srv_ip=$(in_client ip -4 route show | awk '$2 == "via" && $1 ~ /^10\.200\.[0-9]+\.1$/ {print $1; exit}')
[[ -n $srv_ip ]] || fail "no server route while connected"
[[ $(beat_notes) == *"firewall up"* ]] || fail "the heartbeat does not say the firewall is up: $(beat_notes)"
svc_pid=$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["pid"])' "$shared/tunnel.json")
[[ $svc_pid =~ ^[0-9]+$ ]] && ((svc_pid > 1)) || fail "no service pid in the heartbeat"
kill -KILL "$svc_pid"
killed=$SECONDS
until_true 10 "not v['connected'] and v['blocked'] and v['busy'] == '' and v['error'] != ''" ||
  fail "10 s after the kill the page does not say the tunnel stopped and the block is up"
told=$((SECONDS - killed))
want="The tunnel stopped unexpectedly. The internet is blocked to keep this computer out of sight until you connect again or press Disconnect."
[[ $(q "v['error']") == "\"$want\"" ]] || fail "the message after the kill: $(q "v['error']")"
ours_left || fail "the killed service's firewall is gone already"
! adapter_up || fail "the Tarn adapter outlived the killed service"
leaks=$(around "$srv_ip")
[[ -z $leaks ]] || fail "with the dead tunnel's block up these left around it: $leaks"
case_done "kill -9 of the service: not connected, blocked and told in $told s; nothing left around the tunnel"

hv hv_disconnect >/dev/null
until_true 20 "not v['blocked'] and v['busy'] == ''" || fail "the disconnect did not lift the dead tunnel's block"
[[ $(q "v['error']") == '""' && $(q "v['connected']") == false ]] ||
  fail "after the disconnect: connected $(q "v['connected']"), error $(q "v['error']")"
! ours_left || fail "the firewall table is left after the disconnect"
[[ -z $(server_route "$srv_ip") ]] || fail "the killed tunnel's server route is left: $(server_route "$srv_ip")"
[[ $(resolv_now) == "$resolv_before" ]] || fail "resolv.conf is not as before the first connect: $(resolv_now)"
[[ ! -e $shared/tunnel.json && ! -e $shared/stop && ! -e $shared/tunnel-spec.json ]] ||
  fail "left in the shared folder: $(ls -A "$shared")"
leaks=$(around "$srv_ip")
[[ $leaks == "ping tcp-uplink tcp-server dns ipv6" ]] || fail "after the disconnect only these got through: ${leaks:-none}"
case_done "the disconnect lowered the block and put back the route and resolv.conf"

t0=$(date +%s)
hv hv_connect "[\"$auto\"]" >/dev/null
connected_to "$auto"
until_true 20 "v['verified']" || fail "the connect after the killed service was never verified"
speed_done "$t0"
hv hv_disconnect >/dev/null
until_true 30 "not v['connected'] and v['busy'] == ''" || fail "no disconnect after the reconnect"
down_cleanly "the disconnect after the reconnect"
case_done "a connect after it connected and was verified"
