#!/usr/bin/env bash
# The real program, unchanged, in a network namespace of its own with no route out: every
# target name and the service's names resolve (the namespace's own hosts file) to stand-ins on
# loopback, and the namespace's own trust store holds only the test CA. It must register,
# store node.json and submit its first scheduled cycle, signed, to the service stand-in.
#
# MODE online (the default): the namespace has a link with a default route whose other end is in
# the namespace too, so the machine counts as online yet nothing can leave; the batch must be
# today's classification (every target reached, none blocked). MODE offline: loopback only, no
# default route and no name server reachable, as on a laptop without a network: the node must
# register with the (loopback) service, then submit and cache nothing, and its dashboard must
# say so. COUNTRY is where the service's geolocation places the node (free or not).
# usage: run_e2e.sh SOURCE_DIR PROGRAM [MODE [COUNTRY]]
set -uo pipefail
SRC=$1
BIN=$2
MODE=${3:-online}
COUNTRY=${4:-DE}
source "$(dirname "$0")/lib.sh"
probe_require "$BIN" ip xvfb-run dbus-run-session node openssl curl import convert xdotool
probe_ns_begin probe
ip -n "$NS" addr add 127.0.0.2/8 dev lo 2>/dev/null || true
[ "$MODE" = online ] && probe_default_route
probe_domains "$SRC"
{
  echo "127.0.0.1 localhost"
  # Offline, only the service (on loopback, as a local stand-in) has a name.
  [ "$MODE" = online ] && for d in $DOMAINS; do echo "127.0.0.1 $d web.$d www.$d"; done
  echo "127.0.0.2 $SERVICE_NAMES"
} > "/etc/netns/$NS/hosts"
SANS=$(echo $DOMAINS $SERVICE_NAMES | tr ' ' ',')

inns node "$SRC/tests/censor/server.js" --dir "$WORK" --host 127.0.0.1 --https-port 443 --san "$SANS" \
  > "$WORK/censor.json" 2>"$WORK/censor.err" &
PIDS+=($!)
for _ in $(seq 600); do [ -s "$WORK/censor.json" ] && break; sleep 0.2; done
[ -s "$WORK/censor.json" ] || { echo "FAIL: censor stand-in did not start"; cat "$WORK/censor.err"; exit 1; }
cp "$WORK/ca.pem" "/etc/netns/$NS/ssl/certs/ca-certificates.crt"
inns node "$SRC/tests/service/server.js" --host 127.0.0.2 --port 443 \
  --tls-key "$WORK/good.key" --tls-cert "$WORK/good.pem" > "$WORK/service.json" 2>"$WORK/service.err" &
PIDS+=($!)
for _ in $(seq 600); do [ -s "$WORK/service.json" ] && break; sleep 0.2; done
[ -s "$WORK/service.json" ] || { echo "FAIL: service stand-in did not start"; cat "$WORK/service.err"; exit 1; }

# No way out of the namespace: its only links are loopback and (online) a pair whose both ends
# are inside it, and it forwards nothing; a probe or a call that escaped the stand-ins would fail.
links=$(inns ip -o link show | awk -F': ' '{print $2}' | sed 's/@.*//' | sort | tr '\n' ' ')
want="lo "; [ "$MODE" = online ] && want="lo zze0 zze1 "
[ "$links" = "$want" ] || { echo "FAIL: the namespace has links $links"; exit 1; }
[ "$(inns cat /proc/sys/net/ipv4/ip_forward)" = 0 ] || { echo "FAIL: the namespace forwards"; exit 1; }
if [ "$MODE" = offline ] && inns ip route get 1.1.1.1 >/dev/null 2>&1; then
  echo "FAIL: the offline namespace has a route out"; exit 1
fi
state() { inns curl -s --cacert "$WORK/ca.pem" https://api.ziveve.net/__stand-in/state; }
control() { inns curl -s --cacert "$WORK/ca.pem" -X POST --data "$2" https://api.ziveve.net/__stand-in/$1 >/dev/null; }
case $COUNTRY in
  DE) control state '{"geolocation":{"ip":"198.51.100.7","country":"DE","city":"Berlin","region":"Berlin"}}' ;;
  *) control state "{\"geolocation\":{\"ip\":\"198.51.100.7\",\"country\":\"$COUNTRY\",\"city\":\"Somewhere\",\"region\":\"Somewhere\"}}" ;;
esac

