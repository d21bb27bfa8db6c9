#!/usr/bin/env bash
# Tunnel throughput: ours against ours, our client against wireguard-go, and wireguard-go against
# wireguard-go, in the same two network namespaces in the same run. iperf3 TCP for DURATION
# seconds, 1 and 4 streams, both directions; prints Gbit/s, the ratios to wireguard-go on both
# ends, client CPU seconds per GB, the server's UDP receive drops, the TCP segments iperf3's
# sender retransmitted and the p99 of a 10 ms ping beside the flow. Needs root. Only addresses of 198.18.0.0/15 are used, all inside the namespaces made here.
#
#   bench/tunnel/run.sh [path to bench_tunnel_peer]    (DURATION=10, ROUNDS=2 by default;
#                                                        PROFILE=dir adds perf profiles;
#                                                        MODES="forward reverse" runs only those;
#                                                        WARMUP=5 s of unmeasured flow first)
#
# With several rounds each figure is the median of its rounds.
set -euo pipefail
PEER_BIN=${1:-build-wg/bench/tunnel/bench_tunnel_peer}
DURATION=${DURATION:-10}
ROUNDS=${ROUNDS:-2}
MODES=${MODES:-forward reverse 4fwd 4rev}
WARMUP=${WARMUP:-5}
for m in $MODES; do
  case $m in forward | reverse | 4fwd | 4rev) ;; *) echo "unknown mode $m"; exit 1 ;; esac
done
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
  for _ in $(seq 100); do nsenter -t "$pid" -m -n wg show "$2" >/dev/null 2>&1 && break; sleep 0.05; done
  echo "$pid"
}
cpu_of() { # pid -> user+system seconds, children of the wrapper included
  local total=0 p
  for p in $1 $(pgrep -P "$1" 2>/dev/null || true); do
    [ -r /proc/$p/stat ] || continue
    total=$(awk -v t="$total" -v hz="$(getconf CLK_TCK)" '{print t + ($14 + $15) / hz}' /proc/$p/stat)
  done
  echo "$total"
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
udp_drops() { # namespace -> UDP receive-buffer errors so far
  ip netns exec "$1" awk '/^Udp:/ { if (h) { print $6 } h = 1 }' /proc/net/snmp
}

measure() { # label client-pid -> lines "label mode gbps cli_cpu_per_gb srv_cpu_per_gb srv_drops ping_p99_ms retransmits"
  local label=$1 cpid=$2 mode args
  ip netns exec "$CLI" ping -c 2 -W 2 198.19.0.1 >/dev/null || { echo "$label: no connectivity" >&2; return 1; }
  # The first seconds of flow through a freshly started wireguard-go server run well below its
  # later rate, which would fall on whichever pair comes first: every pair starts with a flow
  # that is not measured.
  if [ "$WARMUP" -gt 0 ]; then
    ip netns exec "$CLI" iperf3 -c 198.19.0.1 -t "$WARMUP" >/dev/null || { echo "$label: warm-up failed" >&2; return 1; }
  fi
  for mode in $MODES; do
    case $mode in forward) args=() ;; reverse) args=(-R) ;; 4fwd) args=(-P 4) ;; 4rev) args=(-P 4 -R) ;; esac
    local c0 s0 c1 s1 d0 d1
    c0=$(cpu_of "$cpid"); s0=$(cpu_of "$SRV_PID"); d0=$(udp_drops "$SRV")
    # A ping every 10 ms beside the flow: the latency a user feels under load.
    ip netns exec "$CLI" ping -i 0.01 -c $((DURATION * 90)) -n 198.19.0.1 >"$WORK/ping.txt" 2>&1 &
    local ping_pid=$!
    # PROFILE=dir: perf profiles of both ends of every ours<->ours run, for finding what holds it back.
    local perf_pid=
    if [ -n "${PROFILE:-}" ] && [ "$label" = ours_ours ] && command -v perf >/dev/null; then
      perf record -q -F 499 -g -p "$cpid,$SRV_PID" -o "$PROFILE/$mode.perf" -- sleep "$DURATION" >/dev/null 2>&1 &
      perf_pid=$!
    fi
    ip netns exec "$CLI" iperf3 -c 198.19.0.1 -t "$DURATION" -J "${args[@]}" >"$WORK/$label-$mode.json"
    kill -INT "$ping_pid" 2>/dev/null || true
    wait "$ping_pid" 2>/dev/null || true
    [ -n "$perf_pid" ] && wait "$perf_pid" 2>/dev/null || true
    c1=$(cpu_of "$cpid"); s1=$(cpu_of "$SRV_PID"); d1=$(udp_drops "$SRV")
    python3 - "$WORK/$label-$mode.json" "$label" "$mode" "$c0" "$c1" "$s0" "$s1" "$d0" "$d1" "$WORK/ping.txt" <<'PY'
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
print(sys.argv[2], sys.argv[3], "%.3f" % (bps / 1e9), "%.2f" % (c / gb), "%.2f" % (s / gb), drops, "%.3f" % p99, rtx)
PY
  done
}

run_ours() { # label: our client against whichever server runs
  ip -n "$CLI" tuntap add dev zzt0 mode tun multi_queue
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

# The pairs take turns, so that a change in the machine's load falls on all of them; the two
# clients of the wireguard-go server swap places from one round to the next.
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
  start_server_ours; start_iperf
  run_ours ours_ours
  stop_server_ours
done

echo "tunnel TCP throughput, ${DURATION} s per run, median of $ROUNDS rounds, $(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg)"
python3 - "$WORK/ours_ours.txt" "$WORK/ours_wggo.txt" "$WORK/wggo.txt" $MODES <<'PY'
import statistics, sys
def load(path):
    rows = {}
    for line in open(path):
        label, mode, *vals = line.split()
        rows.setdefault(mode, []).append([float(v) for v in vals])
    return {m: [statistics.median(v[i] for v in r) for i in range(6)] for m, r in rows.items()}
oo, ow, ww = (load(p) for p in sys.argv[1:4])
print("Gbit/s (ratio to wg-go<->wg-go); client CPU s/GB; server UDP drops; ping p99 ms under the flow;")
print("TCP segments retransmitted by iperf3's sender")
print("%-8s %22s %22s %10s | %8s %8s %8s | %6s %6s %6s | %6s %6s %6s | %7s %7s %7s" % (
    "mode", "ours<->ours", "ours<->wg-go", "wg<->wg", "cpu o-o", "cpu o-w", "cpu w-w",
    "drp oo", "drp ow", "drp ww", "rtx oo", "rtx ow", "rtx ww", "p99 oo", "p99 ow", "p99 ww"))
for mode in sys.argv[4:]:
    a, b, c = oo[mode], ow[mode], ww[mode]
    print("%-8s %12.3f (%5.2fx) %12.3f (%5.2fx) %10.3f | %8.2f %8.2f %8.2f | %6d %6d %6d | %6d %6d %6d | %7.2f %7.2f %7.2f" % (
        mode, a[0], a[0] / c[0], b[0], b[0] / c[0], c[0], a[1], b[1], c[1],
        a[3], b[3], c[3], a[5], b[5], c[5], a[4], b[4], c[4]))
PY
echo "our client's counters (last round): $(tail -1 "$WORK/ours.out")"
