#!/usr/bin/env bash
# The VPN tab in the node's real window under Xvfb, clicked with the X pointer, and the ways the
# process ends while connected; one scenario a run, each in a test network of its own:
#   tab      the region list from the node, Connect, the connected view with its counters,
#            Disconnect, with screenshots in tests/artifacts/
#   quit     Quit from the tray menu while connected: the tunnel is torn down before the exit
#   sigterm  the same for SIGTERM
#   sigkill  SIGKILL while connected, then a fresh start, whose start-up clean-up removes what
#            the killed run left
#   connecting  Connect clicked with the TUN step's privilege prompt held 10 s: the tab shows the
#            connect as it runs (CONNECTING..., no Connect button), then CONNECTED
# usage: run_window.sh SOURCE_DIR REMOTE_PROGRAM SCENARIO   (root; exit 77 where it cannot run)
set -uo pipefail
source "$(dirname "$0")/lib.sh"
SCENARIO=${3:?usage: run_window.sh SOURCE_DIR REMOTE_PROGRAM tab|quit|sigterm|sigkill|connecting}
e2e_begin "$1" "$2" "wi${SCENARIO:0:2}"
node_start || { fail "the node did not start"; tail -30 "$RUN/node.log"; e2e_end; exit 1; }

scenario_tab() {
  # --- the tab ---
  check "the VPN tab opens" click "#tab-vpn"
  wait_for 30 "the region list" page_shows "Stockholm"
  check "the region list is the node's (the service's Stockholm row)" page_shows "Stockholm"
  check "disconnected, built-in WireGuard" page_shows "Built-in WireGuard — no external tools needed"
  sleep 1
  shot vpn-disconnected
  check "Frankfurt chosen" click "ul button" "Frankfurt"
  check "Connect clicked" click "button" "Connect"
  wait_for 150 "the connected view" page_shows "● CONNECTED"
  check "the page shows CONNECTED" page_shows "● CONNECTED"
  s=$(status)
  check "the node is connected to eu-west-1" jqe '.state == "connected" and .regionId == "eu-west-1"' <<<"$s"
  check "routes and kill switch in place" test "$(killswitch_rules)" = 10 -a -n "$(routes | grep '^0.0.0.0/1 dev ziveve0')"
  inc ping -c 20 -i 0.1 -W 3 -q $VPN_TUN_SERVER_IP >/dev/null
  check "traffic through the tunnel" tunnel_ok
  # The tab reads the status on its own; wait until it shows a non-zero download.
  shows_counters() { page_text | grep -A1 -F "Downloaded" | grep -E '^[1-9][0-9.]* (B|KB|MB)' >/dev/null; }
  wait_for 30 "the counters on the page" shows_counters
  connected_view() {
    local t
    t=$(page_text)
    grep -qx "Frankfurt" <<<"$t" && grep -qx "$VPN_SERVER_IP:$VPN_SERVER_PORT" <<<"$t" &&
      grep -qx "Uploaded" <<<"$t" && grep -qx "eth0 (split-tunnel)" <<<"$t"
  }
  # The interface line says probes run outside the tunnel: only while measurement is not
  # paused by the kill switch.
  if [ "$(invoke get_zired_state | jq -r '.ok.pausedByVpn')" = true ]; then
    check "measurement paused by the kill switch: no split-tunnel line" \
      bash -c '! grep -qx "eth0 (split-tunnel)" <<<"$1"' _ "$(page_text)"
    connected_view() {
      local t
      t=$(page_text)
      grep -qx "Frankfurt" <<<"$t" && grep -qx "$VPN_SERVER_IP:$VPN_SERVER_PORT" <<<"$t" &&
        grep -qx "Uploaded" <<<"$t" && grep -qx "Measurement Paused" <<<"$t"
    }
  fi
  check "the connected view shows region, endpoint, interface and counters" connected_view
  check "the counters are non-zero" shows_counters
  page_text | sed -n '1,40p' | sed 's/^/  | /'
  shot vpn-connected
  check "Disconnect clicked" click "button" "Disconnect"
  wait_for 60 "the disconnected view" page_shows "● DISCONNECTED"
  check "the page shows DISCONNECTED" page_shows "● DISCONNECTED"
  wait_for 60 "the teardown" nothing_left
  check "nothing left after Disconnect" nothing_left
  check "the network usable as before" network_as_before
  sleep 1
  shot vpn-after-disconnect
}

