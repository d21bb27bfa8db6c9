#!/usr/bin/env bash
# Process start to the popup's first paint under Xvfb, and the node process's peak RSS, against
# a bare WebKitGTK window measured the same way in the same run.
#
#   bash bench/startup/run.sh [build dir] [runs]     (build with -DZZ_BUILD_BENCH=ON)
#
# Each run starts the node with a fresh home holding a node identity, so it neither registers
# nor probes before it is stopped; as root the node also runs in a network namespace of its own.
set -euo pipefail
BUILD=${1:-build}
RUNS=${2:-7}
ROOT=$(cd "$(dirname "$0")/../.." && pwd)
NODE=$ROOT/$BUILD/src/ziveve-zired
PEER=$ROOT/$BUILD/bench/startup/bench_startup_baseline
[ -x "$NODE" ] || { echo "no $NODE: build first"; exit 1; }
[ -x "$PEER" ] || { echo "no $PEER: configure with -DZZ_BUILD_BENCH=ON"; exit 1; }

if [ -z "${ZZ_BENCH_INNER:-}" ]; then
  wrap=()
  if [ "$(id -u)" = 0 ]; then wrap=(unshare -n sh -c 'ip link set lo up; exec "$@"' sh); fi
  exec env ZZ_BENCH_INNER=1 "${wrap[@]}" xvfb-run -a -s "-screen 0 1280x1024x24" \
    dbus-run-session -- bash "$0" "$@"
fi

export NO_AT_BRIDGE=1 SPDLOG_LEVEL=info LANG=C.UTF-8
ms_since() { echo $(( ($(date +%s%N) - $1) / 1000000 )); }

# Milliseconds from the launch to the "first paint" line; peak RSS in KiB read while running.
measure() { # measure KIND
  local kind=$1 home log t0 pid i line
  home=$(mktemp -d /tmp/zz-bench-XXXXXX); log=$home/log
  mkdir -p "$home/.ziveve" "$home/run"
  printf '{\n  "nodeId": "bench-node-0001",\n  "nodeToken": "bench-token-000000000001",\n  "country": "XX",\n  "city": "Bench",\n  "registeredAt": "2026-01-01T00:00:00+00:00",\n  "version": "1.14.1"\n}' > "$home/.ziveve/node.json"
  t0=$(date +%s%N)
  if [ "$kind" = node ]; then
    HOME=$home XDG_RUNTIME_DIR=$home/run "$NODE" > "$log" 2>&1 & pid=$!
  else
    HOME=$home "$PEER" > "$log" 2>&1 & pid=$!
  fi
  for i in $(seq 300); do grep -q "first paint" "$log" && break; sleep 0.01; done
  local elapsed; elapsed=$(ms_since "$t0")
  sleep 0.3
  local hwm children=0 c
  hwm=$(awk '/VmHWM/ {print $2}' /proc/$pid/status)
  for c in $(pgrep -P "$pid" || true); do
    children=$(( children + $(awk '/VmRSS/ {print $2}' /proc/$c/status 2>/dev/null || echo 0) ))
  done
  kill "$pid"; wait "$pid" 2>/dev/null || true
  rm -rf "$home"
  echo "$elapsed $hwm $children"
}

median() { sort -n | awk '{a[NR]=$1} END {print (NR % 2) ? a[(NR+1)/2] : int((a[NR/2] + a[NR/2+1]) / 2)}'; }

node_ms=(); node_kb=(); node_kids=(); peer_ms=(); peer_kb=()
for r in $(seq "$RUNS"); do
  read -r ms kb kids < <(measure node); node_ms+=("$ms"); node_kb+=("$kb"); node_kids+=("$kids")
  read -r ms kb _ < <(measure peer); peer_ms+=("$ms"); peer_kb+=("$kb")
done
nm=$(printf '%s\n' "${node_ms[@]}" | median); pm=$(printf '%s\n' "${peer_ms[@]}" | median)
nk=$(printf '%s\n' "${node_kb[@]}" | median); pk=$(printf '%s\n' "${peer_kb[@]}" | median)
nc=$(printf '%s\n' "${node_kids[@]}" | median)
echo "runs: $RUNS"
echo "start to first paint, node:     median ${nm} ms   (runs: ${node_ms[*]})"
echo "start to first paint, baseline: median ${pm} ms   (runs: ${peer_ms[*]})"
awk -v a="$nm" -v b="$pm" 'BEGIN {printf "ratio node/baseline: %.2f   target: node <= 1000 ms\n", a / b}'
echo "peak RSS, node process:     median $((nk / 1024)) MB   target <= 80 MB"
echo "peak RSS, baseline process: median $((pk / 1024)) MB"
echo "RSS of the node's web processes after paint: median $((nc / 1024)) MB"
