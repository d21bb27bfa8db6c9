# Shared steps of the VPN end-to-end tests: the test network (netns.sh), the node in its client
# namespace under Xvfb with the privilege prompt and resolver stand-ins first on PATH, commands
# through the page's bridge, and checks of what the client namespace holds.
#   e2e_begin SOURCE_DIR REMOTE TAG   checks the environment (exit 77 where it cannot run),
#                                     makes the network and a trap that removes it
#   e2e_end                           prints the tally; the exit status is the verdict
# shellcheck source=netns.sh
source "$(dirname "${BASH_SOURCE[0]}")/netns.sh"
# shellcheck source=../support/ns.sh
source "$(dirname "${BASH_SOURCE[0]}")/../support/ns.sh"

E2E_PASS=0
E2E_FAIL=0
RUNS=0
RUN=
NODE_PID=

# jqe FILTER...: jq -e over standard input, failing on empty input too (jq -e does not).
jqe() {
  local in
  in=$(cat)
  [ -n "$in" ] || { echo "  (no input)" >&2; return 1; }
  jq -e "$@" <<<"$in"
}
pass() { echo "ok [${SECONDS}s]: $*"; E2E_PASS=$((E2E_PASS + 1)); }
fail() { echo "FAIL [${SECONDS}s]: $*"; E2E_FAIL=$((E2E_FAIL + 1)); }
# check DESCRIPTION command...: passes when the command succeeds.
check() { if "${@:2}" >/dev/null; then pass "$1"; else fail "$1"; fi; }
# wait_for SECONDS DESCRIPTION command...: until the command succeeds; false after the deadline.
wait_for() {
  local end=$((SECONDS + $1)) what=$2
  shift 2
  while ! "$@" 2>/dev/null; do
    if [ $SECONDS -ge $end ]; then
      echo "  (waited $what in vain)" >&2
      "$@" >/dev/null # once more, with its complaint
      return 1
    fi
    sleep 0.2
  done
}

e2e_begin() {
  SRC=$1 REMOTE=$2
  local tag=$3
  if [ "$(id -u)" != 0 ]; then echo "SKIP: needs root to make network namespaces"; exit 77; fi
  [ -c /dev/net/tun ] || { echo "SKIP: no /dev/net/tun on this machine"; exit 77; }
  local tool
  for tool in ip iptables ip6tables wireguard-go wg nsenter unshare node openssl curl ping getent \
    xvfb-run dbus-run-session xdotool import convert jq; do
    command -v "$tool" >/dev/null || { echo "FAIL: $tool is not installed (scripts/install-test-deps)"; exit 1; }
  done
  [ -x "$REMOTE" ] || { echo "FAIL: $REMOTE is not built"; exit 1; }
  WORK=$(mktemp -d "/tmp/zz-e2e-vpn-$tag.XXXXXX")
  HOMEDIR=$WORK/home
  STUBS=$WORK/stubs
  ARTIFACTS=$SRC/tests/artifacts
  mkdir -p "$HOMEDIR" "$STUBS" "$ARTIFACTS"
  trap e2e_cleanup EXIT
  trap 'exit 130' INT TERM
  trap '' PIPE # a write to a node that has died fails; it does not end the test
  vpn_net_up "$SRC" "$WORK/net" "$tag$$" || { echo "FAIL: the test network could not be made"; exit 1; }
  RESOLV_BEFORE=$(cat "/etc/netns/$NS_C/resolv.conf")
}

e2e_cleanup() {
  exec 7>&- 2>/dev/null
  vpn_net_down
  if [ "$E2E_FAIL" != 0 ] || [ -n "${E2E_KEEP:-}" ]; then
    echo "(work files kept in $WORK)"
  else
    rm -rf "$WORK"
  fi
}

e2e_end() {
  echo "$E2E_PASS passed, $E2E_FAIL failed"
  [ "$E2E_FAIL" = 0 ] && [ "$E2E_PASS" -gt 0 ]
}

