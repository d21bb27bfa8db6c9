# Shared steps of the probe end-to-end scripts: a network namespace of their own, removed with
# everything started in it when the script ends, and the target table's domains.
#   probe_ns_begin TAG     makes NS (zz<TAG><pid>) with loopback up, WORK, PIDS and the trap
#   probe_default_route    a default route whose far end is inside the namespace too, so the
#                          machine counts as online yet nothing can leave (a dead uplink)
#   probe_domains SRC      sets DOMAINS (the 62 domains in table order) and SERVICE_NAMES
#   ns_kill SIGNAL PID...  signals those of the processes that run in NS
#   batch_rows             counts the last submitted batch's rows by kind (stand-in state on stdin)
#   probe_require BIN TOOL...  skips (77) unless root, each tool and the built program are there
#   pass TEXT, fail TEXT   a check's verdict line; fail counts into FAILS
#   probe_run_node HOME LOG TEXT LABEL  one run of the program (BIN) in NS until its log shows
#                          TEXT, then stopped; LOG is kept in LOG; fails (as LABEL) without it
#   no_network_reason      why the last run's turn called itself offline
# What the scripts start runs in NS, and only what runs there is ever signalled (ns.sh).
# shellcheck source=../support/ns.sh
source "$(dirname "${BASH_SOURCE[0]}")/../support/ns.sh"
# shellcheck source=../support/at_limit.sh
source "$(dirname "${BASH_SOURCE[0]}")/../support/at_limit.sh"
PIDS=()
FAILS=0

probe_require() {
  local bin=$1 tool
  shift
  if [ "$(id -u)" != 0 ]; then echo "SKIP: needs root for a network namespace"; exit 77; fi
  for tool in "$@"; do
    command -v "$tool" >/dev/null || { echo "SKIP: $tool is not installed"; exit 77; }
  done
  [ -x "$bin" ] || { echo "SKIP: program $bin not built"; exit 77; }
}
pass() { echo "ok: $*"; }
fail() { echo "FAIL: $*"; FAILS=$((FAILS + 1)); }

ns_kill() { ns_signal "$NS" "$@"; }
# batch_rows: the service stand-in's state on standard input; prints the last submitted batch as
# "ROWS REACHED AT_LIMIT OTHER": results reached and not blocked, results that outlasted the
# probe's 10 s limit (the node rightly reports a time-out, which a loaded machine can cause), and
# all the rest (a block, a refused, reset, unresolved or certificate row).
batch_rows() {
  node -e 'const atLimit='"$AT_LIMIT_JS"';let t="";process.stdin.on("data",d=>t+=d).on("end",()=>{const s=JSON.parse(t).submissions;const r=JSON.parse(s[s.length-1].body).results;const lim=r.filter(atLimit);const ok=r.filter(x=>x.success&&!x.isBlocked);console.log(r.length,ok.length,lim.length,r.length-ok.length-lim.length)})'
}
probe_cleanup() {
  ns_kill -TERM "${PIDS[@]}"
  sleep 0.5
  ip netns pids "$NS" 2>/dev/null | xargs -r kill -9 2>/dev/null
  ip netns del "$NS" 2>/dev/null
  rm -rf "/etc/netns/$NS" "$WORK"
}

probe_ns_begin() {
  NS=zz$1$$
  WORK=$(mktemp -d "/tmp/zz-e2e-$1.XXXXXX")
  trap probe_cleanup EXIT
  ip netns add "$NS" || { echo "SKIP: cannot create a network namespace"; exit 77; }
  ip -n "$NS" link set lo up
  mkdir -p "/etc/netns/$NS/ssl/certs"
  # The namespace's /etc/ssl replaces the machine's: keep the library configuration in it.
  [ -f /etc/ssl/openssl.cnf ] && cp /etc/ssl/openssl.cnf "/etc/netns/$NS/ssl/"
  return 0
}

inns() { ip netns exec "$NS" "$@"; }

probe_run_node() {
  local home=$1 log=$2 text=$3 label=$4
  rm -f "$WORK/node.pid"
  inns env HOME="$home" SPDLOG_LEVEL=info NO_AT_BRIDGE=1 W="$WORK" BIN="$BIN" \
    "$SRC/tests/support/xvfb-run" -s "-screen 0 1280x1024x24" dbus-run-session -- bash -c \
    'echo $$ > "$W/node.pid"; exec "$BIN"' > "$log" 2>&1 &
  local wrapper=$!
  PIDS+=($wrapper)
  for _ in $(seq 600); do [ -s "$WORK/node.pid" ] && break; sleep 0.2; done
  NODE_PID=$(cat "$WORK/node.pid" 2>/dev/null)
  local seen=0
  for _ in $(seq 600); do grep -q -- "$text" "$log" && { seen=1; break; }; sleep 0.5; done
  # The turn's last step (the state update after its submission or cache) follows the line.
  sleep 1
  [ -n "$NODE_PID" ] && ns_kill -TERM "$NODE_PID"
  for _ in $(seq 600); do kill -0 "$NODE_PID" 2>/dev/null || break; sleep 0.1; done
  [ -n "$NODE_PID" ] && ns_kill -KILL "$NODE_PID"
  NODE_PID=
  wait "$wrapper" 2>/dev/null
  LOG=$log
  [ $seen = 1 ] || { fail "$label: no \"$text\" within 300 s"; tail -20 "$log"; return 1; }
}
no_network_reason() { sed -n 's/.*No network (\([^)]*\)).*/\1/p' "$LOG" | head -1; }

probe_default_route() {
  ip -n "$NS" link add zze0 type veth peer name zze1
  ip -n "$NS" addr add 198.18.13.2/24 dev zze0
  ip -n "$NS" link set zze0 up
  ip -n "$NS" link set zze1 up
  ip -n "$NS" route add default via 198.18.13.1 dev zze0
}

probe_domains() {
  DOMAINS=$(sed -n 's/.*t("https:\/\/[^"]*", "\([^"]*\)", "[a-z]*").*/\1/p' "$1/src/zired/batch.cpp")
  [ "$(echo "$DOMAINS" | wc -w)" = 62 ] || { echo "FAIL: expected 62 target domains"; exit 1; }
  SERVICE_NAMES="api.ziveve.net ipapi.co"
}
