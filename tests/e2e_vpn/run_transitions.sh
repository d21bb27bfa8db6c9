#!/usr/bin/env bash
# Turns while the VPN changes under them, in the test network of netns.sh, through the node's own
# commands: an ordinary turn during which a connect begins, Test Now while a connect waits at its
# kill-switch prompt (the routes already on the tunnel) and goes on, and a split-tunnel turn
# during which the VPN disconnects. While a turn runs, the far side holds every probe that
# reaches it (its HTTPS packets dropped in the internet namespace), so the change lands inside
# the turn. Each turn must be discarded with a warning: nothing of them submitted or cached.
# Then a split-tunnel turn with the target names known only to the physical network's resolver:
# every lookup goes there over eth0, none to the tunnel's resolver.
# usage: run_transitions.sh SOURCE_DIR REMOTE_PROGRAM   (root; exit 77 where it cannot run)
set -uo pipefail
source "$(dirname "$0")/lib.sh"
e2e_begin "$1" "$2" tr
node_start || { fail "the node did not start"; tail -30 "$RUN/node.log"; e2e_end; exit 1; }
pause_probing
submissions() { vpn_control GET state | jq '.submissions | length'; }
far_hold() { ip netns exec "$NS_I" iptables -w -I INPUT -d $VPN_FAR_IP -p tcp --dport 443 -j DROP; }
far_release() { ip netns exec "$NS_I" iptables -w -D INPUT -d $VPN_FAR_IP -p tcp --dport 443 -j DROP; }
moved_count() { log_count "VPN state changed during the turn"; }
probe_count() { grep -ciE 'probing [0-9]+ domains' "$RUN/node.log"; }
start_vpn_async() {
  call "window.__zzPending = window.__ZZ_INTERNALS__.invoke('start_vpn', { regionId: '$1' }).then((r) => ({ ok: r }), (e) => ({ err: String(e) })); return true;" >/dev/null
}
resume() { check "probing resumed" jqe '.ok == false' <<<"$(invoke toggle_pause)"; }
pause_again() { check "probing paused" jqe '.ok == true' <<<"$(invoke toggle_pause)"; PAUSED_AT=$SECONDS; }
nothing_cached() { test ! -e "$HOMEDIR/.ziveve/pending_results.json"; }

# --- 1. an ordinary turn during which a connect begins ---
before=$(submissions); moved=$(moved_count); probes=$(probe_count)
wait_for 30 "the scheduler's pause" paused_long_enough
far_hold
resume
turn_started() { [ "$(probe_count)" -gt "$probes" ]; }
wait_for 60 "the ordinary turn" turn_started
check "an ordinary turn is probing" log_has "Probing 20 domains"
pause_again
start_vpn_async eu-west-1
far_release
wait_for 60 "the turn's end" bash -c "[ \$(grep -cF 'VPN state changed during the turn' '$RUN/node.log') -gt $moved ]"
check "the ordinary turn was discarded: the VPN went from disconnected" \
  grep -qF "VPN state changed during the turn (the VPN went from disconnected to " "$RUN/node.log"
r=$(call "return await window.__zzPending;" 150)
check "the connect completed" jqe '.ok.state == "connected"' <<<"$r"
sleep 2
check "nothing of that turn was submitted ($before before, $(submissions) after)" [ "$(submissions)" = "$before" ]
check "nothing was cached" nothing_cached
r=$(invoke stop_vpn)
check "disconnected" jqe '.ok.state == "disconnected"' <<<"$r"

# --- 2. Test Now while the connect waits at its kill-switch prompt ---
prompt_rules_clear
prompt_rule hold 'iptables -I OUTPUT 1 '
start_vpn_async eu-west-2
wait_for 60 "the held kill-switch prompt" bash -c "ls '$STUBS' | grep '^pkexec.held' >/dev/null"
check "the routes are on the tunnel while the prompt waits" half_routes_up
check "the state is connecting" state_is connecting
before=$(submissions); moved=$(moved_count)
far_hold
r=$(invoke force_test)
check "Test Now started a test ($r)" jqe 'has("ok") and .ok == null' <<<"$r"
wait_for 60 "the test's split-tunnel batch" log_has "Split-tunnel probing 20 domains via eth0"
touch "$STUBS/pkexec.release"
r=$(call "return await window.__zzPending;" 150)
check "the held connect then completes" jqe '.ok.state == "connected"' <<<"$r"
far_release
wait_for 60 "the test's end" bash -c "[ \$(grep -cF 'VPN state changed during the turn' '$RUN/node.log') -gt $moved ]"
check "the test was discarded: the VPN went from connecting" \
  grep -qF "VPN state changed during the turn (the VPN went from connecting to " "$RUN/node.log"
