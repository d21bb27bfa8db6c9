#!/usr/bin/env bash
# The real program, unchanged, in a network namespace of its own, against networks that make
# every target of a batch fail: censors that block the whole batch alike, and networks that only
# look like one. A batch in which no target gave an HTTP answer counts only when the service
# itself accepts it in the same turn (its own certificate, no redirect); one in which every
# lookup timed out never counts. One start of the program per network, its first turn probing
# rows 1-20 (the node registers in the first network, where the service is reachable; no turn
# leaves anything pending, so nothing is flushed):
#   sinkhole     every target name to one sinkhole (its own certificate), service reachable:
#                delivered, 20 tls-cert-invalid rows
#   nxdomain     the network's resolver answers NXDOMAIN for every name, service reachable:
#                delivered, 20 dns-nxdomain rows
#   reset        every target name to an address that resets every handshake, service
#                reachable: delivered, 20 reset rows
#   closed       the sinkhole again, the service blocked too (refused): nothing sent or cached
#   dnsout       every lookup times out while the service's address still answers: nothing
#   portal       honest names, a portal taking every TLS connection (the service's too) with its
#                own certificate: nothing
#   portalmix    the same portal resetting one connection in three and showing its certificate
#                on the rest: nothing
# usage: run_censor.sh SOURCE_DIR PROGRAM
set -uo pipefail
SRC=$1
BIN=$2
source "$(dirname "$0")/lib.sh"
probe_require "$BIN" ip iptables xvfb-run dbus-run-session node openssl curl
probe_ns_begin cens
NODE_PID=
trap '[ -n "$NODE_PID" ] && ns_kill -KILL "$NODE_PID"; probe_cleanup' EXIT

for a in 2 3 4 5 7 9 53; do ip -n "$NS" addr add 127.0.0.$a/8 dev lo 2>/dev/null || true; done
probe_default_route  # the machine counts as online; nothing leaves the namespace
printf 'nameserver 127.0.0.53\noptions timeout:1 attempts:1\n' > "/etc/netns/$NS/resolv.conf"

probe_domains "$SRC"
FIRST20=$(echo $DOMAINS | tr ' ' '\n' | head -20)
SANS=$(echo $DOMAINS $SERVICE_NAMES | tr ' ' ',')

# dns RULE: what the network's resolver answers for every name ("nxdomain", "silent" or an
# address); read again at each query.
dns() { printf '{"default":"%s"}\n' "$1" > "$WORK/dns-rules.json"; }
# hosts NETWORK: the namespace's hosts file for one network.
hosts() {
  {
    echo "127.0.0.1 localhost"
    for d in $FIRST20; do
      case $1 in
        sinkhole|closed) echo "127.0.0.4 $d web.$d www.$d" ;;
        reset) echo "127.0.0.5 $d web.$d www.$d" ;;
        portal*) echo "127.0.0.1 $d web.$d www.$d" ;;
      esac
    done
    case $1 in
      closed) echo "127.0.0.6 $SERVICE_NAMES" ;;  # nothing listens: refused
      *) echo "127.0.0.2 $SERVICE_NAMES" ;;
    esac
  } > "/etc/netns/$NS/hosts"
}
# The portal takes every TLS connection of the node, wherever it goes (the service's too); the
# test's own control requests leave from 127.0.0.9 and pass.
portal_on() {
  inns iptables -w -t nat -A OUTPUT -p tcp --dport 443 ! -s 127.0.0.9 -j DNAT --to-destination "$1:443"
}
portal_off() { inns iptables -w -t nat -F OUTPUT; }

start_bg() { # NAME-OF-JSON-FILE command...
  local out=$1; shift
  inns "$@" > "$WORK/$out.json" 2>"$WORK/$out.err" &
  PIDS+=($!)
  for _ in $(seq 600); do [ -s "$WORK/$out.json" ] && return 0; sleep 0.2; done
  echo "FAIL: $out did not start"; cat "$WORK/$out.err"; exit 1
}
dns nxdomain
start_bg dns node "$SRC/tests/censor/dns.js" --host 127.0.0.53 --port 53 --rules "$WORK/dns-rules.json" --log "$WORK/dns.log"
start_bg censor node "$SRC/tests/censor/server.js" --dir "$WORK" --host 127.0.0.1 --https-port 443 --san "$SANS"
cp "$WORK/ca.pem" "/etc/netns/$NS/ssl/certs/ca-certificates.crt"
start_bg service node "$SRC/tests/service/server.js" --host 127.0.0.2 --port 443 \
  --tls-key "$WORK/good.key" --tls-cert "$WORK/good.pem" --quiet
start_bg portal node "$SRC/tests/e2e_probe/portal.js" --dir "$WORK" --host 127.0.0.3
start_bg sinkhole node "$SRC/tests/e2e_probe/portal.js" --dir "$WORK" --host 127.0.0.4
start_bg resetter node "$SRC/tests/e2e_probe/portal.js" --dir "$WORK" --host 127.0.0.5 --reset-every 1
start_bg portalmix node "$SRC/tests/e2e_probe/portal.js" --dir "$WORK" --host 127.0.0.7 --reset-every 3