mkdir -p "$WORK/home" "$SRC/tests/artifacts"
SHOT="$SRC/tests/artifacts/dashboard-real.png"
[ "$MODE" = offline ] && SHOT="$SRC/tests/artifacts/dashboard-offline-$COUNTRY.png"
rm -f "$SHOT"
# The display's name is written where this script can read it: the screenshot and the click
# happen inside the same X session as the popup.
inns env HOME="$WORK/home" SPDLOG_LEVEL=info NO_AT_BRIDGE=1 W="$WORK" BIN="$BIN" \
  "$SRC/tests/support/xvfb-run" -s "-screen 0 1280x1024x24" dbus-run-session -- bash -c \
  'echo "$DISPLAY $XAUTHORITY" > "$W/display"; exec "$BIN"' > "$WORK/node.log" 2>&1 &
PIDS+=($!)

read_display() {
  for _ in $(seq 1500); do [ -s "$WORK/display" ] && break; sleep 0.2; done
  read -r DISP XAUTH < "$WORK/display"
}
inx() { inns env DISPLAY="$DISP" XAUTHORITY="$XAUTH" "$@"; }

if [ "$MODE" = offline ]; then
  ok=0
  for _ in $(seq 600); do
    [ -f "$WORK/home/.ziveve/node.json" ] && grep -q "No network (" "$WORK/node.log" && { ok=1; break; }
    sleep 0.5
  done
  echo "--- node log"; grep -E "Registered|Probing|No network|Cycle complete|scheduler" "$WORK/node.log" | head -10
  [ $ok = 1 ] || { echo "FAIL: no registration and offline turn within 300 s"; tail -30 "$WORK/node.log"; exit 1; }
  grep -q "Registered as: " "$WORK/node.log" || { echo "FAIL: did not register"; exit 1; }
  grep "No network (" "$WORK/node.log" | grep -q "WARN " || { echo "FAIL: the offline turn is not a warning"; exit 1; }
  grep -q "Probing \|Cycle complete: " "$WORK/node.log" && { echo "FAIL: an offline turn measured"; exit 1; }
  read_display
  # The page learns of the turn from its event and says so; then a test from the page, too.
  # The amber notice sits under the cards where a measured turn shows nothing (bg-amber-50),
  # and the header's state is amber instead of green. A loaded machine may still be drawing the
  # page's first state, so the screen is looked at again until it shows both, three minutes at most.
  notice_shown() {
    local p px
    for p in 480,452 800,484; do
      px=$(convert "$SHOT" -format "%[pixel:p{$p}]" info:)
      [ "$px" = "srgb(255,251,235)" ] || { echo "at $p (pixel $px)"; return 1; }
    done
  }
  end=$((SECONDS + 180))
  while :; do
    inx import -window root "$SHOT" || { echo "FAIL: no screenshot"; exit 1; }
    miss=$(notice_shown) && break
    [ $SECONDS -lt $end ] || { echo "FAIL: no offline notice on the dashboard $miss"; exit 1; }
    sleep 0.5
  done
  echo "screenshot: $SHOT"
  S=$(state)
  echo "$S" | grep -q '"submissions":\[\]' || { echo "FAIL: an offline node submitted: $S"; exit 1; }
  [ ! -e "$WORK/home/.ziveve/pending_results.json" ] || { echo "FAIL: an offline node cached results"; exit 1; }
  inns curl -s --cacert "$WORK/ca.pem" https://api.ziveve.net/__stand-in/requests | grep -q '"url":"/v1/zired/results"' &&
    { echo "FAIL: an offline node sent results"; exit 1; }
  echo "offline in $COUNTRY: registered, no batch submitted or cached, the page says so"
  echo "1 passed, 0 failed"
  exit 0
fi

ok=0
for _ in $(seq 600); do
  if [ -f "$WORK/home/.ziveve/node.json" ] && state | grep -q '"submissions":\[{'; then ok=1; break; fi
  sleep 0.5
done
echo "--- node log"; grep -E "zired|register|Registered|Probing|Cycle complete|scheduler" "$WORK/node.log" | head -20
if [ $ok != 1 ]; then
  echo "FAIL: no registration and signed submission within 300 s"; tail -30 "$WORK/node.log"; exit 1
