#!/usr/bin/env bash
# Tunnel throughput: ours against ours, our client against wireguard-go, and wireguard-go against
# wireguard-go, in the same two network namespaces in the same run. iperf3 TCP for DURATION
# seconds, 1 and 4 streams, both directions; prints Gbit/s, the ratios to wireguard-go on both
# ends, client CPU seconds per GB, the server's UDP receive drops, the TCP segments iperf3's
# sender retransmitted and the p99 of a 10 ms ping beside the flow. The bare veth between the
# same namespaces is measured the same way with no tunnel, and every pair and the bare veth get
# an idle ping (no flow; IDLE_PINGS of them, 10 ms apart, p50 and p99). At the end one table
# sets the ratios that matter beside their targets. Each client's context switches (voluntary and
# involuntary, summed over its threads) are counted per GB of flow and per idle ping. Needs root. Only addresses of 198.18.0.0/15
# are used, all inside the namespaces made here.
#
#   bench/tunnel/run.sh [path to bench_tunnel_peer]    (DURATION=10, ROUNDS=2 by default;
#                                                        PROFILE=dir adds perf profiles
#                                                        and the idle pings' scheduler events;
#                                                        MODES="forward reverse" runs only those;
#                                                        WARMUP=5 s of unmeasured flow first;
#                                                        IDLE_PINGS=200 per idle ping)
#
# With several rounds each figure is the median of its rounds.
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/../.." && pwd)
PEER_BIN=${1:-build-wg/bench/tunnel/bench_tunnel_peer}
DURATION=${DURATION:-10}
ROUNDS=${ROUNDS:-2}
MODES=${MODES:-forward reverse 4fwd 4rev}
WARMUP=${WARMUP:-5}
IDLE_PINGS=${IDLE_PINGS:-200}
LOAD_START=$(cut -d' ' -f1-3 /proc/loadavg)
for m in $MODES; do
  case $m in forward | reverse | 4fwd | 4rev) ;; *) echo "unknown mode $m"; exit 1 ;; esac
done
case $IDLE_PINGS in '' | *[!0-9]* | 0) echo "IDLE_PINGS must be a positive count"; exit 1 ;; esac
[ "$(id -u)" = 0 ] || { echo "needs root (network namespaces and TUN devices)"; exit 1; }
for t in ip wireguard-go wg iperf3 python3 unshare nsenter; do
  command -v "$t" >/dev/null || { echo "needs $t"; exit 1; }
done
[ -x "$PEER_BIN" ] || { echo "build bench_tunnel_peer first (-DZZ_BUILD_BENCH=ON)"; exit 1; }

TAG=$$
SRV=wgbs$TAG CLI=wgbc$TAG
WORK=$(mktemp -d)
PIDS=()
cleanup() {
  for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null || true; done
  sleep 0.3
  for p in "${PIDS[@]}"; do kill -9 "$p" 2>/dev/null || true; done
  ip netns del "$SRV" 2>/dev/null || true
  ip netns del "$CLI" 2>/dev/null || true
  rm -rf "$WORK"
}
trap cleanup EXIT
[ -n "${KEEP_JSON:-}" ] && trap 'cp $WORK/*.json "$KEEP_JSON"/ 2>/dev/null; cleanup' EXIT

ip netns add "$SRV"
ip netns add "$CLI"
ip -n "$SRV" link add vs type veth peer name vc netns "$CLI"
ip -n "$SRV" addr add 198.18.0.1/30 dev vs
ip -n "$CLI" addr add 198.18.0.2/30 dev vc
for ns in "$SRV" "$CLI"; do ip -n "$ns" link set lo up; done
ip -n "$SRV" link set vs up
ip -n "$CLI" link set vc up

wg genkey >"$WORK/srv.key"; wg pubkey <"$WORK/srv.key" >"$WORK/srv.pub"
wg genkey >"$WORK/cli.key"; wg pubkey <"$WORK/cli.key" >"$WORK/cli.pub"

