#!/usr/bin/env bash
# The start-up clean-up beside the identity and the scheduler: a run killed while connected
# leaves its tunnel; the next start's clean-up waits on a slow prompt, and meanwhile the node's
# identity is loaded, its commands answer and its first turn runs. The held step then goes
# through and the rest are refused: the state says the clean-up is incomplete, and a disconnect
# finishes it. Prints the figures (seconds after "Found orphan...").
# usage: run_startup.sh SOURCE_DIR REMOTE_PROGRAM   (root; exit 77 where it cannot run)
set -uo pipefail
source "$(dirname "$0")/lib.sh"
e2e_begin "$1" "$2" su
node_start || { fail "the node did not start"; tail -30 "$RUN/node.log"; e2e_end; exit 1; }
wait_for 120 "the registration" log_has "Registered as: "
check "probing paused for the connect" jqe '.ok == true' <<<"$(invoke toggle_pause)"
r=$(invoke start_vpn '{"regionId":"eu-west-1"}' 150)
check "connected" jqe '.ok.state == "connected"' <<<"$r"
SID=$(jq -r '.ok.sessionId' <<<"$r")
node_signal -KILL
node_wait_exit 30
exec 7>&-
check "the killed run left its tunnel" test "$(killswitch_rules)" = 10 -a "$(killswitch6_rules)" = 14

# The clean-up's first prompt is slow (held until released); then the others are refused.
prompt_rule hold 'iptables -L OUTPUT'
log_before=$(wc -l < "$STUBS/pkexec.log")
node_start || { fail "the node did not start again"; tail -30 "$RUN/node.log"; e2e_end; exit 1; }
held() { ls "$STUBS" | grep '^pkexec.held' >/dev/null; }
wait_for 60 "the held clean-up prompt" held
check "the clean-up waits on its prompt" held
wait_for 60 "the identity" log_has "Loaded node config: "
wait_for 120 "the first turn" bash -c "grep -qE 'Probing [0-9]+ domains|nothing measured this turn' '$RUN/node.log'"
check "the identity is loaded while the clean-up waits" held
ni=$(invoke get_node_info)
check "get_node_info answers the identity meanwhile" jqe '.ok.nodeId != null' <<<"$ni"
check "the scheduler started meanwhile" log_has "Zired scheduler started (15-minute interval)"
at() { # seconds of the first log line containing TEXT
  grep -F -- "$1" "$RUN/node.log" | grep -m1 -o '^\[[0-9T:.-]*Z' | tr -d '[' | xargs -I{} date -d {} +%s.%N
}
t0=$(at "Found orphan VPN session from previous run")
t_id=$(at "Loaded node config: ")
t_turn=$(grep -E 'Probing [0-9]+ domains|nothing measured this turn' "$RUN/node.log" | grep -m1 -o '^\[[0-9T:.-]*Z' | tr -d '[' | xargs -I{} date -d {} +%s.%N)
since() { awk -v a="$1" -v b="$t0" 'BEGIN { printf "%.1f", a - b }'; }
echo "  figures: identity $(since "$t_id") s and first turn $(since "$t_turn") s after \"Found orphan\", while the clean-up's prompt was held"
check "the first turn came while the clean-up waited" held

# Release the slow step; the next ones are refused.
echo "dismiss ip6tables -L OUTPUT" > "$STUBS/pkexec.rules"
echo "dismiss ip route delete" >> "$STUBS/pkexec.rules"
echo "dismiss ip tuntap del" >> "$STUBS/pkexec.rules"
touch "$STUBS/pkexec.release"
incomplete() { status | jqe '.state == "error" and (.error | startswith("VPN clean-up incomplete: "))' >/dev/null; }
wait_for 120 "the incomplete clean-up" incomplete
check "the refused clean-up ends in error, saying it is incomplete" incomplete
echo "  prompts of the clean-up: $(( $(wc -l < "$STUBS/pkexec.log") - log_before ))"
check "the IPv4 rules went with the held step" test "$(killswitch_rules)" = 0
check "the IPv6 rules stay" test "$(killswitch6_rules)" = 14
check "the session file is kept for the next try" test -n "$(session_files)"
prompt_rules_clear
log_before=$(wc -l < "$STUBS/pkexec.log")
r=$(invoke stop_vpn)
check "a disconnect finishes the clean-up" jqe '.ok.state == "disconnected"' <<<"$r"
echo "  prompts of that disconnect: $(( $(wc -l < "$STUBS/pkexec.log") - log_before ))"
check "nothing left" nothing_left
check "the network works again" network_as_before
check "the killed run's session is revoked" revoked "$SID"
e2e_end
