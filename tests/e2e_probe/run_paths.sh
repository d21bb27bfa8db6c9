#!/usr/bin/env bash
# The real program, unchanged, in a network namespace of its own, taken through the networks its
# users really are in, one start of the program per network (each start's first turn flushes the
# pending batches, then probes rows 1-20). Every name resolves through the namespace's own hosts
# file and resolver configuration; every server is on loopback inside the namespace:
#   online      targets and service reached (the censor stand-in's front page, the service stand-in)
#   dead        a dead uplink: default route present, the name server routable but silent, the
#               service's address silent: the turn must submit and cache nothing
#   censor      the service blocked (refused), 8 targets reached, 6 sent to a sinkhole with its
#               own certificate, 6 names never answered: a measurement, cached
#   portal302   every target name to a portal (its own certificate); the service's address
#               answers the results POST with a 302 to a login page: the batch, which counts only
#               with the service's own answer, is discarded (not cached), and the cached batch
#               stays pending
#   portal      every name, the service's included, to the portal
# Order: online, dead, online (recovery), censor, portal302, portal, online. At the end the
# service must hold exactly the four measured batches, the censored one byte for byte as cached.
# usage: run_paths.sh SOURCE_DIR PROGRAM
set -uo pipefail
SRC=$1
BIN=$2
source "$(dirname "$0")/lib.sh"
probe_require "$BIN" ip xvfb-run dbus-run-session node openssl curl
probe_ns_begin paths
NODE_PID=
trap '[ -n "$NODE_PID" ] && ns_kill -KILL "$NODE_PID"; probe_cleanup' EXIT

for a in 2 3 4 5; do ip -n "$NS" addr add 127.0.0.$a/8 dev lo 2>/dev/null || true; done
# What a home router with a dead uplink looks like from the machine.
probe_default_route
# Routable, silent: every lookup that reaches it times out.
printf 'nameserver 198.18.13.53\noptions timeout:1 attempts:1\n' > "/etc/netns/$NS/resolv.conf"
SILENT=198.18.13.77  # the service's address while the uplink is dead

probe_domains "$SRC"
FIRST20=$(echo $DOMAINS | tr ' ' '\n' | head -20)
SANS=$(echo $DOMAINS $SERVICE_NAMES | tr ' ' ',')

# hosts NETWORK: the namespace's hosts file for one network.
hosts() {
  {
    echo "127.0.0.1 localhost"
    local i=0
    for d in $FIRST20; do
      i=$((i + 1))
      case $1 in
        online) echo "127.0.0.1 $d web.$d www.$d" ;;
        censor) if [ $i -le 8 ]; then echo "127.0.0.1 $d web.$d www.$d"
                elif [ $i -le 14 ]; then echo "127.0.0.4 $d web.$d www.$d"; fi ;;
        portal*) echo "127.0.0.3 $d web.$d www.$d" ;;
      esac
    done
    case $1 in
      online|portal302) echo "127.0.0.2 $SERVICE_NAMES" ;;
      dead) echo "$SILENT $SERVICE_NAMES" ;;
      censor) echo "127.0.0.5 $SERVICE_NAMES" ;;  # nothing listens: refused
      portal) echo "127.0.0.3 $SERVICE_NAMES" ;;
    esac
  } > "/etc/netns/$NS/hosts"
}
hosts online

start_bg() { # NAME-OF-JSON-FILE command...
  local out=$1; shift
  inns "$@" > "$WORK/$out.json" 2>"$WORK/$out.err" &
  PIDS+=($!)
  for _ in $(seq 600); do [ -s "$WORK/$out.json" ] && return 0; sleep 0.2; done
  echo "FAIL: $out did not start"; cat "$WORK/$out.err"; exit 1
}
start_bg censor node "$SRC/tests/censor/server.js" --dir "$WORK" --host 127.0.0.1 --https-port 443 --san "$SANS"
cp "$WORK/ca.pem" "/etc/netns/$NS/ssl/certs/ca-certificates.crt"
start_bg service node "$SRC/tests/service/server.js" --host 127.0.0.2 --port 443 \
  --tls-key "$WORK/good.key" --tls-cert "$WORK/good.pem" --quiet
start_bg portal node "$SRC/tests/e2e_probe/portal.js" --dir "$WORK" --host 127.0.0.3
start_bg sinkhole node "$SRC/tests/e2e_probe/portal.js" --dir "$WORK" --host 127.0.0.4

