#!/usr/bin/env bash
# Measurement while the VPN is connected with its kill switch up, in the test network of
# netns.sh: Test Now clicked on the dashboard and a scheduled turn both measure nothing (the kill
# switch would drop every probe outside the tunnel, and inside it they would measure the VPN's
# exit), submit nothing, and the page says that measurement is paused, on the dashboard and on
# the VPN tab's split-tunnel card (screenshots in tests/artifacts/).
# usage: run_measure.sh SOURCE_DIR REMOTE_PROGRAM   (root; exit 77 where it cannot run)
set -uo pipefail
source "$(dirname "$0")/lib.sh"
e2e_begin "$1" "$2" me
node_start || { fail "the node did not start"; tail -30 "$RUN/node.log"; e2e_end; exit 1; }

# Probing paused, so the scheduled turn below starts when it resumes.
pause_probing
submissions() { vpn_control GET state | jq '.submissions | length'; }

r=$(invoke start_vpn '{"regionId":"eu-west-1"}' 150)
check "connected" jqe '.ok.state == "connected" and .ok.physicalInterface == "eth0"' <<<"$r"
n=$(killswitch_rules)
check "ten kill-switch rules (saw $n)" [ "$n" = 10 ]
before=$(submissions)
: > "$VPN_WORK/far.log"

# --- Test Now on the dashboard ---
check "the dashboard shown" click "#tab-dashboard"
wait_for 30 "the Test Now button" page_shows "Test Now"
SENTENCE="Nothing measured while the VPN's kill switch is on"
probes_at_click=$(grep -ciE 'probing [0-9]+ domains' "$RUN/node.log")
# The line under the button stays only 4 s, less than a loaded machine may take between two
# reads of the page: the page itself notes when the sentence appears.
call "window.__zzSaw = false; const want = $(jq -Rn --arg t "$SENTENCE" '$t');
  new MutationObserver(() => { if (document.body.innerText.includes(want)) window.__zzSaw = true; })
    .observe(document.body, { subtree: true, childList: true, characterData: true }); return true;" >/dev/null
check "Test Now clicked" click "button" "Test Now"
saw_sentence() { [ "$(call "return window.__zzSaw === true" 10)" = true ]; }
wait_for 60 "the sentence under the button" saw_sentence
check "the page says why nothing was measured" saw_sentence
# The pointer off the button, so its tooltip does not cover the line in the screenshot.
pointer_away() {
  local d x
  read -r d x < "$RUN/display"
  inc env DISPLAY="$d" XAUTHORITY="$x" xdotool mousemove 0 0
}
pointer_away
sleep 0.3
shot dashboard-vpn-test-refused
check "the node logged the refused test" log_has "Test cycle not started: $SENTENCE"
check "no test cycle ran" test "$(grep -ciE 'probing [0-9]+ domains' "$RUN/node.log")" = "$probes_at_click"

# --- a scheduled turn ---
wait_for 30 "the scheduler's pause" paused_long_enough
probes_before=$(grep -ciE 'probing [0-9]+ domains' "$RUN/node.log")
check "probing resumed" jqe '.ok == false' <<<"$(invoke toggle_pause)"
wait_for 60 "the turn with the kill switch up" log_has "VPN kill switch active on eth0"
check "the scheduled turn skipped its probes" log_has "skipping split-tunnel probes this turn"
# The turn's event reaches the page at once: the dashboard says measurement is paused.
wait_for 15 "the paused notice" page_shows "Measurement paused while the VPN is on"
check "the dashboard says measurement is paused" page_shows "Measurement paused while the VPN is on"
sleep 0.5
shot dashboard-vpn-paused
check "the VPN tab opens" click "#tab-vpn"
wait_for 30 "the split-tunnel card" page_shows "Measurement Paused"
check "the split-tunnel card says measurement is paused" page_shows "Measurement is paused while the VPN is on"
no_bypass_claim() { ! page_text | grep -F "Probes bypass VPN" >/dev/null; }
check "and claims no split-tunnel probing" no_bypass_claim
sleep 0.5
shot vpn-measurement-paused

sleep 2
after=$(submissions)
check "nothing was submitted ($before before, $after after)" [ "$before" = "$after" ]
check "no batch was probed while connected" test "$(grep -ciE 'probing [0-9]+ domains' "$RUN/node.log")" = "$probes_before"
check "no probe reached a target, directly or through the tunnel" test ! -s "$VPN_WORK/far.log"
check "nothing was cached" test ! -e "$HOMEDIR/.ziveve/pending_results.json"

# Disconnected as the user does it on this tab. (A stop from outside the page looks to the open
# tab like a session the node ended, which it connects again when auto-reconnect is on: under
# load that second connect wrote its session files before the check.)
check "Disconnect clicked" click "button" "Disconnect"
wait_for 60 "the teardown" nothing_left
check "nothing left" nothing_left
check "disconnected" jqe '.state == "disconnected"' <<<"$(status)"
wait_for 30 "the disconnected view" page_shows "● DISCONNECTED"
check "the tab shows DISCONNECTED" page_shows "● DISCONNECTED"
e2e_end