# --- Quit from the tray menu, or SIGTERM, while connected ---
# exit_while_connected Quit|SIGTERM
exit_while_connected() {
  local how=$1
  r=$(invoke start_vpn '{"regionId":"eu-west-1"}' 150)
  check "connected before $how" jqe '.ok.state == "connected"' <<<"$r"
  SID=$(jq -r '.ok.sessionId' <<<"$r")
  if [ "$how" = Quit ]; then
    check "Quit activated" call "!menu Quit"
  else
    node_signal -TERM
  fi
  node_wait_exit 60
  check "the node exited after $how" node_gone
  check "$how tore the tunnel down first" nothing_left
  check "$how revoked the session" revoked "$SID"
  check "the network usable after $how" network_as_before
}


# --- SIGKILL while connected, then a fresh start ---
scenario_sigkill() {
  r=$(invoke start_vpn '{"regionId":"eu-west-1"}' 150)
  check "connected before SIGKILL" jqe '.ok.state == "connected"' <<<"$r"
  node_signal -KILL
  node_wait_exit 30
  check "the killed run left its tunnel behind (routes, rules, device)" \
    test "$(killswitch_rules)" = 10 -a -n "$(routes | grep '^0.0.0.0/1')"
  check "and the network is cut" direct_fails
  exec 7>&-
  node_start || { fail "the node did not start after SIGKILL"; tail -30 "$RUN/node.log"; e2e_end; exit 1; }
  wait_for 60 "the start-up clean-up" nothing_left
  check "the fresh start removed the leftovers" nothing_left
  check "it said so" log_has "Found orphan VPN session from previous run, cleaning up..."
  check "the network usable after the clean-up" network_as_before
  r=$(invoke start_vpn '{"regionId":"eu-west-1"}' 150)
  check "and it connects again" jqe '.ok.state == "connected"' <<<"$r"
  r=$(invoke stop_vpn)
  check "and disconnects" jqe '.ok.state == "disconnected"' <<<"$r"
  check "nothing left at the end" nothing_left
}

# --- a connect whose privilege prompt waits 10 s: the tab shows it as it runs ---
scenario_connecting() {
  check "the VPN tab opens" click "#tab-vpn"
  wait_for 30 "the region list" page_shows "Stockholm"
  prompt_rule hold 'ip tuntap add dev'
  check "Connect clicked" click "button" "Connect"
  wait_for 60 "the held TUN prompt" bash -c "ls '$STUBS' | grep '^pkexec.held' >/dev/null"
  local held_at=$SECONDS
  # The tab reads the state every second while the call waits.
  wait_for 10 "CONNECTING... on the page" page_shows "● CONNECTING..."
  check "the page shows CONNECTING... while the prompt waits" page_shows "● CONNECTING..."
  no_connect_button() {
    [ "$(call "return [...document.querySelectorAll('button')].some((b) => b.textContent.trim() === 'Connect')" 10)" = false ]
  }
  check "no Connect button is offered meanwhile" no_connect_button
  check "the main button reads CONNECTING... and is disabled" \
    test "$(call "const b = [...document.querySelectorAll('button')].find((e) => e.textContent.trim() === 'CONNECTING...'); return !!b && b.disabled" 10)" = true
  shot vpn-connecting
  # Held 10 s in all: the page goes on showing the connect, never DISCONNECTED.
  local shown_off=0
  while [ $((SECONDS - held_at)) -lt 10 ]; do
    page_shows "● DISCONNECTED" && shown_off=$((shown_off + 1))
    sleep 1
  done
  check "never DISCONNECTED while the prompt was held" test "$shown_off" = 0
  check "still CONNECTING... after 10 s" page_shows "● CONNECTING..."
  touch "$STUBS/pkexec.release"
  wait_for 150 "the connected view" page_shows "● CONNECTED"
  check "then CONNECTED" page_shows "● CONNECTED"
  check "the node is connected" state_is connected
  prompt_rules_clear
  shot vpn-connected-after-prompt
  check "Disconnect clicked" click "button" "Disconnect"
  wait_for 60 "the disconnected view" page_shows "● DISCONNECTED"
  wait_for 60 "the teardown" nothing_left
  check "nothing left after Disconnect" nothing_left
}

case $SCENARIO in
  tab) scenario_tab ;;
  quit) exit_while_connected Quit ;;
  sigterm) exit_while_connected SIGTERM ;;
  sigkill) scenario_sigkill ;;
  connecting) scenario_connecting ;;
  *) fail "no scenario $SCENARIO" ;;
esac
e2e_end
