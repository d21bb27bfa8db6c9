#!/usr/bin/env bash
# The real program started before the service can be reached, as at login before the Wi-Fi
# connects: the first registration fails, the page says the node is not registered yet (never
# "Active"), and once the service answers the node registers on its own retry and submits its
# first scheduled turn, in the same process. Then the service is restarted empty (it no longer
# knows the node): a Test Now batch is refused with 401, kept in the pending file, and the
# dashboard names the refusal and counts the waiting batch.
# Same namespace as run_e2e.sh online: targets on the censor stand-in, the service on
# 127.0.0.2, a default route whose far end is inside the namespace.
# usage: run_register.sh SOURCE_DIR PROGRAM
set -uo pipefail
SRC=$1
BIN=$2
source "$(dirname "$0")/lib.sh"
probe_require "$BIN" ip xvfb-run dbus-run-session node openssl curl import convert xdotool
probe_ns_begin reg
ip -n "$NS" addr add 127.0.0.2/8 dev lo 2>/dev/null || true
probe_default_route
probe_domains "$SRC"
{
  echo "127.0.0.1 localhost"
  for d in $DOMAINS; do echo "127.0.0.1 $d web.$d www.$d"; done
  echo "127.0.0.2 $SERVICE_NAMES"
} > "/etc/netns/$NS/hosts"
SANS=$(echo $DOMAINS $SERVICE_NAMES | tr ' ' ',')

inns node "$SRC/tests/censor/server.js" --dir "$WORK" --host 127.0.0.1 --https-port 443 --san "$SANS" \
  > "$WORK/censor.json" 2>"$WORK/censor.err" &
PIDS+=($!)
for _ in $(seq 600); do [ -s "$WORK/censor.json" ] && break; sleep 0.2; done
[ -s "$WORK/censor.json" ] || { echo "FAIL: censor stand-in did not start"; cat "$WORK/censor.err"; exit 1; }
cp "$WORK/ca.pem" "/etc/netns/$NS/ssl/certs/ca-certificates.crt"

