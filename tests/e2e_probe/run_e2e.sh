#!/usr/bin/env bash
# The real program, unchanged, in a network namespace of its own with no route out: every
# target name and the service's names resolve (the namespace's own hosts file) to stand-ins on
# loopback, and the namespace's own trust store holds only the test CA. It must register,
# store node.json and submit its first scheduled cycle, signed, to the service stand-in.
# usage: run_e2e.sh SOURCE_DIR PROGRAM
set -uo pipefail
SRC=$1
BIN=$2
if [ "$(id -u)" != 0 ]; then echo "SKIP: needs root for a network namespace"; exit 77; fi
for tool in ip xvfb-run dbus-run-session node openssl curl import convert xdotool; do
  command -v "$tool" >/dev/null || { echo "SKIP: $tool is not installed"; exit 77; }
done
[ -x "$BIN" ] || { echo "SKIP: program $BIN not built"; exit 77; }

NS=zzprobe$$
WORK=$(mktemp -d /tmp/zz-e2e-probe.XXXXXX)
PIDS=()
cleanup() {
  for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null; done
  sleep 0.5
  for p in "${PIDS[@]}"; do kill -9 "$p" 2>/dev/null; done
  ip netns pids "$NS" 2>/dev/null | xargs -r kill -9 2>/dev/null
  ip netns del "$NS" 2>/dev/null
  rm -rf "/etc/netns/$NS" "$WORK"
}
trap cleanup EXIT

ip netns add "$NS" || { echo "SKIP: cannot create a network namespace"; exit 77; }
ip -n "$NS" link set lo up
ip -n "$NS" addr add 127.0.0.2/8 dev lo 2>/dev/null || true
mkdir -p "/etc/netns/$NS/ssl/certs"
# The namespace's /etc/ssl replaces the machine's: keep the library configuration in it.
[ -f /etc/ssl/openssl.cnf ] && cp /etc/ssl/openssl.cnf "/etc/netns/$NS/ssl/"

DOMAINS=$(sed -n 's/.*t("https:\/\/[^"]*", "\([^"]*\)", "[a-z]*").*/\1/p' "$SRC/src/zired/batch.cpp")
[ "$(echo "$DOMAINS" | wc -w)" = 62 ] || { echo "FAIL: expected 62 target domains"; exit 1; }
SERVICE_NAMES="api.ziveve.net ipapi.co"
{
  echo "127.0.0.1 localhost"
  for d in $DOMAINS; do echo "127.0.0.1 $d web.$d www.$d"; done
  echo "127.0.0.2 $SERVICE_NAMES"
} > "/etc/netns/$NS/hosts"
SANS=$(echo $DOMAINS $SERVICE_NAMES | tr ' ' ',')

inns() { ip netns exec "$NS" "$@"; }
inns node "$SRC/tests/censor/server.js" --dir "$WORK" --host 127.0.0.1 --https-port 443 --san "$SANS" \
  > "$WORK/censor.json" 2>"$WORK/censor.err" &
PIDS+=($!)
for _ in $(seq 150); do [ -s "$WORK/censor.json" ] && break; sleep 0.2; done
[ -s "$WORK/censor.json" ] || { echo "FAIL: censor stand-in did not start"; cat "$WORK/censor.err"; exit 1; }
cp "$WORK/ca.pem" "/etc/netns/$NS/ssl/certs/ca-certificates.crt"
inns node "$SRC/tests/service/server.js" --host 127.0.0.2 --port 443 \
  --tls-key "$WORK/good.key" --tls-cert "$WORK/good.pem" > "$WORK/service.json" 2>"$WORK/service.err" &
PIDS+=($!)
for _ in $(seq 150); do [ -s "$WORK/service.json" ] && break; sleep 0.2; done
[ -s "$WORK/service.json" ] || { echo "FAIL: service stand-in did not start"; cat "$WORK/service.err"; exit 1; }

# No route out of the namespace: a probe or a call that escaped the stand-ins would fail.
if inns ip route get 1.1.1.1 >/dev/null 2>&1; then echo "FAIL: the namespace has a route out"; exit 1; fi

