#!/usr/bin/env bash
# One whole VPN connection through the node's own commands, called through its popup's bridge,
# in the test network of netns.sh with a real wireguard-go server: connect, traffic, routes,
# kill switch, DNS and IPv6 while connected, the counters, disconnect and what is left after
# it; then the split-tunnel probe turn, without and with the kill switch.
# usage: run_connection.sh SOURCE_DIR REMOTE_PROGRAM   (root; exit 77 where it cannot run)
set -uo pipefail
source "$(dirname "$0")/lib.sh"
# shellcheck source=../support/at_limit.sh
source "$(dirname "$0")/../support/at_limit.sh"
e2e_begin "$1" "$2" co
node_start || { fail "the node did not start"; tail -30 "$RUN/node.log"; e2e_end; exit 1; }

# --- before ---
r=$(invoke get_vpn_regions)
check "get_vpn_regions gives the service's list" \
  jqe '.ok | length == 7 and .[0].id == "auto" and .[2].name == "Stockholm"' <<<"$r"
s=$(status)
check "disconnected at start, physical interface eth0" \
  jqe '.state == "disconnected" and .physicalInterface == "eth0" and .tunnelStats == null' <<<"$s"
check "the network works before connecting" network_as_before

# Pause the scheduler before the connection: the split-tunnel turn below starts when it resumes.
pause_probing

# --- connect ---
: > "$VPN_WORK/far.log"
r=$(invoke start_vpn '{"regionId":"eu-west-1"}' 150)
echo "  start_vpn: $r"
check "start_vpn answers connected" jqe '.ok.state == "connected"' <<<"$r"
check "the reply names region, endpoint, interface, times and session" jqe '.ok |
  .regionId == "eu-west-1" and .regionName == "Frankfurt" and .endpoint == "198.18.1.1:51820" and
  .physicalInterface == "eth0" and (.connectedAt | test("^20[0-9-]+T[0-9:.]+\\+00:00$")) and
  (.expiresAt | type) == "string" and (.sessionId | length) > 0 and .error == null and
  .wgInstalled == true' <<<"$r"
SID=$(jq -r '.ok.sessionId' <<<"$r")
check "routes 0.0.0.0/1 and 128.0.0.0/1 through ziveve0" half_routes_up
check "host route to the server via the gateway" host_route_up
n=$(killswitch_rules)
check "ten kill-switch rules (saw $n)" [ "$n" = 10 ]
check "ping through the tunnel reaches the server's tunnel address" inc ping -c 5 -i 0.2 -W 3 -q $VPN_TUN_SERVER_IP
body=$(fetch "http://$VPN_TUN_SERVER_IP:8080/")
check "HTTP through the tunnel reaches the far side ($body)" \
  grep -qE "^far $VPN_TUN_SERVER_IP saw 198\.19\.0\.[0-9]+$" <<<"$body"
check "the internet namespace sees the VPN server's address, not the client's" tunnel_ok
check "a packet out of eth0 outside the tunnel is dropped" physical_blocked
check "the far side saw nothing from the client's own address" far_log_lacks "$VPN_CLIENT_IP"
check "resolver tool set the tunnel's DNS on ziveve0" grep -qP "^dns\tziveve0\t$VPN_TUN_SERVER_IP$" "$STUBS/resolvectl.log"
check "resolver tool set the catch-all domain on ziveve0" grep -qP "^domain\tziveve0\t~\.$" "$STUBS/resolvectl.log"
: > "$VPN_WORK/tunnel-side.log"
addr=$(inc getent ahostsv4 dns-check.example | awk 'NR == 1 { print $1 }')
check "a name lookup is answered by the tunnel's name server ($addr)" [ "$addr" = "$VPN_FAR_IP" ]
check "the lookup came through the tunnel" \
  grep -qE '"kind":"dns".*"remote":"198\.19\.0\.[0-9]+"' "$VPN_WORK/tunnel-side.log"
check "IPv6 to the internet namespace fails while connected" v6_fails
f=$(stat -c %a "$HOMEDIR/.ziveve/vpn_session.json" 2>/dev/null)
check "the session file exists with mode 600 ($f)" [ "$f" = 600 ]
s=$(status)
echo "  status: $s"
check "get_vpn_status reports the counters" jqe '.state == "connected" and .tunnelStats.handshakeComplete == true and
  .tunnelStats.txPackets >= 5 and .tunnelStats.rxPackets >= 5 and .tunnelStats.txBytes > 0 and
  .tunnelStats.rxBytes > 0 and (.tunnelStats.lastHandshakeSecsAgo | type) == "number"' <<<"$s"

