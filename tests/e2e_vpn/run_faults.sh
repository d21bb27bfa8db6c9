#!/usr/bin/env bash
# VPN faults end to end, through the node's commands in its popup's bridge; one scenario a run,
# each in a test network of its own:
#   connect_prompts     a privilege prompt dismissed at each elevated step of connect
#   killswitch_prompt   the kill switch's prompt refused: connected without it
#   disconnect_prompts  a prompt dismissed at each elevated step of disconnect
#   races               two connects racing
#   during_connect      a disconnect and a connect while a connect is under way
#   host_route          a leftover host route to the server
#   expiry              an expired session, disconnected by a status read
#   unhealthy           an unhealthy tunnel, disconnected by a status read
#   handshake           a handshake that is never answered (the real 25 s wait and its one retry)
# usage: run_faults.sh SOURCE_DIR REMOTE_PROGRAM SCENARIO   (root; exit 77 where it cannot run)
set -uo pipefail
source "$(dirname "$0")/lib.sh"
SCENARIO=${3:?usage: run_faults.sh SOURCE_DIR REMOTE_PROGRAM SCENARIO}
e2e_begin "$1" "$2" fa
node_start || { fail "the node did not start"; tail -30 "$RUN/node.log"; e2e_end; exit 1; }
check "probing paused (no probe traffic beside the faults)" jqe '.ok == true' <<<"$(invoke toggle_pause)"

connect() { invoke start_vpn '{"regionId":"eu-west-1"}' 150; }
disconnect_clean() {
  prompt_rules_clear
  local r
  r=$(invoke stop_vpn)
  jqe '.ok.state == "disconnected"' <<<"$r" >/dev/null && nothing_left
}

# --- a dismissed prompt at a step of connect: "Authentication cancelled", error, nothing left ---
scenario_connect_prompts() {
  for step in 'ip tuntap add dev' 'ip route add 0\.0\.0\.0/1 dev' 'ip6tables-restore'; do
    prompt_rules_clear
    prompt_rule dismiss "$step"
    r=$(connect)
    check "[$step] dismissed: start_vpn fails with \"Authentication cancelled\"" \
      jqe '.err == "Authentication cancelled"' <<<"$r"
    check "[$step] dismissed: state error with that text" \
      jqe '.state == "error" and .error == "Authentication cancelled" and .tunnelStats == null' <<<"$(status)"
    check "[$step] dismissed: nothing left" nothing_left
    check "[$step] dismissed: the network usable" network_as_before
  done
  prompt_rules_clear
}

# --- the kill switch's prompt refused: connected without it, a warning ---
scenario_killswitch_prompt() {
  prompt_rule dismiss 'iptables -I OUTPUT 1 '
  r=$(connect)
  check "[kill switch] dismissed: connected all the same" jqe '.ok.state == "connected"' <<<"$r"
  check "[kill switch] dismissed: the warning names the failure" \
    log_has "Kill switch not enabled: Kill switch iptables failed: Error executing command as another user: Request dismissed"
  check "[kill switch] dismissed: no rules" test "$(killswitch_rules)" = 0
  check "[kill switch] dismissed: routes up" half_routes_up
  check "[kill switch] dismissed: disconnects clean" disconnect_clean
}

# --- a dismissed prompt at a step of disconnect: error with the text, what stayed is honest ---
scenario_disconnect_prompts() {
  for step in 'iptables -L OUTPUT' 'ip route delete 0\.0\.0\.0/1'; do
    prompt_rules_clear
    r=$(connect)
    check "[$step] connected first" jqe '.ok.state == "connected"' <<<"$r"
    prompt_rule dismiss "$step"
    r=$(invoke stop_vpn)
    echo "  stop_vpn with $step dismissed: $r"
    check "[$step] dismissed: stop_vpn fails with \"Authentication cancelled\"" \
      jqe '.err | test("Authentication cancelled")' <<<"$r"
    check "[$step] dismissed: state error, not disconnected" \
      jqe '.state == "error" and (.error | test("Authentication cancelled"))' <<<"$(status)"
    check "[$step] dismissed: a second stop_vpn, allowed, removes everything" disconnect_clean
    check "[$step] dismissed: the network usable after it" network_as_before
  done
  prompt_rules_clear
}