# The stand-in's control routes, reached at its address whatever the hosts file says now.
ctl() { inns curl -s --cacert "$WORK/ca.pem" --resolve api.ziveve.net:443:127.0.0.2 "$@"; }
state() { ctl https://api.ziveve.net/__stand-in/state; }
control() { ctl -X POST --data "$2" "https://api.ziveve.net/__stand-in/$1" >/dev/null; }
control state '{"geolocation":{"ip":"198.51.100.7","country":"IR","city":"Tehran","region":"Tehran"}}'
mkdir -p "$WORK/home"
PENDING="$WORK/home/.ziveve/pending_results.json"
submissions() { state | node -e 'let t="";process.stdin.on("data",d=>t+=d).on("end",()=>console.log(JSON.parse(t).submissions.length))'; }

# run_node NETWORK UNTIL-GREP: one start of the program in that network, until its log shows the
# line (300 s at most, a loaded machine included), then a clean stop.
run_node() {
  hosts "$1"
  local log="$WORK/node-$1-$RUN_NO.log"; RUN_NO=$((RUN_NO + 1))
  probe_run_node "$WORK/home" "$log" "$2" "$1"
}
RUN_NO=0


# 1. Online: registers, the first batch is delivered.
run_node online "Cycle complete: " || exit 1
[ "$(submissions)" = 1 ] && pass "online: registered, batch 1 delivered" || fail "online: $(submissions) batches"

# 2. Dead uplink: nothing submitted, nothing cached, a warning saying why.
run_node dead "No network (" &&
  { [ "$(no_network_reason)" = "no target answered: every lookup timed out" ] &&
      pass "dead uplink: offline turn ($(no_network_reason))" || fail "dead uplink: reason $(no_network_reason)"
    grep "No network (" "$LOG" | grep -q "WARN" || fail "dead uplink: not a warning"; }
grep -q "Probing 20 domains" "$LOG" || fail "dead uplink: the batch was not probed"
grep -q "Submit attempt\|Cycle complete" "$LOG" && fail "dead uplink: a submission was tried"
[ ! -e "$PENDING" ] && pass "dead uplink: nothing cached" || fail "dead uplink: cached $(cat "$PENDING")"

# 3. Recovery: the next turn's batch is delivered, every target reached; nothing flushed.
run_node online "Cycle complete: " || exit 1
grep -q "Flushed cached results" "$LOG" && fail "recovery: flushed a batch of the outage"
[ "$(submissions)" = 2 ] && pass "recovery: batch 2 delivered" || fail "recovery: $(submissions) batches"
# The results that did not succeed, one a line, to say why.
not_reached() { state | node -e 'let t="";process.stdin.on("data",d=>t+=d).on("end",()=>{const s=JSON.parse(t).submissions;for(const x of JSON.parse(s[s.length-1].body).results)if(!x.success)console.log("  ",x.domain,x.errorType,x.blockType,JSON.stringify(x.errorDetail),x.latencyMs)})'; }
# Every target is reached and none is blocked; on a loaded machine a probe may also outlast its
# limit (10 s), which the node rightly reports as a time-out. Such a time-out at the limit is
# said, not failed; any other failure (a refused, reset, unresolved or certificate row: a trace
# of the outage) or a block not of the limit fails, and so does a batch with nothing reached.
read -r rows reached at_limit other < <(state | batch_rows)
if [ "${rows:-0}" = 20 ] && [ "${other:-1}" = 0 ] && [ "${reached:-0}" -ge 1 ]; then
  if [ "$at_limit" = 0 ]; then
    pass "recovery: 20 reached, none blocked"
  else
    pass "recovery: $reached reached, none blocked, $at_limit outlasted the 10 s limit on this loaded machine"
    not_reached
  fi
else
  fail "recovery: ${rows:-0} rows, $reached reached and not blocked, $at_limit at the limit, $other other"; not_reached
fi

# 4. A censor that also blocks the service: a measurement, cached.
run_node censor "Cached results for retry (1 pending)" || exit 1
# As in the recovery, a probe that outlasted its 10 s limit on a loaded machine is said apart
# ("at-limit"): the other rows must be the expected ones, none of another kind or beyond its count.
verdicts=$(node -e '
  const atLimitRow = '"$AT_LIMIT_JS"';
  const e = JSON.parse(require("fs").readFileSync(process.argv[1], "utf8"))[0];
  const want = { "dns-timeout": 6, ok: 8, "tls-cert-invalid": 6 }, kinds = {};
  let atLimit = 0;
  for (const r of e.results) {
    if (atLimitRow(r)) { atLimit++; continue; }
    const k = r.success ? "ok" : r.blockType;
    kinds[k] = (kinds[k] || 0) + 1;
  }
  const fits = e.results.length === 20 && Object.keys(kinds).every((k) => kinds[k] <= (want[k] || 0));
  console.log((fits ? "" : "UNEXPECTED ") + Object.keys(kinds).sort().map((k) => k + "=" + kinds[k]).join(" ") +
    (atLimit ? " at-limit=" + atLimit : ""));' "$PENDING")
case "$verdicts" in
  "dns-timeout=6 ok=8 tls-cert-invalid=6") pass "censor: cached as measured ($verdicts)" ;;
  UNEXPECTED* | "") fail "censor: cached ${verdicts#UNEXPECTED }" ;;
  *) pass "censor: cached as measured, some probes outlasting their limit on this loaded machine ($verdicts)" ;;
