#!/usr/bin/env bash
# Never cut off: the privilege prompt of one teardown step dismissed, then Quit, then a fresh
# start, whose clean-up finds what stayed in the system and removes it, and revokes the session
# left behind; or the start-up clean-up's own prompt dismissed, where the VPN tab says the
# network may be blocked and its Disconnect finishes the clean-up. One scenario a run, each in a
# test network of its own:
#   killswitch     the kill switch's step (its rules, found again by their tag)
#   killswitch6    the IPv6 step
#   routes         the routes' step (the host route, from the session file kept for it)
#   device         the device's step (the device and its routes)
#   startup        the start-up clean-up's own prompt, then the tab's Disconnect
# usage: run_cutoff.sh SOURCE_DIR REMOTE_PROGRAM SCENARIO   (root; exit 77 where it cannot run)
set -uo pipefail
source "$(dirname "$0")/lib.sh"
SCENARIO=${3:?usage: run_cutoff.sh SOURCE_DIR REMOTE_PROGRAM killswitch|killswitch6|routes|device|startup}
e2e_begin "$1" "$2" "cu${SCENARIO:0:2}${SCENARIO: -1}"
node_start || { fail "the node did not start"; tail -30 "$RUN/node.log"; e2e_end; exit 1; }
check "probing paused (no probe traffic beside the test's own)" jqe '.ok == true' <<<"$(invoke toggle_pause)"

connect() { invoke start_vpn '{"regionId":"eu-west-1"}' 150; }
quit() {
  call "!menu Quit" >/dev/null
  node_wait_exit 120
  exec 7>&-
}
start_again() {
  node_start || { fail "the node did not start again"; tail -30 "$RUN/node.log"; e2e_end; exit 1; }
}
# What a dismissed step leaves: checked after the Quit (whose own teardown met the same refusal).
left_by() {
  case $1 in
    'iptables -L OUTPUT') test "$(killswitch_rules)" = 10 && direct_fails ;;
    'ip6tables -L OUTPUT') test "$(killswitch6_rules)" = 14 && v6_fails ;;
    'ip route delete 0\.0\.0\.0/1') host_route_up ;;
    'ip tuntap del dev') tun_present ;;
  esac
}

# refused_teardown_step STEP: that step's prompt dismissed at the disconnect, then Quit and a
# fresh start, whose clean-up removes what the step kept.
refused_teardown_step() {
  local step=$1 r SID
  prompt_rules_clear
  r=$(connect)
  check "[$step] connected" jqe '.ok.state == "connected"' <<<"$r"
  SID=$(jq -r '.ok.sessionId' <<<"$r")
  prompt_rule dismiss "$step"
  r=$(invoke stop_vpn)
  check "[$step] dismissed: stop_vpn says the clean-up is incomplete" \
    jqe '.err == "VPN clean-up incomplete: Authentication cancelled"' <<<"$r"
  check "[$step] dismissed: the session file is kept for the next try" test -n "$(session_files)"
  quit
  check "[$step] the node quit" node_gone
  check "[$step] what the refused step kept is still there" left_by "$step"
  prompt_rules_clear
  start_again
  check "[$step] probing paused again" jqe '.ok == true' <<<"$(invoke toggle_pause)"
  wait_for 120 "the start-up clean-up" nothing_left
  check "[$step] the start-up clean-up removed it all" nothing_left
  check "[$step] it said so" log_has "Orphan session cleaned up"
  check "[$step] the network works again" network_as_before
  check "[$step] the session left behind is revoked" revoked "$SID"
  check "[$step] the state is disconnected" state_is disconnected
}

# --- the start-up clean-up's own prompt dismissed ---
scenario_startup() {
  local r SID
  prompt_rules_clear
  r=$(connect)
  check "[start-up refused] connected" jqe '.ok.state == "connected"' <<<"$r"
  SID=$(jq -r '.ok.sessionId' <<<"$r")
  prompt_rule dismiss 'iptables -L OUTPUT'
  r=$(invoke stop_vpn)
  check "[start-up refused] the disconnect is incomplete" jqe '.err | startswith("VPN clean-up incomplete: ")' <<<"$r"
  quit
  start_again
  cleanup_failed() { status | jqe '.state == "error" and .error == "VPN clean-up incomplete: Authentication cancelled"' >/dev/null; }
  wait_for 120 "the refused start-up clean-up" cleanup_failed
  check "[start-up refused] the state says the clean-up is incomplete" cleanup_failed
  check "[start-up refused] the rules are still there" test "$(killswitch_rules)" = 10
  check "[start-up refused] so the network is cut" direct_fails
  check "[start-up refused] the session file is still kept" test -n "$(session_files)"
  check "the VPN tab opens" click "#tab-vpn"
  wait_for 30 "the tab's clean-up line" page_shows "The network may be blocked until the clean-up completes. Disconnect runs it again."
  check "[start-up refused] the tab says the network may be blocked, and how to finish" \
    page_shows "The network may be blocked until the clean-up completes. Disconnect runs it again."
  check "[start-up refused] with the node's text" page_shows "VPN clean-up incomplete: Authentication cancelled"
  shot vpn-cleanup-incomplete
  prompt_rules_clear
  check "[start-up refused] Disconnect clicked" click "button" "Disconnect"
  wait_for 120 "the clean-up by Disconnect" nothing_left
  check "[start-up refused] Disconnect finished the clean-up" nothing_left
  check "[start-up refused] the network works again" network_as_before
  wait_for 60 "the disconnected view" page_shows "● DISCONNECTED"
  check "[start-up refused] the tab shows DISCONNECTED" page_shows "● DISCONNECTED"
  check "[start-up refused] the session left behind is revoked" revoked "$SID"
}

case $SCENARIO in
  killswitch) refused_teardown_step 'iptables -L OUTPUT' ;;
  killswitch6) refused_teardown_step 'ip6tables -L OUTPUT' ;;
  routes) refused_teardown_step 'ip route delete 0\.0\.0\.0/1' ;;
  device) refused_teardown_step 'ip tuntap del dev' ;;
  startup) scenario_startup ;;
  *) fail "no scenario $SCENARIO" ;;
esac
e2e_end