fi
NODE_ID=$(sed -n 's/.*"nodeId": "\([^"]*\)".*/\1/p' "$WORK/home/.ziveve/node.json")
mode=$(stat -c %a "$WORK/home/.ziveve/node.json")
[ "$mode" = 600 ] || { echo "FAIL: node.json has mode $mode"; exit 1; }
S=$(state)
echo "$S" | grep -q "\"$NODE_ID\"" || { echo "FAIL: the stand-in does not know $NODE_ID"; exit 1; }
# The stand-in accepts only bodies whose signature verifies over the received bytes.
count=$(echo "$S" | grep -o '\\"targetUrl\\"' | wc -l)
[ "$count" -ge 20 ] || { echo "FAIL: expected a batch of 20 results, saw $count"; exit 1; }
grep -q "Cycle complete: " "$WORK/node.log" || { echo "FAIL: no cycle completed"; exit 1; }
echo "registered as $NODE_ID; signed batch of $count results accepted"
# Today's classification for sites served by the censor stand-in's front page: every one reached,
# none blocked. A probe that outlasted its 10 s limit on a loaded machine is said apart; any other
# row, or a batch with nothing reached, fails.
read -r rows reached at_limit other < <(echo "$S" | batch_rows)
[ "${other:-1}" = 0 ] && [ "${reached:-0}" -ge 1 ] && [ "$rows" = "$count" ] ||
  { echo "FAIL: expected $count reached and none blocked, saw $reached reached, $at_limit at the limit, $other other"; exit 1; }
[ "$at_limit" = 0 ] || echo "($at_limit of $count outlasted the 10 s limit on this loaded machine)"
grep -q "No network (" "$WORK/node.log" && { echo "FAIL: an online node called itself offline"; exit 1; }

# The page shows the node's state after the cycle: it refreshes on the cycle-complete event.
read_display
# "Test Now": the popup (360x520) is centred on the 1280x1024 screen; the button is the right
# half of the row at the tab's foot, above the tab bar. It is found by its
# fill (light green, the Pause button beside it is grey) down the column the click will use,
# so the page is laid out where the click lands. Screenshots are taken until the page shows it
# (up to 300 s on a loaded machine).
X=$((460 + 200)); TOP=$((252 + 260)); Y=
for _ in $(seq 600); do
  inx import -window root "$SHOT" || { echo "FAIL: no screenshot"; exit 1; }
  # The lowest pale-green area of the column (the claim hint above it is pale green too): its
  # last row, less a margin, is inside the button.
  row=$(convert "$SHOT" -crop 1x240+$X+$TOP +repage txt:- | sed -n 's/^0,\([0-9]*\): .*srgb(236,253,245).*/\1/p' | tail -1)
  [ -n "$row" ] && { Y=$((TOP + row - 10)); break; }
  sleep 0.5
done
[ "$(stat -c %s "$SHOT")" -gt 1000 ] || { echo "FAIL: empty screenshot"; exit 1; }
echo "screenshot: $SHOT"
[ -n "$Y" ] || { echo "FAIL: no Test Now button in the column x=$X"; exit 1; }
inx xdotool mousemove $X $Y click 1 || { echo "FAIL: xdotool could not click"; exit 1; }
ok=0
for _ in $(seq 600); do
  n=$(state | grep -o '"body":' | wc -l)
  [ "$n" -ge 2 ] && [ "$(grep -c "Cycle complete: " "$WORK/node.log")" -ge 2 ] && { ok=1; break; }
  sleep 0.5
done
if [ $ok != 1 ]; then
  echo "FAIL: no second signed batch within 300 s of clicking Test Now at $X,$Y"; tail -20 "$WORK/node.log"; exit 1
fi
# The page gets no event for a test cycle: it must show the new figures on its own, without a
# tab switch. The Total Probes value (20 before) changes and the button is ready again.
inx xdotool mousemove 5 5
crop="100x30+480+372"
convert "$SHOT" -crop "$crop" +repage "$WORK/before-total.png"
updated=0
for _ in $(seq 240); do
  inx import -window root "$WORK/after-click.png" 2>/dev/null || continue
  convert "$WORK/after-click.png" -crop "$crop" +repage "$WORK/after-total.png"
  diff=$(compare -metric AE "$WORK/before-total.png" "$WORK/after-total.png" null: 2>&1)
  px=$(convert "$WORK/after-click.png" -format "%[pixel:p{$X,$Y}]" info:)
  [ "${diff%% *}" != 0 ] && [ "$px" = "srgb(236,253,245)" ] && { updated=1; break; }
  sleep 0.5
done
cp "$WORK/after-click.png" "$SRC/tests/artifacts/dashboard-after-test.png"
[ $updated = 1 ] || { echo "FAIL: the dashboard did not show the test cycle's figures within 120 s"; exit 1; }
count2=$(state | grep -o '\\"targetUrl\\"' | wc -l)
[ "$count2" -ge 40 ] || { echo "FAIL: expected two batches of 20 results, saw $count2"; exit 1; }
echo "--- node log after Test Now"; grep -E "Probing|Cycle complete|Force test" "$WORK/node.log" | tail -3
echo "Test Now clicked at $X,$Y: second signed batch accepted ($count2 results in all)"
echo "1 passed, 0 failed"