# --- split tunnel, without the kill switch (its prompt denied on the next connect) ---
r=$(invoke stop_vpn)
check "stop_vpn before the split-tunnel turn" jqe '.ok.state == "disconnected"' <<<"$r"
prompt_rule deny 'iptables -I OUTPUT 1 '
r=$(invoke start_vpn '{"regionId":"eu-west-2"}' 150)
check "connected with the kill switch refused" jqe '.ok.state == "connected"' <<<"$r"
check "the kill switch's refusal is only a warning" log_has "Kill switch not enabled: Kill switch iptables failed"
n=$(killswitch_rules)
check "no kill-switch rules then (saw $n)" [ "$n" = 0 ]
prompt_rules_clear
: > "$VPN_WORK/far.log"
wait_for 30 "the scheduler's pause" paused_long_enough
cycles=$(log_count "ycle complete: ")
check "probing resumed" jqe '.ok == false' <<<"$(invoke toggle_pause)"
cycle_ended() { [ "$(log_count "ycle complete: ")" -gt "$cycles" ]; }
wait_for 90 "a split-tunnel turn" log_has "running split-tunnel probes via eth0" &&
  wait_for 120 "the turn's end" cycle_ended
check "a split-tunnel turn ran" log_has "VPN connected — running split-tunnel probes via eth0"
direct=$(grep -c "\"remote\":\"$VPN_CLIENT_IP\"" "$VPN_WORK/far.log")
tunneled=$(grep -c "\"remote\":\"$VPN_SERVER_IP\"" "$VPN_WORK/far.log")
split_batch_seen() { vpn_control GET state | grep direct-split >/dev/null; }
wait_for 30 "the split batch at the service" split_batch_seen
sub=$(vpn_control GET state | jq -c '[.submissions[].body | fromjson | select(.ziredMode == "direct-split")] | last')
# As in the probe scenarios, a probe that outlasted its 10 s limit on a loaded machine (the node
# rightly reports a time-out) is said apart. Such a probe may or may not have sent its request, so
# the far side's count is held against the probes the node says reached it: every row is one or
# the other, every reached probe was seen coming from eth0, and none came through the tunnel.
rows=$(jq '.results | length' <<<"$sub")
reached=$(jq '[.results[] | select(.success and (.isBlocked | not))] | length' <<<"$sub")
at_limit=$(at_limit_count <<<"$sub")
what="the turn's probes left through eth0 (${reached:-?} of ${rows:-?} reached, ${at_limit:-?} outlasted the 10 s limit on this loaded machine; $direct requests seen from $VPN_CLIENT_IP, $tunneled through the tunnel)"
if [ "${reached:-0}" -ge 1 ] && [ "$((reached + ${at_limit:-0}))" = "${rows:-x}" ] &&
  [ "$direct" -ge "$reached" ] && [ "$tunneled" = 0 ]; then
  pass "$what"
else
  fail "$what"
  jq -c '.results[] | select(.success | not) | {domain, errorType, blockType, latencyMs}' <<<"$sub" >&2
fi
check "the service got the batch as direct-split from eu-west-2" \
  jqe '.vpnRegion == "eu-west-2" and (.results | length) >= 20' <<<"$sub"
check "no result of that batch counts as blocked" jqe '[.results[] | select(.isBlocked)] | length == 0' <<<"$sub"

# --- split tunnel with the kill switch up: nothing false is submitted ---
check "probing paused again" jqe '.ok == true' <<<"$(invoke toggle_pause)"
PAUSED_AT=$SECONDS
r=$(invoke stop_vpn)
r=$(invoke start_vpn '{"regionId":"eu-west-1"}' 150)
check "connected again, kill switch up" jqe '.ok.state == "connected"' <<<"$r"
n=$(killswitch_rules)
check "ten kill-switch rules (saw $n)" [ "$n" = 10 ]
before=$(vpn_control GET state | jq '.submissions | length')
: > "$VPN_WORK/far.log"
wait_for 30 "the scheduler's pause" paused_long_enough
check "probing resumed" jqe '.ok == false' <<<"$(invoke toggle_pause)"
wait_for 60 "the turn with the kill switch up" log_has "VPN kill switch active on eth0"
check "the turn with the kill switch up skipped its probes" log_has "skipping split-tunnel probes this turn"
sleep 2
after=$(vpn_control GET state | jq '.submissions | length')
check "nothing was submitted by that turn ($before before, $after after)" [ "$before" = "$after" ]

# --- disconnect ---
SID=$(status | jq -r '.sessionId')
r=$(invoke stop_vpn)
echo "  stop_vpn: $r"
check "stop_vpn answers disconnected with no counters" \
  jqe '.ok.state == "disconnected" and .ok.tunnelStats == null and .ok.sessionId == null and .ok.regionId == null' <<<"$r"
check "device, routes, rules, IPv6 block and files all removed" nothing_left
check "the session was revoked at the service" revoked "$SID"
check "the resolver tool reverted ziveve0" grep -qP "^revert\tziveve0$" "$STUBS/resolvectl.log"
check "the network is usable as before (web, IPv6, resolver file)" network_as_before
r=$(invoke stop_vpn)
check "a second stop_vpn changes nothing" jqe '.ok.state == "disconnected"' <<<"$r"
e2e_end
