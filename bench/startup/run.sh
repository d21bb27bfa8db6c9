#!/usr/bin/env bash
# Process start to the popup's first paint under Xvfb, and the memory of the node's processes
# (UI, web, network), against a bare WebKitGTK window measured the same way in the same run.
#
#   bash bench/startup/run.sh [build dir] [runs] [variant...]     (build with -DZZ_BUILD_BENCH=ON)
#
# Variants, run in alternating rounds:
#   node            the node as shipped
#   node:POLICY     the node with ZZ_WEBVIEW_ACCELERATION=POLICY (never, on-demand, always)
#   node@PROGRAM    another build of the node (to compare a change in the same run)
#   bare            the bare window with WebKit's own compositing policy: the peer of every ratio
#   bare:POLICY     the bare window with that policy
#   V+NAME=VALUE    variant V with NAME=VALUE in its environment, repeatable: node+MALLOC_ARENA_MAX=64
#                   (glibc's own arena count), node+WEBKIT_DISABLE_DMABUF_RENDERER=0 (WebKit's
#                   DMA-BUF renderer kept), bare+WEBKIT_DISABLE_DMABUF_RENDERER=1
# Default: node node:on-demand node:always bare bare:never.
#
# Each run starts the node with a fresh home holding a node identity, so it does not register;
# as root it runs in a network namespace of its own (loopback only), so its first cycle, five
# seconds after the start, finds no network and ends at once. Memory is read twice: idle after
# that first cycle, and after the page has shown every tab (clicked in the tab bar). The bare
# window is read at the same moments. RSS counts shared pages in every process that maps them,
# as `ps` does.
set -euo pipefail
BUILD=${1:-build}
RUNS=${2:-5}
shift $(($# < 2 ? $# : 2))
VARIANTS=("$@")
[ ${#VARIANTS[@]} -gt 0 ] || VARIANTS=(node node:on-demand node:always bare bare:never)
ROOT=$(cd "$(dirname "$0")/../.." && pwd)
NODE=$ROOT/$BUILD/src/ziveve-zired
PEER=$ROOT/$BUILD/bench/startup/bench_startup_baseline
[ -x "$NODE" ] || { echo "no $NODE: build first"; exit 1; }
[ -x "$PEER" ] || { echo "no $PEER: configure with -DZZ_BUILD_BENCH=ON"; exit 1; }

if [ -z "${ZZ_BENCH_INNER:-}" ]; then
  wrap=()
  if [ "$(id -u)" = 0 ]; then wrap=(unshare -n sh -c 'ip link set lo up; exec "$@"' sh); fi
  exec env ZZ_BENCH_INNER=1 "${wrap[@]}" "$ROOT/tests/support/xvfb-run" -s "-screen 0 1280x1024x24" \
    dbus-run-session -- bash "$0" "$BUILD" "$RUNS" "${VARIANTS[@]}"
fi

export NO_AT_BRIDGE=1 SPDLOG_LEVEL=info LANG=C.UTF-8
unset ZZ_WEBVIEW_ACCELERATION
ms_since() { echo $(( ($(date +%s%N) - $1) / 1000000 )); }
# Waits up to $2 seconds for the pattern $1 in the log $3.
wait_for() { local i; for i in $(seq $(( $2 * 100 ))); do grep -q "$1" "$3" && return 0; sleep 0.01; done; return 1; }
descendants() { local c; for c in $(pgrep -P "$1" || true); do echo "$c"; descendants "$c"; done; }
rss_of() { awk '/^VmRSS/ {print $2}' "/proc/$1/status" 2>/dev/null || echo 0; }

# KiB resident in the UI process, its web processes, its network process and everything else
# it started (sandbox helpers), and their sum.
sample() {
  local ui web=0 net=0 other=0 c r
  ui=$(rss_of "$1")
  for c in $(descendants "$1"); do
    r=$(rss_of "$c")
    case $(cat "/proc/$c/comm" 2>/dev/null) in
      WebKitWebProces*) web=$((web + r)) ;;
      WebKitNetworkPr*) net=$((net + r)) ;;
      *) other=$((other + r)) ;;
    esac
  done
  echo "$ui $web $net $other $((ui + web + net + other))"
}

# The tab bar is the last 44 logical pixels of the 360 x 520 popup, five equal buttons:
# VPN, Chat, Leaderboard, Settings, then back to the Dashboard.
visit_tabs() {
  local win i
  win=$(xdotool search --onlyvisible --name '^Ziveve Zired$' | head -1)
  [ -n "$win" ] || { echo "popup window not found" >&2; return 1; }
  for i in 1 2 3 4 0; do
    xdotool mousemove --window "$win" $((36 + 72 * i)) 498 click 1
    sleep 2
  done
}

# One run: "paint_ms  ui web net other total (after the cycle)  ui web net other total (tabs)".
measure() {
  local variant=${1%%+*} kind policy program=$NODE home log t0 pid paint idle tabs extra=()
  [[ $1 == *+* ]] && IFS=+ read -r -a extra <<< "${1#*+}"
  kind=${variant%%[:@]*}
  policy=${variant#*:}; [ "$policy" = "$variant" ] && policy=
  if [[ $variant == node@* ]]; then program=${variant#node@}; policy=; fi
  home=$(mktemp -d /tmp/zz-bench-XXXXXX); log=$home/log
  mkdir -p "$home/.ziveve" "$home/run"
  printf '{\n  "nodeId": "bench-node-0001",\n  "nodeToken": "bench-token-000000000001",\n  "country": "XX",\n  "city": "Bench",\n  "registeredAt": "2026-01-01T00:00:00+00:00",\n  "version": "1.14.1"\n}' > "$home/.ziveve/node.json"
  t0=$(date +%s%N)
  if [ "$kind" = node ]; then
    [ -n "$policy" ] && extra+=("ZZ_WEBVIEW_ACCELERATION=$policy")
    env HOME="$home" XDG_RUNTIME_DIR="$home/run" "${extra[@]}" "$program" > "$log" 2>&1 & pid=$!
  else
    env HOME="$home" "${extra[@]}" "$PEER" $policy > "$log" 2>&1 & pid=$!
  fi
  wait_for "first paint" 30 "$log" || { echo "no first paint from $variant" >&2; cat "$log" >&2; kill "$pid"; return 1; }
  paint=$(ms_since "$t0")
  if [ "$kind" = node ]; then
    wait_for "Cycle complete\|nothing measured\|skipping\|offline" 60 "$log" || echo "no first cycle from $variant" >&2
  else
    sleep 6
  fi
  sleep 2
  idle=$(sample "$pid")
  if [ "$kind" = node ]; then visit_tabs; else sleep 10; fi
  sleep 2
  tabs=$(sample "$pid")
  kill "$pid"; wait "$pid" 2>/dev/null || true
  rm -rf "$home"
  echo "$paint $idle $tabs"
}

median() { sort -n | awk '{a[NR]=$1} END {print (NR % 2) ? a[(NR+1)/2] : int((a[NR/2] + a[NR/2+1]) / 2)}'; }

declare -A rows
for r in $(seq "$RUNS"); do
  for v in "${VARIANTS[@]}"; do rows[$v]+="$(measure "$v")"$'\n'; done
done

# Column k (1-based) of a variant's runs, median.
col() { printf '%s' "${rows[$1]}" | awk -v k="$2" 'NF {print $k}' | median; }
mb() { awk -v k="$1" 'BEGIN {printf "%.0f", k / 1024}'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN {printf "%.2f", a / b}'; }

peer=bare
[[ " ${VARIANTS[*]} " == *" bare "* ]] || peer=${VARIANTS[-1]}
echo "runs: $RUNS per variant, alternating; load average $(cut -d' ' -f1-3 /proc/loadavg); $(nproc) cores"
echo "peer of every ratio: $peer"
printf "%-40s %9s %6s | %-34s | %-34s\n" variant "paint ms" ratio "after first cycle: UI web net all MB" "after every tab: UI web net all MB"
for v in "${VARIANTS[@]}"; do
  p=$(col "$v" 1)
  line=$(printf '%-40s %9s %6s |' "$v" "$p" "$(ratio "$p" "$(col "$peer" 1)")")
  for base in 1 6; do
    cells=""
    for k in 1 2 3 5; do cells+=" $(mb "$(col "$v" $((base + k)))")"; done
    line+=$(printf ' %-24s' "$cells")
    line+=$(printf ' UI %s all %s |' "$(ratio "$(col "$v" $((base + 1)))" "$(col "$peer" $((base + 1)))")" "$(ratio "$(col "$v" $((base + 5)))" "$(col "$peer" $((base + 5)))")")
  done
  echo "$line"
done
echo "paint runs (ms):"
for v in "${VARIANTS[@]}"; do echo "  $v: $(printf '%s' "${rows[$v]}" | awk 'NF {printf "%s ", $1}')"; done
echo "targets: paint ratio <= 1.1; UI and all-process RSS ratios <= 1.0 at both moments"