mkdir -p "$WORK/home" "$SRC/tests/artifacts"
SHOT="$SRC/tests/artifacts/dashboard-real.png"
rm -f "$SHOT"
# The display's name is written where this script can read it: the screenshot and the click
# happen inside the same X session as the popup.
inns env HOME="$WORK/home" SPDLOG_LEVEL=info NO_AT_BRIDGE=1 W="$WORK" BIN="$BIN" \
  xvfb-run -a -s "-screen 0 1280x1024x24" dbus-run-session -- bash -c \
  'echo "$DISPLAY $XAUTHORITY" > "$W/display"; exec "$BIN"' > "$WORK/node.log" 2>&1 &
PIDS+=($!)

state() { inns curl -s --cacert "$WORK/ca.pem" https://api.ziveve.net/__stand-in/state; }
ok=0
for _ in $(seq 120); do
  if [ -f "$WORK/home/.ziveve/node.json" ] && state | grep -q '"submissions":\[{'; then ok=1; break; fi
  sleep 0.5
done
echo "--- node log"; grep -E "zired|register|Registered|Probing|Cycle complete|scheduler" "$WORK/node.log" | head -20
if [ $ok != 1 ]; then
  echo "FAIL: no registration and signed submission within 60 s"; tail -30 "$WORK/node.log"; exit 1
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

# The page shows the node's state after the cycle: it refreshes on the cycle-complete event.
read -r DISP XAUTH < "$WORK/display"
inx() { inns env DISPLAY="$DISP" XAUTHORITY="$XAUTH" "$@"; }
# "Test Now": the popup (360x520) is centred on the 1280x1024 screen; the button is the right
# half of the row under the cards and the status, location and VPN lines. It is found by its
# fill (light green, the Pause button beside it is grey) down the column the click will use,
# so the page is laid out where the click lands. Screenshots are taken until the page shows it
# (up to 60 s on a loaded machine).
X=$((460 + 200)); TOP=$((252 + 260)); Y=
for _ in $(seq 120); do
  inx import -window root "$SHOT" || { echo "FAIL: no screenshot"; exit 1; }
  row=$(convert "$SHOT" -crop 1x240+$X+$TOP +repage txt:- | sed -n 's/^0,\([0-9]*\): .*srgb(236,253,245).*/\1/p' | head -1)
  [ -n "$row" ] && { Y=$((TOP + row + 12)); break; }
  sleep 0.5
done
[ "$(stat -c %s "$SHOT")" -gt 1000 ] || { echo "FAIL: empty screenshot"; exit 1; }
echo "screenshot: $SHOT"
[ -n "$Y" ] || { echo "FAIL: no Test Now button in the column x=$X"; exit 1; }
inx xdotool mousemove $X $Y click 1 || { echo "FAIL: xdotool could not click"; exit 1; }
ok=0
for _ in $(seq 120); do
  n=$(state | grep -o '"body":' | wc -l)
  [ "$n" -ge 2 ] && [ "$(grep -c "Cycle complete: " "$WORK/node.log")" -ge 2 ] && { ok=1; break; }
  sleep 0.5
done
inx import -window root "$WORK/after-click.png" 2>/dev/null && cp "$WORK/after-click.png" "$SRC/tests/artifacts/dashboard-after-test.png"
if [ $ok != 1 ]; then
  echo "FAIL: no second signed batch within 60 s of clicking Test Now at $X,$Y"; tail -20 "$WORK/node.log"; exit 1
fi
count2=$(state | grep -o '\\"targetUrl\\"' | wc -l)
[ "$count2" -ge 40 ] || { echo "FAIL: expected two batches of 20 results, saw $count2"; exit 1; }
echo "--- node log after Test Now"; grep -E "Probing|Cycle complete|Force test" "$WORK/node.log" | tail -3
echo "Test Now clicked at $X,$Y: second signed batch accepted ($count2 results in all)"
echo "1 passed, 0 failed"