# wireguard-go, its control socket directory private to the namespace and this run.
start_wggo() { # ns ifname -> pid
  ip netns exec "$1" unshare --mount --propagation private sh -c "mount -t tmpfs tmpfs /run && exec wireguard-go -f $2" \
    >"$WORK/$2.log" 2>&1 &
  local pid=$!
  "$ROOT/tests/support/wireguard-go-wait" "$1" "$2" 30 || echo "wireguard-go $2 did not come up" >&2
  echo "$pid"
}
cpu_of() { # pid -> user+system seconds, children of the wrapper included; nan without a pid
  [ -n "$1" ] || { echo nan; return; }
  local total=0 p
  for p in $1 $(pgrep -P "$1" 2>/dev/null || true); do
    [ -r /proc/$p/stat ] || continue
    total=$(awk -v t="$total" -v hz="$(getconf CLK_TCK)" '{print t + ($14 + $15) / hz}' /proc/$p/stat)
  done
  echo "$total"
}
switches_of() { # pid -> context switches (voluntary and not) of every thread so far, children of the wrapper included; nan without a pid
  [ -n "$1" ] || { echo nan; return; }
  local p
  for p in $1 $(pgrep -P "$1" 2>/dev/null || true); do cat /proc/$p/task/*/status 2>/dev/null; done |
    awk '/^(voluntary|nonvoluntary)_ctxt_switches:/ { t += $2 } END { print t + 0 }'
}

# The server side: wireguard-go (for wg-go<->wg-go and ours<->wg-go) or ours (for ours<->ours),
# always 198.19.0.1 on UDP 51820, with iperf3 behind it.
SRV_PID=
start_server_wggo() {
  SRV_PID=$(start_wggo "$SRV" wgs)
  PIDS+=("$SRV_PID")
  nsenter -t "$SRV_PID" -m -n wg set wgs listen-port 51820 private-key "$WORK/srv.key" \
    peer "$(cat "$WORK/cli.pub")" allowed-ips 198.19.0.2/32
  ip -n "$SRV" addr add 198.19.0.1/24 dev wgs
  ip -n "$SRV" link set wgs up mtu 1420
}
stop_server_wggo() {
  kill "$SRV_PID"
  for _ in $(seq 50); do kill -0 "$SRV_PID" 2>/dev/null || break; sleep 0.1; done
}
start_server_ours() {
  ip -n "$SRV" tuntap add dev zzs0 mode tun multi_queue
  : >"$WORK/srv.out" # the last server's "listening" is not this one's
  exec 6> >(ip netns exec "$SRV" "$PEER_BIN" --listen 51820 zzs0 "$WORK/srv.key" "$(cat "$WORK/cli.pub")" >"$WORK/srv.out" 2>"$WORK/srv.err")
  for _ in $(seq 100); do grep -q listening "$WORK/srv.out" 2>/dev/null && break; sleep 0.05; done
  SRV_PID=$(pgrep -f "^$PEER_BIN --listen 51820" | head -1)
  ip -n "$SRV" addr add 198.19.0.1/24 dev zzs0
  ip -n "$SRV" link set zzs0 up mtu 1420
}
stop_server_ours() {
  exec 6>&-
  local t0=$SECONDS
  for _ in $(seq 300); do kill -0 "$SRV_PID" 2>/dev/null || break; sleep 0.1; done
  echo "our server stopped in $((SECONDS - t0)) s" >&2
  for _ in $(seq 100); do ip -n "$SRV" tuntap del dev zzs0 mode tun multi_queue 2>/dev/null && break; sleep 0.1; done
}
start_iperf() { # iperf3 binds the tunnel address, so it follows the server device
  [ -s "$WORK/iperf.pid" ] && kill "$(cat "$WORK/iperf.pid")" 2>/dev/null || true
  sleep 0.2
  # Without our peers' standard input: the daemon would hold it open and keep them from stopping.
  ip netns exec "$SRV" iperf3 -s -D -B 198.19.0.1 -I "$WORK/iperf.pid" >/dev/null 5>&- 6>&-
  sleep 0.3
  PIDS+=("$(cat "$WORK/iperf.pid")")
}
# The bare veth's own iperf3, on the server's veth address and a port of its own; it runs
# for the whole run.
start_bare_iperf() {
  ip netns exec "$SRV" iperf3 -s -D -B 198.18.0.1 -p 5202 -I "$WORK/bare-iperf.pid" >/dev/null 5>&- 6>&-
  for _ in $(seq 50); do [ -s "$WORK/bare-iperf.pid" ] && break; sleep 0.1; done
  PIDS+=("$(cat "$WORK/bare-iperf.pid")")
}
# IDLE_PINGS pings 10 ms apart with nothing else on the path; appends "label p50_ms p99_ms
# received client_switches_per_ping" to idle.txt. The p99 of n samples is the one below the top
# 1%: of 200, the second largest.
idle_ping() { # label address [client pid]
  local w0 w1
  w0=$(switches_of "${3:-}")
  # PROFILE=dir: during ours<->ours idle pings, the scheduler's events of the whole machine (perf
  # sched timehist -s -i dir/idle.sched: each thread's wake-ups, its delay from wake-up to running
  # and its run time) and a fine-grained profile of both ends (dir/idle.perf), to say where a
  # ping's time goes.
  local sched=() prof=""
  if [ -n "${PROFILE:-}" ] && [ "$1" = ours_ours ] && [ -n "${3:-}" ] && command -v perf >/dev/null; then
    sched=(perf sched record -a -q -o "$PROFILE/idle.sched" --)
    perf record -q -F 20000 -g -p "$3,$SRV_PID" -o "$PROFILE/idle.perf" >/dev/null 2>&1 &
    prof=$!
    sleep 1
  fi
  ${sched[@]+"${sched[@]}"} ip netns exec "$CLI" ping -i 0.01 -c "$IDLE_PINGS" -n "$2" >"$WORK/idle-ping.txt" 2>&1 || true
  if [ -n "$prof" ]; then
    kill -INT "$prof" 2>/dev/null || true
    wait "$prof" 2>/dev/null || true
  fi
  w1=$(switches_of "${3:-}")
  python3 - "$1" "$WORK/idle-ping.txt" "$w0" "$w1" >>"$WORK/idle.txt" <<'PY'
import re, sys
rtts = sorted(float(m.group(1)) for m in re.finditer(r"time=([0-9.]+)", open(sys.argv[2]).read()))
pick = lambda q: rtts[min(len(rtts) - 1, int(len(rtts) * q))] if rtts else float("nan")
per = (float(sys.argv[4]) - float(sys.argv[3])) / len(rtts) if rtts else float("nan")
print(sys.argv[1], "%.4f" % pick(0.5), "%.4f" % pick(0.99), len(rtts), "%.2f" % per)
PY
}
udp_drops() { # namespace -> UDP receive-buffer errors so far
  ip netns exec "$1" awk '/^Udp:/ { if (h) { print $6 } h = 1 }' /proc/net/snmp
}

# The tunnel's far end (198.19.0.1, iperf3 on 5201, the server's CPU) unless an address, a port
# and a server pid are given: the bare veth passes 198.18.0.1, 5202 and no pid (CPU then nan).
measure() { # label client-pid [address port server-pid] -> lines "label mode gbps cli_cpu_per_gb srv_cpu_per_gb srv_drops ping_p99_ms retransmits cli_switches_per_gb"
  local label=$1 cpid=$2 dst=${3:-198.19.0.1} port=${4:-5201} spid=${5-$SRV_PID} mode args
  ip netns exec "$CLI" ping -c 2 -W 2 "$dst" >/dev/null || { echo "$label: no connectivity" >&2; return 1; }
  # The first seconds of flow through a freshly started wireguard-go server run well below its
  # later rate, which would fall on whichever pair comes first: every pair starts with a flow
  # that is not measured.
  if [ "$WARMUP" -gt 0 ]; then
    ip netns exec "$CLI" iperf3 -c "$dst" -p "$port" -t "$WARMUP" >/dev/null || { echo "$label: warm-up failed" >&2; return 1; }
  fi
  # After the warm-up has ended: the path is warm and nothing else is on it.
  idle_ping "$label" "$dst" "$cpid"
  for mode in $MODES; do
    case $mode in forward) args=() ;; reverse) args=(-R) ;; 4fwd) args=(-P 4) ;; 4rev) args=(-P 4 -R) ;; esac
    local c0 s0 c1 s1 d0 d1
    c0=$(cpu_of "$cpid"); s0=$(cpu_of "$spid"); d0=$(udp_drops "$SRV")
    local w0 v0 w1 v1
    w0=$(switches_of "$cpid"); v0=$(switches_of "$spid")
    # A ping every 10 ms beside the flow: the latency a user feels under load.
    ip netns exec "$CLI" ping -i 0.01 -c $((DURATION * 90)) -n "$dst" >"$WORK/ping.txt" 2>&1 &
    local ping_pid=$!
    # PROFILE=dir: perf profiles of both ends of every ours<->ours run, for finding what holds it back.
    local perf_pid=
    if [ -n "${PROFILE:-}" ] && [ "$label" = ours_ours ] && command -v perf >/dev/null; then
      perf record -q -F 499 -g -p "$cpid,$SRV_PID" -o "$PROFILE/$mode.perf" -- sleep "$DURATION" >/dev/null 2>&1 &
      perf_pid=$!
    fi
    ip netns exec "$CLI" iperf3 -c "$dst" -p "$port" -t "$DURATION" -J "${args[@]}" >"$WORK/$label-$mode.json"
    kill -INT "$ping_pid" 2>/dev/null || true
    wait "$ping_pid" 2>/dev/null || true
    [ -n "$perf_pid" ] && wait "$perf_pid" 2>/dev/null || true
    c1=$(cpu_of "$cpid"); s1=$(cpu_of "$spid"); d1=$(udp_drops "$SRV")
    w1=$(switches_of "$cpid"); v1=$(switches_of "$spid")
    python3 - "$WORK/$label-$mode.json" "$label" "$mode" "$c0" "$c1" "$s0" "$s1" "$d0" "$d1" "$WORK/ping.txt" "$w0" "$w1" "$v0" "$v1" <<'PY'
import json, re, sys
d = json.load(open(sys.argv[1]))
end = d["end"]
bps = end["sum_received"]["bits_per_second"]
gb = end["sum_received"]["bytes"] / 1e9
c = float(sys.argv[5]) - float(sys.argv[4]); s = float(sys.argv[7]) - float(sys.argv[6])
drops = int(sys.argv[9]) - int(sys.argv[8])
rtts = sorted(float(m.group(1)) for m in re.finditer(r"time=([0-9.]+)", open(sys.argv[10]).read()))
p99 = rtts[min(len(rtts) - 1, int(len(rtts) * 0.99))] if rtts else float("nan")
rtx = end["sum_sent"].get("retransmits", 0)
# Context switches per GB of both ends, after the six figures the report reads.
cw = (float(sys.argv[12]) - float(sys.argv[11])) / gb; sw = (float(sys.argv[14]) - float(sys.argv[13])) / gb
print(sys.argv[2], sys.argv[3], "%.3f" % (bps / 1e9), "%.2f" % (c / gb), "%.2f" % (s / gb), drops, "%.3f" % p99, rtx,
      "%.0f" % cw, "%.0f" % sw)
PY
  done
}

run_ours() { # label: our client against whichever server runs
  ip -n "$CLI" tuntap add dev zzt0 mode tun multi_queue
  : >"$WORK/ours.out" # the last client's "ready" is not this one's
  exec 5> >(ip netns exec "$CLI" "$PEER_BIN" zzt0 "$WORK/cli.key" "$(cat "$WORK/srv.pub")" 198.18.0.1:51820 >"$WORK/ours.out" 2>"$WORK/ours.err")
  for _ in $(seq 300); do grep -q ready "$WORK/ours.out" 2>/dev/null && break; sleep 0.1; done
  grep -q ready "$WORK/ours.out" || { echo "our tunnel did not start:"; cat "$WORK/ours.err"; exit 1; }
  local pid
  pid=$(pgrep -f "^$PEER_BIN zzt0" | head -1)
  ip -n "$CLI" addr add 198.19.0.2/24 dev zzt0
  ip -n "$CLI" link set zzt0 up mtu 1420
  measure "$1" "$pid" >>"$WORK/$1.txt"
  exec 5>&-
  local t0=$SECONDS
  for _ in $(seq 300); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
  echo "our client stopped in $((SECONDS - t0)) s" >&2
  for _ in $(seq 100); do ip -n "$CLI" tuntap del dev zzt0 mode tun multi_queue 2>/dev/null && break; sleep 0.1; done
}

run_wggo() { # wireguard-go on the client side, same keys, same server
  local pid
  pid=$(start_wggo "$CLI" wgc)
  PIDS+=("$pid")
  nsenter -t "$pid" -m -n wg set wgc private-key "$WORK/cli.key" \
    peer "$(cat "$WORK/srv.pub")" allowed-ips 198.19.0.0/24 endpoint 198.18.0.1:51820
  ip -n "$CLI" addr add 198.19.0.2/24 dev wgc
  ip -n "$CLI" link set wgc up mtu 1420
  measure wggo "$pid" >>"$WORK/wggo.txt"
  kill "$pid"
  for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
}

run_bare() { # the veth itself, no tunnel: the ceiling the tunnels are measured against
  measure bare "" 198.18.0.1 5202 "" >>"$WORK/bare.txt"
}

# The pairs take turns, so that a change in the machine's load falls on all of them; the two
# clients of the wireguard-go server swap places from one round to the next. The bare veth runs
# just before ours<->ours, the pair its ratio is taken of.
start_bare_iperf
for round in $(seq "$ROUNDS"); do
  start_server_wggo; start_iperf
  if [ $((round % 2)) = 1 ]; then
    run_ours ours_wggo
    run_wggo
  else
    run_wggo
    run_ours ours_wggo
  fi
  stop_server_wggo
  run_bare
  start_server_ours; start_iperf
  run_ours ours_ours
  stop_server_ours
done

LOAD_END=$(cut -d' ' -f1-3 /proc/loadavg)
echo "tunnel TCP throughput, ${DURATION} s per run, median of $ROUNDS rounds, $(nproc) cores, load $LOAD_END"
# The tunnels, the bare veth, the idle pings and the table of ratios against their targets.
python3 - "$WORK/ours_ours.txt" "$WORK/ours_wggo.txt" "$WORK/wggo.txt" "$WORK/bare.txt" "$WORK/idle.txt" \
  "$(nproc --all)" "$(nproc)" "$LOAD_START" "$LOAD_END" "$IDLE_PINGS" "$WORK/ours.out" $MODES <<'PY'
import math, statistics, sys
nan = float("nan")
def load(path):
    rows = {}
    for line in open(path):
        label, mode, *vals = line.split()
        rows.setdefault(mode, []).append([float(v) for v in vals])
    return {m: [statistics.median(v[i] for v in r) for i in range(min(len(v) for v in r))] for m, r in rows.items()}
oo, ow, ww, bare = (load(p) for p in sys.argv[1:5])
idle_rows = {}
for line in open(sys.argv[5]):
    label, p50, p99, n, sw = line.split()
    idle_rows.setdefault(label, []).append((float(p50), float(p99), int(n), float(sw)))
idle = {l: (statistics.median(r[0] for r in rs), statistics.median(r[1] for r in rs), min(r[2] for r in rs),
            statistics.median(r[3] for r in rs))
        for l, rs in idle_rows.items()}
cores_all, cores_run, load_start, load_end, pings = int(sys.argv[6]), int(sys.argv[7]), sys.argv[8], sys.argv[9], int(sys.argv[10])
modes = sys.argv[12:]
print("Gbit/s (ratio to wg-go<->wg-go); client CPU s/GB; server UDP drops; ping p99 ms under the flow;")
print("TCP segments retransmitted by iperf3's sender")
print("%-8s %22s %22s %10s | %8s %8s %8s | %6s %6s %6s | %6s %6s %6s | %7s %7s %7s" % (
    "mode", "ours<->ours", "ours<->wg-go", "wg<->wg", "cpu o-o", "cpu o-w", "cpu w-w",
    "drp oo", "drp ow", "drp ww", "rtx oo", "rtx ow", "rtx ww", "p99 oo", "p99 ow", "p99 ww"))
for mode in modes:
    a, b, c = oo[mode], ow[mode], ww[mode]
    print("%-8s %12.3f (%5.2fx) %12.3f (%5.2fx) %10.3f | %8.2f %8.2f %8.2f | %6d %6d %6d | %6d %6d %6d | %7.2f %7.2f %7.2f" % (
        mode, a[0], a[0] / c[0], b[0], b[0] / c[0], c[0], a[1], b[1], c[1],
        a[3], b[3], c[3], a[5], b[5], c[5], a[4], b[4], c[4]))
print("context switches per GB moved, client / server (every thread of the process); server CPU s/GB")
print("%-8s %22s %22s %22s | %8s %8s %8s" % ("mode", "ours<->ours", "ours<->wg-go", "wg<->wg", "srv o-o", "srv o-w", "srv w-w"))
sw = lambda t, m: "%10.0f / %-10.0f" % (t[m][6], t[m][7]) if len(t[m]) > 7 else "%22s" % "n/a"
for mode in modes:
    print("%-8s %22s %22s %22s | %8.2f %8.2f %8.2f" % (mode, sw(oo, mode), sw(ow, mode), sw(ww, mode),
                                                      oo[mode][2], ow[mode][2], ww[mode][2]))
print("our client's counters (last round): " + (open(sys.argv[11]).read().splitlines() or [""])[-1])

print()
print("bare veth, no tunnel: Gbit/s; server UDP drops; ping p99 ms under the flow; TCP segments retransmitted")
print("%-8s %10s %6s %7s %6s" % ("mode", "Gbit/s", "drops", "p99", "rtx"))
for mode in modes:
    b = bare[mode]
    print("%-8s %10.3f %6d %7.2f %6d" % (mode, b[0], b[3], b[4], b[5]))
print()
top = pings - min(pings - 1, int(pings * 0.99))
print("idle ping ms, no flow: %d pings 10 ms apart per round, median of rounds; the p99 of %d samples is the %s"
      % (pings, pings, {1: "largest", 2: "second largest", 3: "third largest"}.get(top, "%dth largest" % top)))
print("%-14s %8s %8s %9s %14s" % ("path", "p50", "p99", "received", "client cs/ping"))
for label, name in (("bare", "bare veth"), ("ours_ours", "ours<->ours"), ("ours_wggo", "ours<->wg-go"), ("wggo", "wg<->wg")):
    p50, p99, n, sw = idle.get(label, (nan, nan, 0, nan))
    print("%-14s %8.3f %8.3f %5d/%d %14.2f" % (name, p50, p99, n, pings, sw))

def get(table, mode, i):
    return table[mode][i] if mode in table else nan
def ratio(a, b):
    return a / b if b and not math.isnan(a) and not math.isnan(b) else nan
free = max(0.0, min(cores_run, cores_all - float(load_start.split()[0])))
rows = []
def row(figure, way, num, den, unit, sense, target, peer=None, note=""):
    x = ratio(num, den)
    if math.isnan(x):
        verdict = "not measured"
    else:
        verdict = "met" if (x >= target if sense == ">=" else x <= target) else "missed"
    rows.append((figure, way, "n/a" if math.isnan(x) else "%.2f" % x, "%s %g" % ("≥" if sense == ">=" else "≤", target),
                 verdict + note, "%.3f ÷ %.3f %s" % (num, den, unit),
                 "-" if peer is None else "n/a" if math.isnan(peer) else "%.2f" % peer))
for m in ("forward", "reverse"):
    if m in modes:
        row("ours↔ours TCP, 1 stream ÷ bare veth", m, get(oo, m, 0), get(bare, m, 0), "Gbit/s", ">=", 0.6,
            ratio(get(ww, m, 0), get(bare, m, 0)))
few = "" if free >= 4 else " (≈%.1f cores free at start, under 4)" % free
for one, four in (("forward", "4fwd"), ("reverse", "4rev")):
    if one in modes and four in modes:
        row("ours↔ours TCP, 4 streams ÷ 1 stream", one, get(oo, four, 0), get(oo, one, 0), "Gbit/s", ">=", 2.5,
            ratio(get(ww, four, 0), get(ww, one, 0)), few)
for m in modes:
    row("ours↔ours ÷ wireguard-go↔wireguard-go", m, get(oo, m, 0), get(ww, m, 0), "Gbit/s", ">=", 10)
for m in modes:
    row("client CPU per GB, ours ÷ wireguard-go (each to its own server)", m, get(oo, m, 1), get(ww, m, 1), "s/GB", "<=", 0.1)
for m in modes:
    row("client CPU per GB, ours ÷ wireguard-go (both to wireguard-go)", m, get(ow, m, 1), get(ww, m, 1), "s/GB", "<=", 0.1)
for m in modes:
    row("ping p99 under a full flow, ours ÷ wireguard-go", m, get(oo, m, 4), get(ww, m, 4), "ms", "<=", 0.5)
bi = idle.get("bare", (nan, nan, 0))
for i, q in ((0, "p50"), (1, "p99")):
    row("idle ping through the tunnel ÷ bare veth", q, idle.get("ours_ours", (nan, nan))[i], bi[i], "ms", "<=", 5,
        ratio(idle.get("wggo", (nan, nan))[i], bi[i]))

print()
print("ratios against their targets (ours is ours<->ours unless named; medians of %d rounds; the wg-go↔wg-go column is the"
      % len(idle_rows.get("bare", [])))
print("same ratio for wireguard-go where it is not already the divisor); cores: %d, %d of them for this run;"
      % (cores_all, cores_run))
print("load average at start %s, at end %s" % (load_start, load_end))
head = ("figure", "run", "measured", "target", "verdict", "from", "wg-go↔wg-go")
w = [max(len(r[i]) for r in rows + [head]) for i in range(len(head))]
line = lambda r: "| " + " | ".join(c.ljust(w[i]) for i, c in enumerate(r)) + " |"
print(line(head))
print("|" + "|".join("-" * (n + 2) for n in w) + "|")
for r in rows:
    print(line(r))
PY
