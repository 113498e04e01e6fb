# Sourced by tests/netns/connect.sh (its helpers and the signed-in dashboard):
# a speed test that a connect overtakes, a press that queues the next one, and
# a disconnect during that one.

speedbase_posts() { grep -c ' POST /api/speedbase ' "$HERON_NETNS_STATE/backend.log" || true; }

# From a dashboard that is down and idle, with any test of the Wi-Fi watch over.
until_true 60 "not v['connected'] and v['busy'] == '' and not v['speed']['running']" ||
  fail "straddle: the dashboard is not down and idle"
base0=$(q "v['base']")
posts0=$(speedbase_posts)
t0=$(date +%s) s0=$SECONDS
hv hv_speedtest >/dev/null
until_true 5 "v['speed']['running'] and v['speed']['stage'].startswith('Testing download')" ||
  fail "straddle: the speed test did not start"
# The user asks again while it runs: one more follows it, and no further one.
hv hv_speedtest >/dev/null
hv hv_speedtest >/dev/null
state
[[ $(q "v['speed']['stage'].endswith(' Another test follows.')") == true ]] ||
  fail "straddle: a press while a test ran was not queued"
hv hv_connect "[\"$auto\"]" >/dev/null
connected_to "$auto"
# The overtaken test ends; the queued one begins at once, through the tunnel.
until_true 60 "v['speed']['running'] and v['speed']['via'] == '$auto'" ||
  fail "straddle: the queued test did not follow through the tunnel"
t1=$SECONDS
echo "straddle: the overtaken test ran $((t1 - s0)) s"
[[ $(q "v['base']") == "$base0" ]] || fail "straddle: the overtaken test changed the baseline"
[[ $(speedbase_posts) == "$posts0" ]] || fail "straddle: the overtaken test reported a baseline"
# A disconnect during the queued one: kept as the latest, mixed, never a baseline.
hv hv_disconnect >/dev/null
until_true 40 "not v['connected'] and v['busy'] == ''" || fail "straddle: no disconnect"
until_true 45 "not v['speed']['running']" || fail "straddle: the queued test did not finish after the disconnect"
echo "straddle: the queued test ran $((SECONDS - t1)) s"
[[ $(q "v['speed']['mixed'] and v['speed']['via'] == '$auto' and v['speed']['at'] >= $t0") == true ]] ||
  fail "straddle: the test the disconnect split is not kept as mixed"
[[ $(q "v['base']") == "$base0" ]] || fail "straddle: the split test changed the baseline"
[[ $(speedbase_posts) == "$posts0" ]] || fail "straddle: the split test reported a baseline"
sleep 2
state
[[ $(q "v['speed']['running']") == false ]] || fail "straddle: a third test ran"
case_done "a connect and a disconnect during speed tests: no baseline, the queued test followed, the split one kept as mixed"