# --- two connects racing ---
scenario_races() {
  r=$(call "const inv = (c, a) => window.__ZZ_INTERNALS__.invoke(c, a).then((r) => ({ ok: r }), (e) => ({ err: String(e) }));
    return await Promise.all([inv('start_vpn', { regionId: 'eu-west-1' }), inv('start_vpn', { regionId: 'eu-west-2' })]);" 150)
  echo "  racing start_vpn: $r"
  check "of two racing connects exactly one connects" \
    jqe '[.[] | select(.ok.state == "connected")] | length == 1' <<<"$r"
  check "the other gets the busy text" \
    jqe '[.[] | .err // empty | select(test("^VPN is already (Provisioning|Connecting), please wait$"))] | length == 1' <<<"$r"
  check "one tunnel: one device, ten rules" \
    test "$(inc ip -o link show | grep -c ziveve)" = 1 -a "$(killswitch_rules)" = 10
  check "the racing pair disconnects clean" disconnect_clean
}

# --- a disconnect and a connect while a connect is under way ---
scenario_during_connect() {
  prompt_rule hold 'ip tuntap add dev'
  call "window.__zzPending = window.__ZZ_INTERNALS__.invoke('start_vpn', { regionId: 'eu-west-1' }).then((r) => ({ ok: r }), (e) => ({ err: String(e) })); return true;" >/dev/null
  wait_for 60 "the held TUN step" bash -c "ls '$STUBS' | grep '^pkexec.held' >/dev/null"
  check "while the TUN step waits the state is connecting" state_is connecting
  r=$(invoke stop_vpn)
  check "stop_vpn during the connect: \"Cannot disconnect while Connecting\"" \
    jqe '.err == "Cannot disconnect while Connecting"' <<<"$r"
  r=$(connect)
  check "start_vpn during the connect: \"VPN is already Connecting, please wait\"" \
    jqe '.err == "VPN is already Connecting, please wait"' <<<"$r"
  touch "$STUBS/pkexec.release"
  r=$(call "return await window.__zzPending;" 150)
  check "the held connect then completes" jqe '.ok.state == "connected"' <<<"$r"
  check "one tunnel: one device, ten rules" \
    test "$(inc ip -o link show | grep -c ziveve)" = 1 -a "$(killswitch_rules)" = 10
  check "and disconnects clean" disconnect_clean
}

# --- a leftover host route to the server: connect replaces it, disconnect removes it ---
scenario_host_route() {
  inc ip route add "$VPN_SERVER_IP/32" via "$VPN_GATEWAY_IP" dev eth0
  r=$(connect)
  check "[leftover host route] connects all the same" jqe '.ok.state == "connected"' <<<"$r"
  check "[leftover host route] the host route is the tunnel's" host_route_up
  check "[leftover host route] disconnects clean, host route gone" disconnect_clean
}

# --- an expired session, disconnected by a status read ---
scenario_expiry() {
  vpn_control POST vpn '{"lifetimeSec":20}' >/dev/null
  r=$(connect)
  check "[expiry] connected with a 20 s session" jqe '.ok.state == "connected" and .ok.expiresAt != null' <<<"$r"
  SID=$(jq -r '.ok.sessionId' <<<"$r")
  vpn_control POST vpn '{"lifetimeSec":3600}' >/dev/null
  wait_for 60 "the status read after the expiry" state_is disconnected
  check "[expiry] a status read after the expiry disconnects" log_has "VPN session expired, auto-disconnecting"
  check "[expiry] nothing left" nothing_left
  check "[expiry] the network usable" network_as_before
}

# --- an unhealthy tunnel, disconnected by a status read ---
scenario_unhealthy() {
  r=$(connect)
  check "[unhealthy] connected" jqe '.ok.state == "connected"' <<<"$r"
  SID=$(jq -r '.ok.sessionId' <<<"$r")
  PUB=$(vpn_record | jq -r --arg id "$SID" '.sessions[] | select(.id == $id) | .clientPubKey')
  # The server forgets the client: everything sent from now on goes unanswered.
  nsenter -t "$WG_PID" -m wg set wgs peer "$PUB" remove
  inc ping -c 60 -i 0.05 -W 1 -q "$VPN_TUN_SERVER_IP" >/dev/null
  s=$(invoke get_vpn_status | jq -c .ok)
  echo "  status after 60 unanswered pings: $s"
  check "[unhealthy] that status read disconnects" jqe '.state == "disconnected"' <<<"$s"
  check "[unhealthy] with its warning" log_has "Tunnel unhealthy (sending but receiving nothing), auto-disconnecting"
  check "[unhealthy] nothing left" nothing_left
  check "[unhealthy] the network usable" network_as_before
}

# --- a handshake that is never answered: the 25 s wait, one retry, the error, nothing left ---
scenario_handshake() {
  vpn_control POST vpn '{"configurePeer":false}' >/dev/null
  t0=$SECONDS
  r=$(connect)
  took=$((SECONDS - t0))
  echo "  start_vpn without a server peer, after $took s: $r"
  check "no handshake: start_vpn fails with the time-out text" \
    jqe '.err == "WireGuard handshake timed out after 25s — server may be unreachable"' <<<"$r"
  check "no handshake: it waited twice 25 s and one pause ($took s)" test "$took" -ge 50
  check "no handshake: one retry" test "$(log_count 'Handshake failed, retrying once: ')" = 1
  check "no handshake: state error with the text" \
    jqe '.state == "error" and (.error | test("handshake timed out"))' <<<"$(status)"
  check "no handshake: nothing left" nothing_left
  check "no handshake: the network usable" network_as_before
  vpn_control POST vpn '{"configurePeer":true}' >/dev/null
  r=$(connect)
  check "after the faults a connect works" jqe '.ok.state == "connected"' <<<"$r"
  check "and disconnects clean" disconnect_clean
}

if declare -F "scenario_$SCENARIO" >/dev/null; then
  "scenario_$SCENARIO"
else
  fail "no scenario $SCENARIO"
fi
e2e_end