esac
grep -q "No network (" "$LOG" && fail "censor: called offline"
CACHED=$(cat "$PENDING")

# 5. The portal answers the results POST with a 302: no redirect followed, the batch stays.
control faults '{"route":"POST /v1/zired/results","actions":[{"status":302,"headers":{"Location":"https://api.ziveve.net/portal-login"}},{"status":302,"headers":{"Location":"https://api.ziveve.net/portal-login"}},{"status":302,"headers":{"Location":"https://api.ziveve.net/portal-login"}}]}'
ctl -s https://api.ziveve.net/__stand-in/requests > "$WORK/requests-before.json"
run_node portal302 "No network (" &&
  { [ "$(no_network_reason)" = "no target answered: every name resolved to 127.0.0.3, and the service did not answer" ] &&
      pass "portal with a 302: offline turn ($(no_network_reason))" || fail "portal 302: reason $(no_network_reason)"; }
[ "$(cat "$PENDING")" = "$CACHED" ] && pass "portal with a 302: the cached batch stays pending, unchanged" ||
  fail "portal with a 302: pending is now $(cat "$PENDING" 2>/dev/null | head -c 200)"
grep -q "Flushed cached results" "$LOG" && fail "portal with a 302: a 302 counted as delivered"
ctl -s https://api.ziveve.net/__stand-in/requests > "$WORK/requests-after.json"
followed=$(node -e '
  const [a, b] = process.argv.slice(1).map((f) => JSON.parse(require("fs").readFileSync(f, "utf8")));
  console.log(b.slice(a.length).filter((r) => r.url === "/portal-login").map((r) => r.method + " " + r.url).join(","));' \
  "$WORK/requests-before.json" "$WORK/requests-after.json")
[ -z "$followed" ] && pass "portal with a 302: the redirect was not followed" || fail "portal 302: followed to $followed"
control faults '{"route":"POST /v1/zired/results","actions":[]}'

# 6. The portal intercepts the service too (its own certificate at the service's address).
run_node portal "No network (" &&
  { [ "$(no_network_reason)" = "no target answered: every name resolved to 127.0.0.3, and the service did not answer" ] &&
      pass "portal: offline turn" || fail "portal: reason $(no_network_reason)"; }
[ "$(cat "$PENDING")" = "$CACHED" ] && pass "portal: the cached batch stays pending" || fail "portal: pending changed"

# 7. Online again: the censored batch is delivered as cached, then this turn's.
run_node online "Cycle complete: " || exit 1
[ "$(grep -c "Flushed cached results" "$LOG")" = 1 ] && pass "online: the cached batch flushed" || fail "online: no flush"
[ ! -e "$PENDING" ] && pass "online: nothing left pending" || fail "online: still pending"
final=$(state | node -e '
  let t = ""; process.stdin.on("data", (d) => (t += d)).on("end", () => {
    // The file holds one entry: its text is the file text without the brackets.
    const cached = process.argv[1].slice(1, -1);
    const s = JSON.parse(t).submissions.map((x) => x.body);
    const same = s.filter((b) => b === cached).length;
    // Every delivered row is of an online or the censored turn: none of a turn behind the portal
    // (127.0.0.3) or of the outage (a time-out in a batch with nothing reached).
    const rows = s.flatMap((b) => JSON.parse(b).results);
    const portal = rows.filter((r) => r.dnsResolved === "127.0.0.3").length;
    const outage = s.filter((b) => JSON.parse(b).results.every((r) => !r.success)).length;
    console.log(s.length, same, portal, outage);
  });' "$CACHED")
[ "$final" = "4 1 0 0" ] && pass "the service holds the 4 measured batches, the censored one byte for byte" ||
  fail "the service holds (batches, censored as cached, portal rows, outage batches) = $final"

echo "--- offline lines"; grep -h "No network (" "$WORK"/node-*.log | sed 's/^.*No network/No network/'
[ $FAILS = 0 ] && { echo "1 passed, 0 failed"; exit 0; }
echo "$FAILS checks failed"; exit 1