# --- the node ---------------------------------------------------------------------------
# node_start: the node (its shipping code plus the remote) in the client namespace under Xvfb;
# sets RUN (its directory: node.log, out, display, pid) and waits for its page. A start is the
# heaviest moment of a scenario (the X server, the web view's processes and the page): on a
# loaded machine that starts many at once, each can take minutes.
node_start() {
  RUNS=$((RUNS + 1))
  RUN=$WORK/run$RUNS
  mkdir -p "$RUN"
  mkfifo "$RUN/in"
  : > "$RUN/out"
  inc env HOME="$HOMEDIR" PATH="$SRC/tests/stubs:$PATH" ZZ_STUB_DIR="$STUBS" \
    ZZ_RESOLV_CONF="/etc/netns/$NS_C/resolv.conf" SPDLOG_LEVEL=info NO_AT_BRIDGE=1 \
    ZZ_REMOTE_OUT="$RUN/out" W="$RUN" BIN="$REMOTE" \
    UBSAN_OPTIONS="${UBSAN_OPTIONS:-}${UBSAN_OPTIONS:+:}suppressions=$SRC/tests/e2e_vpn/ubsan.supp" \
    "$SRC/tests/support/xvfb-run" -s "-screen 0 1280x1024x24" dbus-run-session -- bash -c \
    'echo "$DISPLAY $XAUTHORITY" > "$W/display"; echo $$ > "$W/pid"; exec "$BIN"' \
    < "$RUN/in" > "$RUN/node.log" 2>&1 &
  exec 7> "$RUN/in"
  local t0=$SECONDS
  wait_for 120 "the node's process" test -s "$RUN/pid" || return 1
  NODE_PID=$(cat "$RUN/pid")
  wait_for 300 "the node's page" page_ready || return 1
  echo "  (the node's page was ready after $((SECONDS - t0)) s)"
}
page_ready() {
  [ "$(call "return !!(window.__ZZ_INTERNALS__ && document.getElementById('tab-vpn'))" 10 2>/dev/null)" = true ]
}
node_alive() { kill -0 "$NODE_PID" 2>/dev/null; }
# node_signal SIGNAL: to the node, only while that number still names a process of the client
# namespace (once the node has ended, it may name another test's process).
node_signal() { ns_signal "$NS_C" "$1" "$NODE_PID"; }
node_gone() { ! node_alive; }
# node_wait_exit SECONDS: until the node's process has ended.
node_wait_exit() { wait_for "$1" "the node to exit" node_gone; }
node_log() { cat "$RUN/node.log"; }
log_has() { grep -qF -- "$1" "$RUN/node.log"; }
log_count() { grep -cF -- "$1" "$RUN/node.log"; }

# call BODY [SECONDS]: runs BODY as an async function in the popup's page; prints its result as
# JSON; fails on a script error or when no answer comes in time.
call() {
  # Calls run in command substitutions too, so the id cannot come from a counter of this shell.
  local id=c$BASHPID-$(date +%s%N) t=${2:-120} line=
  local body=${1//$'\n'/ }
  printf '%s %s\n' "$id" "$body" >&7 || return 1
  local end=$((SECONDS + t))
  while :; do
    line=$(grep -m1 "^$id " "$RUN/out" 2>/dev/null) && break
    [ $SECONDS -lt $end ] || { echo "no answer within $t s"; return 1; }
    node_alive || { echo "the node has died"; tail -5 "$RUN/node.log" >&2; return 1; }
    sleep 0.1
  done
  line=${line#"$id "}
  case $line in
    ok\ *) echo "${line#ok }" ;;
    *) echo "${line#err }"; return 1 ;;
  esac
}

# invoke COMMAND [ARGS-JSON] [SECONDS]: the command through the page's bridge; prints
# {"ok": reply} or {"err": rejection text}.
invoke() {
  local args=${2:-}
  [ -n "$args" ] || args='{}'
  call "return await window.__ZZ_INTERNALS__.invoke('$1', $args).then((r) => ({ ok: r ?? null }), (e) => ({ err: String(e) }));" "${3:-120}"
}
# status: the reply of get_vpn_status.
status() { invoke get_vpn_status | jq -c '.ok'; }
state_is() { [ "$(status | jq -r '.state')" = "$1" ]; }

