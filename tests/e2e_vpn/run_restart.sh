#!/usr/bin/env bash
# The restart after an installed update (and the Settings tab's Restart: both send the process
# plugin's restart, as the page does) while the VPN is connected: the tunnel is torn down
# before the program executes itself again, its session is revoked, and the new instance starts
# disconnected with the network as it was.
# usage: run_restart.sh SOURCE_DIR REMOTE_PROGRAM   (root; exit 77 where it cannot run)
set -uo pipefail
source "$(dirname "$0")/lib.sh"
e2e_begin "$1" "$2" re
node_start || { fail "the node did not start"; tail -30 "$RUN/node.log"; e2e_end; exit 1; }
check "probing paused (no probe traffic beside the test's own)" jqe '.ok == true' <<<"$(invoke toggle_pause)"

r=$(invoke start_vpn '{"regionId":"eu-west-1"}' 150)
check "connected" jqe '.ok.state == "connected"' <<<"$r"
SID=$(jq -r '.ok.sessionId' <<<"$r")
check "routes and kill switch in place" test "$(killswitch_rules)" = 10 -a "$(killswitch6_rules)" = 14
# Sent without waiting for an answer: the process image is replaced before the page's reply
# could reach the remote.
printf '%s %s\n' restart "window.__ZZ_INTERNALS__.invoke('plugin:process|restart').catch(() => {}); return true;" >&7
started_twice() { [ "$(log_count "Showing popup window on startup")" -ge 2 ]; }
wait_for 120 "the restarted instance" started_twice
check "the program executed itself again" started_twice
check "the tunnel was torn down before that" log_has "Tearing the VPN down before exit"
torn_first() {
  # The teardown's last line comes before the new instance's first.
  local down up
  down=$(grep -n "TUN device ziveve0 destroyed" "$RUN/node.log" | tail -1 | cut -d: -f1)
  up=$(grep -n "Showing popup window on startup" "$RUN/node.log" | sed -n 2p | cut -d: -f1)
  [ -n "$down" ] && [ -n "$up" ] && [ "$down" -lt "$up" ]
}
check "torn down first, then restarted" torn_first
check "nothing of the connection is left" nothing_left
check "its session was revoked" revoked "$SID"
check "no orphan for the new instance to clean up" bash -c "! grep -qF 'Found orphan VPN session' '$RUN/node.log'"
wait_for 90 "the new instance's page" page_ready
check "the new instance is disconnected" state_is disconnected
check "the network is usable" network_as_before
r=$(invoke start_vpn '{"regionId":"eu-west-1"}' 150)
check "the new instance connects" jqe '.ok.state == "connected"' <<<"$r"
r=$(invoke stop_vpn)
check "and disconnects" jqe '.ok.state == "disconnected"' <<<"$r"
check "nothing left at the end" nothing_left
e2e_end