ctl() { inns curl -s --interface 127.0.0.9 --cacert "$WORK/ca.pem" --resolve api.ziveve.net:443:127.0.0.2 "$@"; }
state() { ctl https://api.ziveve.net/__stand-in/state; }
control() { ctl -X POST --data "$2" "https://api.ziveve.net/__stand-in/$1" >/dev/null; }
control state '{"geolocation":{"ip":"198.51.100.7","country":"IR","city":"Tehran","region":"Tehran"}}'
# The count of batches the service holds; "unknown" when the stand-in could not be asked.
submissions() { state | node -e 'let t="";process.stdin.on("data",d=>t+=d).on("end",()=>{try{console.log(JSON.parse(t).submissions.length)}catch{console.log("unknown")}})'; }

HOMEDIR="$WORK/home"
mkdir -p "$HOMEDIR"
# run_node NETWORK UNTIL-GREP: one start of the program in that network, until its log shows the
# line (300 s at most), then a clean stop.
run_node() {
  local log="$WORK/node-$1.log"
  probe_run_node "$HOMEDIR" "$log" "$2" "$1"
}
# The last batch's rows by kind ("tls-cert-invalid=20"); a probe that outlasted its 10 s limit on
# a loaded machine is said apart ("at-limit=N").
last_kinds() {
  state | node -e '
    const atLimitRow = '"$AT_LIMIT_JS"';
    let t = ""; process.stdin.on("data", (d) => (t += d)).on("end", () => {
      const s = JSON.parse(t).submissions;
      const b = JSON.parse(s[s.length - 1].body);
      const kinds = {}; let atLimit = 0;
      for (const r of b.results) {
        if (atLimitRow(r)) { atLimit++; continue; }
        const k = (r.isBlocked ? "" : "not-blocked:") + (r.blockType || r.errorType || "ok");
        kinds[k] = (kinds[k] || 0) + 1;
      }
      console.log(b.results.length + " " + Object.keys(kinds).sort().map((k) => k + "=" + kinds[k]).join(",") +
        (atLimit ? " at-limit=" + atLimit : ""));
    });'
}

# delivered NETWORK KIND...: the network's batch reached the service at once, 20 rows, each of one
# of the kinds (or at the limit), nothing cached.
delivered() {
  local net=$1; shift
  local before; before=$(submissions)
  hosts "$net"
  run_node "$net" "Cycle complete: " || return
  [ "$(submissions)" = $((before + 1)) ] || { fail "$net: $(submissions) batches, $before before"; return; }
  local got; got=$(last_kinds)
  local rows=${got%% *} rest=${got#* }
  rest=${rest%% at-limit=*}
  local ok=1 k
  for k in ${rest//,/ }; do
    case " $* " in *" ${k%%=*} "*) ;; *) ok=0 ;; esac
  done
  if [ "$rows" = 20 ] && [ $ok = 1 ] && [ -n "$rest" ]; then
    pass "$net: the whole batch blocked alike, delivered at once ($got)"
  else
    fail "$net: delivered $got, wanted 20 rows of $*"
  fi
  grep -q "the batch counts only if the service answers now" "$LOG" || fail "$net: not sent as its own proof"
  grep -q "No network (" "$LOG" && fail "$net: called offline"
  [ ! -e "$HOMEDIR/.ziveve/pending_results.json" ] && pass "$net: nothing cached" || fail "$net: cached"
}
# discarded NETWORK REASON-START: nothing of the network's turn reached the service or the cache.
discarded() {
  local net=$1 want=$2
  local before; before=$(submissions)
  hosts "$net"
  run_node "$net" "No network (" || return
  local why; why=$(no_network_reason)
  case "$why" in
    "$want"*) pass "$net: nothing measured ($why)" ;;
    *) fail "$net: reason \"$why\", wanted \"$want…\"" ;;
  esac
  grep -q "Probing 20 domains" "$LOG" || fail "$net: the batch was not probed"
  grep -q "Cycle complete" "$LOG" && fail "$net: a cycle completed"
  local after; after=$(submissions)
  [ "$before" != unknown ] && [ "$after" = "$before" ] && pass "$net: nothing submitted" ||
    fail "$net: submissions $before before, $after after"
  [ ! -e "$HOMEDIR/.ziveve/pending_results.json" ] && pass "$net: nothing cached" ||
    fail "$net: cached $(head -c 200 "$HOMEDIR/.ziveve/pending_results.json")"
}

delivered sinkhole tls-cert-invalid
dns nxdomain
delivered nxdomain dns-nxdomain
delivered reset tcp-reset tls-reset
discarded closed "no target answered: every name resolved to 127.0.0.4, and the service did not answer"
dns silent
discarded dnsout "no target answered: every lookup timed out"
dns nxdomain
portal_on 127.0.0.3
# (The honest names all point at the censor stand-in's one address.)
discarded portal "no target answered: every name resolved to 127.0.0.1, and the service did not answer"
portal_off
portal_on 127.0.0.7
discarded portalmix "no target answered: every name resolved to 127.0.0.1, and the service did not answer"
portal_off

echo "--- the turns' evidence lines"
grep -h "No network (\|the batch counts only if" "$WORK"/node-*.log | sed 's/^.*\] //'
[ $FAILS = 0 ] && { echo "1 passed, 0 failed"; exit 0; }
echo "$FAILS checks failed"; exit 1