# --- the scheduler ------------------------------------------------------------------------
# pause_probing: probing paused (the scheduler looks at the flag every 10 s), and the first turn
# (5 s after start-up, outside any tunnel) let end, so that a turn which starts later starts
# only when probing resumes and what the far side logs comes only from it.
pause_probing() {
  check "probing paused" jqe '.ok == true' <<<"$(invoke toggle_pause)"
  PAUSED_AT=$SECONDS
  wait_for 180 "the turn under way to end" turn_idle
}
# After 12 s paused the scheduler waits for the resume.
paused_long_enough() { [ $((SECONDS - PAUSED_AT)) -ge 12 ]; }
turn_idle() {
  [ "$(grep -ciE 'probing [0-9]+ domains' "$RUN/node.log")" -le "$(log_count "ycle complete: ")" ]
}

# --- the privilege prompt stand-in --------------------------------------------------------
# prompt_rule ACTION ERE: the next elevated step whose arguments match is dismissed, denied or
# held (tests/stubs/pkexec); prompt_rules_clear lets every step run again.
prompt_rule() { echo "$1 $2" >> "$STUBS/pkexec.rules"; }
prompt_rules_clear() { rm -f "$STUBS/pkexec.rules" "$STUBS/pkexec.release" "$STUBS"/pkexec.held.*; }

# --- what the client namespace holds ------------------------------------------------------
routes() { inc ip route show; }
# (Never "producer | grep -q" under pipefail: grep's early exit fails the producer.)
has_route() { routes | grep "^$1" >/dev/null; }
half_routes_up() { has_route "0.0.0.0/1 dev ziveve0" && has_route "128.0.0.0/1 dev ziveve0"; }
host_route_up() { has_route "$VPN_SERVER_IP via $VPN_GATEWAY_IP dev eth0"; }
killswitch_rules() { inc iptables -S | grep -c 'ziveve-killswitch'; }
killswitch6_rules() { inc ip6tables -S 2>/dev/null | grep -c 'ziveve-killswitch'; }
tun_present() { inc ip link show ziveve0 >/dev/null 2>&1; }
session_files() { ls "$HOMEDIR/.ziveve/vpn_session.json" "$HOMEDIR/.ziveve/wg0.conf" 2>/dev/null; }
v6_block_routes() { inc ip -6 route show table all 2>/dev/null | grep -cE '^(unreachable |prohibit |blackhole )?(::/1|8000::/1) '; }

# Nothing of a connection is left: device, routes, rules (both families), files, resolver.
nothing_left() {
  local bad=
  tun_present && bad="$bad ziveve0"
  has_route "0.0.0.0/1" && bad="$bad 0/1-route"
  has_route "128.0.0.0/1" && bad="$bad 128/1-route"
  has_route "$VPN_SERVER_IP " && bad="$bad host-route"
  [ "$(killswitch_rules)" = 0 ] || bad="$bad kill-switch-rules"
  [ "$(killswitch6_rules)" = 0 ] || bad="$bad ipv6-rules"
  [ "$(v6_block_routes)" = 0 ] || bad="$bad ipv6-block-routes"
  [ -z "$(session_files)" ] || bad="$bad session-files"
  [ -z "$bad" ] || { echo "  left behind:$bad" >&2; routes | sed 's/^/    /' >&2; return 1; }
}