sleep 2
check "nothing of the test was submitted ($before before, $(submissions) after)" [ "$(submissions)" = "$before" ]
check "nothing was cached" nothing_cached
prompt_rules_clear
r=$(invoke stop_vpn)
check "disconnected" jqe '.ok.state == "disconnected"' <<<"$r"

# --- 3. a split-tunnel turn during which the VPN disconnects ---
prompt_rule deny 'iptables -I OUTPUT 1 '
r=$(invoke start_vpn '{"regionId":"eu-west-1"}' 150)
check "connected with the kill switch refused" jqe '.ok.state == "connected"' <<<"$r"
prompt_rules_clear
before=$(submissions); moved=$(moved_count); probes=$(probe_count)
wait_for 30 "the scheduler's pause" paused_long_enough
far_hold
resume
wait_for 60 "the split-tunnel turn" turn_started
pause_again
r=$(invoke stop_vpn 150)
check "disconnected during the turn" jqe '.ok.state == "disconnected"' <<<"$r"
far_release
wait_for 60 "the turn's end" bash -c "[ \$(grep -cF 'VPN state changed during the turn' '$RUN/node.log') -gt $moved ]"
check "the split-tunnel turn was discarded: the VPN went from connected" \
  grep -qF "VPN state changed during the turn (the VPN went from connected to " "$RUN/node.log"
sleep 2
check "nothing of that turn was submitted ($before before, $(submissions) after)" [ "$(submissions)" = "$before" ]
check "nothing was cached" nothing_cached

# --- 4. split-tunnel lookups: the physical network's resolver only ---
# The target names leave the hosts file; the gateway answers them (198.18.0.1, the resolver the
# client's file named before the connect), the tunnel's resolver records what reaches it.
cp "/etc/netns/$NS_C/hosts" "$WORK/hosts.saved"
grep -vE "^$VPN_FAR_IP " "$WORK/hosts.saved" > "/etc/netns/$NS_C/hosts"
echo "$VPN_FAR_IP far.test" >> "/etc/netns/$NS_C/hosts"
printf '{"default":"%s"}\n' "$VPN_FAR_IP" > "$WORK/phys-dns.json"
ip netns exec "$NS_I" node "$SRC/tests/censor/dns.js" --host $VPN_GATEWAY_IP --port 53 \
  --rules "$WORK/phys-dns.json" --log "$WORK/phys-dns.log" > "$WORK/phys-dns.out" 2>&1 &
PHYS_DNS_PID=$!
wait_for 20 "the physical resolver" test -s "$WORK/phys-dns.out"
prompt_rule deny 'iptables -I OUTPUT 1 '
r=$(invoke start_vpn '{"regionId":"eu-west-2"}' 150)
check "connected with the kill switch refused" jqe '.ok.state == "connected"' <<<"$r"
prompt_rules_clear
: > "$VPN_WORK/tunnel-side.log"
: > "$WORK/phys-dns.log"
cycles=$(log_count "ycle complete: ")
# Test Now (the scheduler may be deep in its wait); its cooldown may still run from the last one.
test_now_started() { jqe 'has("ok") and .ok == null' <<<"$(invoke force_test)" >/dev/null; }
wait_for 90 "Test Now" test_now_started
cycle_ended() { [ "$(log_count "ycle complete: ")" -gt "$cycles" ]; }
wait_for 120 "the split-tunnel test's end" cycle_ended
tunnel_dns=$(grep -c '"kind":"dns"' "$VPN_WORK/tunnel-side.log")
phys=$(grep -c "\"from\":\"$VPN_CLIENT_IP\"" "$WORK/phys-dns.log")
names=$(jq -r .name "$WORK/phys-dns.log" | sort -u | wc -l)
check "no lookup of the split-tunnel turn reached the tunnel's resolver (saw $tunnel_dns)" [ "$tunnel_dns" = 0 ]
check "the physical resolver answered the turn's lookups from eth0 ($phys queries, $names names)" \
  [ "$names" -ge 20 -a "$phys" -ge 20 ]
sub=$(vpn_control GET state | jq -c '[.submissions[].body | fromjson | select(.ziredMode == "direct-split")] | last')
check "the split batch reached the targets at the resolver's address" \
  jqe "[.results[] | select(.dnsResolved == \"$VPN_FAR_IP\")] | length >= 1" <<<"$sub"
r=$(invoke stop_vpn)
check "disconnected" jqe '.ok.state == "disconnected"' <<<"$r"
cp "$WORK/hosts.saved" "/etc/netns/$NS_C/hosts"
ns_signal "$NS_I" -TERM "$PHYS_DNS_PID"
echo "--- the discard lines"; grep -F "VPN state changed during the turn" "$RUN/node.log" | sed 's/^.*\] //'
e2e_end