start_service() { # a fresh, empty stand-in of the service (the tests never give it a state file)
  rm -f "$WORK/service.json"
  inns node "$SRC/tests/service/server.js" --host 127.0.0.2 --port 443 \
    --tls-key "$WORK/good.key" --tls-cert "$WORK/good.pem" > "$WORK/service.json" 2>>"$WORK/service.err" &
  PIDS+=($!)
  for _ in $(seq 600); do [ -s "$WORK/service.json" ] && break; sleep 0.2; done
  [ -s "$WORK/service.json" ] || { echo "FAIL: service stand-in did not start"; cat "$WORK/service.err"; exit 1; }
}
# The stand-in's own process in the namespace ($! names the shell that started it).
service_pids() {
  local p
  for p in $(ip netns pids "$NS" 2>/dev/null); do
    { tr '\0' ' ' < "/proc/$p/cmdline"; } 2>/dev/null | grep -q "tests/service/server.js" && echo "$p"
  done
}
stop_service() {
  local p
  for p in $(service_pids); do kill -TERM "$p" 2>/dev/null; done
  for _ in $(seq 100); do [ -z "$(service_pids)" ] && return 0; sleep 0.1; done
  echo "FAIL: the service stand-in did not stop"; exit 1
}
state() { inns curl -s --cacert "$WORK/ca.pem" https://api.ziveve.net/__stand-in/state; }

mkdir -p "$WORK/home" "$SRC/tests/artifacts"
SHOT_UNREG="$SRC/tests/artifacts/dashboard-not-registered.png"
SHOT_REFUSED="$SRC/tests/artifacts/dashboard-identity-refused.png"
rm -f "$SHOT_UNREG" "$SHOT_REFUSED"
inns env HOME="$WORK/home" SPDLOG_LEVEL=info NO_AT_BRIDGE=1 W="$WORK" BIN="$BIN" \
  "$SRC/tests/support/xvfb-run" -s "-screen 0 1280x1024x24" dbus-run-session -- bash -c \
  'echo "$DISPLAY $XAUTHORITY" > "$W/display"; exec "$BIN"' > "$WORK/node.log" 2>&1 &
PIDS+=($!)
for _ in $(seq 1500); do [ -s "$WORK/display" ] && break; sleep 0.2; done
read -r DISP XAUTH < "$WORK/display"
inx() { inns env DISPLAY="$DISP" XAUTHORITY="$XAUTH" "$@"; }
node_pid() { # the program's process in this namespace (others may run elsewhere on the machine)
  local p
  for p in $(ip netns pids "$NS" 2>/dev/null); do
    [ "$(cat "/proc/$p/comm" 2>/dev/null)" = ziveve-zired ] && { echo "$p"; return; }
  done
}

# 1. No service: the first attempt fails, as a warning that names the next try.
for _ in $(seq 600); do grep -q "Failed to register node: .*; next try at " "$WORK/node.log" && break; sleep 0.2; done
grep "Failed to register node: " "$WORK/node.log" | grep -q "WARN " ||
  { echo "FAIL: no warning for the failed registration"; tail -20 "$WORK/node.log"; exit 1; }
PID1=$(node_pid)
# The page says so: the header's amber "Not registered" (the green "Active" dot is absent) and
# the amber notice under the cards, at the place the offline scenario's notice takes. A loaded
# machine may still be drawing the page: looked at until it shows both, three minutes at most.
unregistered_shown() {
  local p px
  for p in 480,452 800,484; do
    px=$(convert "$SHOT_UNREG" -format "%[pixel:p{$p}]" info:)
    [ "$px" = "srgb(255,251,235)" ] || { echo "at $p (pixel $px)"; return 1; }
  done
  # No green of "Active" anywhere in the header row.
  convert "$SHOT_UNREG" -crop 360x34+460+252 +repage txt:- | grep -q "srgb(16,185,129)" && { echo "a green header"; return 1; }
  return 0
}
end=$((SECONDS + 180))
while :; do
  inx import -window root "$SHOT_UNREG" || { echo "FAIL: no screenshot"; exit 1; }
  miss=$(unregistered_shown) && break
  [ $SECONDS -lt $end ] || { echo "FAIL: the dashboard does not say the node is not registered: $miss"; exit 1; }
  sleep 0.5
done
echo "screenshot: $SHOT_UNREG"
[ ! -e "$WORK/home/.ziveve/node.json" ] || { echo "FAIL: node.json without a registration"; exit 1; }
grep -q "Probing \|Zired scheduler started" "$WORK/node.log" && { echo "FAIL: a turn ran unregistered"; exit 1; }

# 2. The service comes up: the node's own retry (about 15 s after the failure) registers it and
# its first scheduled turn is submitted, signed, by the same process.
start_service
ok=0
for _ in $(seq 600); do
  if [ -f "$WORK/home/.ziveve/node.json" ] && state | grep -q '"submissions":\[{'; then ok=1; break; fi
  sleep 0.5
done
echo "--- node log"; grep -E "register|Registered|scheduler|Probing|Cycle complete" "$WORK/node.log" | head -12
[ $ok = 1 ] || { echo "FAIL: no registration and submission within 300 s of the service coming up"; tail -30 "$WORK/node.log"; exit 1; }
[ "$(node_pid)" = "$PID1" ] || { echo "FAIL: the node was restarted ($PID1, now $(node_pid))"; exit 1; }
NODE_ID=$(sed -n 's/.*"nodeId": "\([^"]*\)".*/\1/p' "$WORK/home/.ziveve/node.json")
state | grep -q "\"nodeId\":\"$NODE_ID\"" || { echo "FAIL: the batch is not $NODE_ID's"; exit 1; }
echo "registered as $NODE_ID on a retry; first turn submitted without a restart"

# 3. The service restarted empty: it no longer knows the node. Test Now's batch is refused with
# 401 on both attempts and kept; the dashboard names the refusal and counts the batch.
stop_service
start_service
# The page drops the not-registered notice at its next read (within seconds), which moves the
# buttons up: the button is looked for only once the notice is gone.
# A click that did not start a test (the page was still moving) is taken again, three times
# at most; each failed one leaves its screenshot in the artifacts.
X=$((460 + 200)); TOP=$((252 + 260))
probes=$(grep -c "Probing " "$WORK/node.log")
clicked=0
for attempt in 1 2 3; do
  Y=
  for _ in $(seq 600); do
    inx import -window root "$WORK/before-test.png" || { echo "FAIL: no screenshot"; exit 1; }
    [ "$(convert "$WORK/before-test.png" -format "%[pixel:p{480,452}]" info:)" = "srgb(255,251,235)" ] &&
      { sleep 0.5; continue; }
    # Test Now is the lowest pale-green area of the column (the claim hint above it is pale
    # green too): its last row, less a margin, is inside the button.
    row=$(convert "$WORK/before-test.png" -crop 1x240+$X+$TOP +repage txt:- | sed -n 's/^0,\([0-9]*\): .*srgb(236,253,245).*/\1/p' | tail -1)
    [ -n "$row" ] && { Y=$((TOP + row - 10)); break; }
    sleep 0.5
  done
  [ -n "$Y" ] || { echo "FAIL: no Test Now button in the column x=$X"; exit 1; }
  inx xdotool mousemove $X $Y click 1 || { echo "FAIL: xdotool could not click"; exit 1; }
  for _ in $(seq 100); do
    [ "$(grep -c "Probing " "$WORK/node.log")" -gt "$probes" ] && { clicked=1; break; }
    sleep 0.2
  done
  [ $clicked = 1 ] && break
  cp "$WORK/before-test.png" "$SRC/tests/artifacts/late-service-missed-click-$attempt.png"
  echo "(the click at $X,$Y started no test; again)"
done
[ $clicked = 1 ] || { echo "FAIL: Test Now started no test cycle"; exit 1; }
ok=0
for _ in $(seq 600); do
  [ -s "$WORK/home/.ziveve/pending_results.json" ] && grep -q "Cached results for retry (1 pending)" "$WORK/node.log" && { ok=1; break; }
  sleep 0.5
done
[ $ok = 1 ] || { echo "FAIL: the refused batch was not kept within 300 s"; tail -20 "$WORK/node.log"; exit 1; }
grep -c "Submit attempt [12]/2 returned HTTP 401" "$WORK/node.log" | grep -qx 2 ||
  { echo "FAIL: expected two refused attempts"; grep "Submit attempt" "$WORK/node.log"; exit 1; }
[ "$(grep -c "The service did not accept this node's identity" "$WORK/node.log")" = 1 ] ||
  { echo "FAIL: the refusal is not named exactly once in the log"; exit 1; }
state | grep -q '"submissions":\[\]' || { echo "FAIL: the empty stand-in took a batch"; exit 1; }
# The red notice (bg red-50) where the amber one stood, and the count line below it, the page
# scrolled back to its top.
end=$((SECONDS + 180))
while :; do
  inx xdotool mousemove 640 560 click --repeat 8 4 mousemove 5 5 >/dev/null 2>&1
  inx import -window root "$SHOT_REFUSED" || { echo "FAIL: no screenshot"; exit 1; }
  px=$(convert "$SHOT_REFUSED" -format "%[pixel:p{480,452}]" info:)
  [ "$px" = "srgb(254,242,242)" ] && break
  [ $SECONDS -lt $end ] || { echo "FAIL: the dashboard does not name the refused identity (pixel $px)"; exit 1; }
  sleep 0.5
done
echo "screenshot: $SHOT_REFUSED"
[ "$(node_pid)" = "$PID1" ] || { echo "FAIL: the node was restarted"; exit 1; }
echo "service restarted empty: 401 named once, the batch kept in the pending file"
echo "1 passed, 0 failed"