# Traffic from the client namespace.
fetch() { inc curl -s --max-time "${2:-5}" "$1"; }
# The far web server's answer names the address it saw: the client's own (direct) or the VPN
# server's (through the tunnel and its NAT).
far_sees() { [ "$(fetch "http://$VPN_FAR_IP/")" = "far $VPN_FAR_IP saw $1" ]; }
direct_ok() { far_sees "$VPN_CLIENT_IP"; }
tunnel_ok() { far_sees "$VPN_SERVER_IP"; }
v6_ok() { [ "$(inc curl -s --max-time 3 "http://[$VPN_FAR_IP6]/")" = "far $VPN_FAR_IP6 saw fd00:5eed:1::2" ]; }
direct_fails() { ! direct_ok; }
v6_fails() { ! v6_ok; }
far_log_lacks() {
  local seen
  seen=$(grep "\"remote\":\"$1\"" "$VPN_WORK/far.log") || return 0
  echo "  the far side saw: $seen" >&2
  return 1
}
# Packets the kill switch's OUTPUT drop rule has dropped so far.
ks_out_drops() { inc iptables -L OUTPUT -v -n -x | awk '/ziveve-killswitch/ && / DROP / { n += $1 } END { print n + 0 }'; }
# A connection bound to eth0 fails, and the kill switch's drop rule is what stopped it.
physical_blocked() {
  local before after
  before=$(ks_out_drops)
  inc curl -s --max-time 3 --interface eth0 -o /dev/null "http://$VPN_FAR_IP/" && return 1
  after=$(ks_out_drops)
  [ "$after" -gt "$before" ] || { echo "  the drop rule counted $before, then $after" >&2; return 1; }
}
# The network as it was before the node touched it: direct web, v6, resolver file.
# Each request may meet a loaded machine (or a neighbour entry still being learnt after the
# teardown), so it is tried again until a generous deadline, never judged by one short attempt.
network_as_before_once() {
  direct_ok && v6_ok && [ "$(cat "/etc/netns/$NS_C/resolv.conf")" = "$RESOLV_BEFORE" ]
}
network_as_before() { wait_for 60 "the network as before" network_as_before_once; }

# The stand-in's VPN record: sessions and revocations.
vpn_record() { vpn_control GET vpn; }
revoked() { # SESSION-ID
  vpn_record | jqe --arg id "$1" '(.sessions[] | select(.id == $id) | .revoked) == true and
    ([.revocations[] | select(.id == $id)] | length) >= 1' >/dev/null
}

# --- the screen ---------------------------------------------------------------------------
# shot NAME: the whole screen into tests/artifacts/NAME.png.
shot() {
  local d x
  read -r d x < "$RUN/display"
  inc env DISPLAY="$d" XAUTHORITY="$x" import -window root "$ARTIFACTS/$1.png"
}
# click SELECTOR [TEXT]: a real pointer click on the middle of the page's first element that
# matches the CSS selector (and whose text contains TEXT); the popup's place on the screen comes
# from the X server, the element's from the page. The element is clicked once it stands still
# (the same place in two looks 0.3 s apart, and it is what the page has at that point): a list
# that fills in after a fetch moves what is under it, and a loaded machine may be slow to draw it.
click() {
  local rect last= end=$((SECONDS + 30))
  while :; do
    rect=$(call "const t = $(jq -Rn --arg t "${2:-}" '$t');
      const b = [...document.querySelectorAll($(jq -Rn --arg t "$1" '$t'))].find((e) => e.textContent.includes(t));
      if (!b) return null; b.scrollIntoView({ block: 'nearest' }); const r = b.getBoundingClientRect();
      const x = Math.round(r.left + r.width / 2), y = Math.round(r.top + r.height / 2);
      const at = document.elementFromPoint(x, y);
      return [x, y, at !== null && (at === b || b.contains(at))];" 10) || return 1
    [ "$rect" != null ] || { echo "  nothing like $1 \"${2:-}\" on the page" >&2; return 1; }
    [ "$(jq '.[2]' <<<"$rect")" = true ] && [ "$rect" = "$last" ] && break
    [ $SECONDS -lt $end ] || { echo "  $1 \"${2:-}\" did not stand still (last at $rect)" >&2; return 1; }
    last=$rect
    sleep 0.3
  done
  click_at "$(echo "$rect" | jq '.[0]')" "$(echo "$rect" | jq '.[1]')"
}
# page_text: the visible text of the page.
page_text() { call "return document.body.innerText" 10 | jq -r .; }
page_shows() { page_text | grep -F -- "$1" >/dev/null; }
# click_at X Y: page coordinates, clicked with the X pointer.
click_at() {
  local d x wid geo wx wy
  read -r d x < "$RUN/display"
  wid=$(inc env DISPLAY="$d" XAUTHORITY="$x" xdotool search --onlyvisible --name "Ziveve" | head -1)
  [ -n "$wid" ] || { echo "  no popup window on the screen" >&2; return 1; }
  geo=$(inc env DISPLAY="$d" XAUTHORITY="$x" xdotool getwindowgeometry --shell "$wid")
  wx=$(echo "$geo" | sed -n 's/^X=//p')
  wy=$(echo "$geo" | sed -n 's/^Y=//p')
  inc env DISPLAY="$d" XAUTHORITY="$x" xdotool mousemove $((wx + $1)) $((wy + $2)) click 1
}
