#!/usr/bin/env bash
# Tunnel throughput: our tunnel against wireguard-go, and wireguard-go against wireguard-go, in
# the same two network namespaces in the same run. iperf3 TCP for DURATION seconds forward,
# reverse and with 4 streams; prints Gbit/s, the ratio ours/theirs and CPU seconds per GB of each
# side. Needs root. Only addresses of 198.18.0.0/15 are used, all inside the namespaces made here.
#
#   bench/tunnel/run.sh [path to bench_tunnel_peer]    (DURATION=10, ROUNDS=2 by default)
#
# With several rounds each figure is the median of its rounds.
set -euo pipefail
PEER_BIN=${1:-build-wg/bench/tunnel/bench_tunnel_peer}
DURATION=${DURATION:-10}
ROUNDS=${ROUNDS:-2}
[ "$(id -u)" = 0 ] || { echo "needs root (network namespaces and TUN devices)"; exit 1; }
for t in ip wireguard-go wg iperf3 python3 unshare nsenter; do
  command -v "$t" >/dev/null || { echo "needs $t"; exit 1; }
done
[ -x "$PEER_BIN" ] || { echo "build bench_tunnel_peer first (-DZZ_BUILD_BENCH=ON)"; exit 1; }

TAG=$$
SRV=zzbs$TAG CLI=zzbc$TAG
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

SRV_PID=$(start_wggo "$SRV" wgs)
PIDS+=("$SRV_PID")
nsenter -t "$SRV_PID" -m -n wg set wgs listen-port 51820 private-key "$WORK/srv.key" \
  peer "$(cat "$WORK/cli.pub")" allowed-ips 198.19.0.2/32
ip -n "$SRV" addr add 198.19.0.1/24 dev wgs
ip -n "$SRV" link set wgs up
ip netns exec "$SRV" iperf3 -s -D -B 198.19.0.1 -I "$WORK/iperf.pid" >/dev/null
sleep 0.3
PIDS+=("$(cat "$WORK/iperf.pid")")

measure() { # label client-pid -> lines "label mode gbps cli_cpu_per_gb srv_cpu_per_gb"
  local label=$1 cpid=$2 mode args
  ip netns exec "$CLI" ping -c 2 -W 2 198.19.0.1 >/dev/null || { echo "$label: no connectivity"; return 1; }
  for mode in forward reverse 4streams; do
    case $mode in forward) args=() ;; reverse) args=(-R) ;; 4streams) args=(-P 4) ;; esac
    local c0 s0 c1 s1
    c0=$(cpu_of "$cpid"); s0=$(cpu_of "$SRV_PID")
    ip netns exec "$CLI" iperf3 -c 198.19.0.1 -t "$DURATION" -J "${args[@]}" >"$WORK/$label-$mode.json"
    c1=$(cpu_of "$cpid"); s1=$(cpu_of "$SRV_PID")
    python3 - "$WORK/$label-$mode.json" "$label" "$mode" "$c0" "$c1" "$s0" "$s1" <<'PY'
import json, sys
d = json.load(open(sys.argv[1]))
end = d["end"]
bps = end["sum_received"]["bits_per_second"]
gb = end["sum_received"]["bytes"] / 1e9
c = float(sys.argv[5]) - float(sys.argv[4]); s = float(sys.argv[7]) - float(sys.argv[6])
print(sys.argv[2], sys.argv[3], "%.3f" % (bps / 1e9), "%.2f" % (c / gb), "%.2f" % (s / gb))
PY
  done
}

run_ours() { # round
  ip -n "$CLI" tuntap add dev zzt0 mode tun
  exec 5> >(ip netns exec "$CLI" "$PEER_BIN" zzt0 "$WORK/cli.key" "$(cat "$WORK/srv.pub")" 198.18.0.1:51820 >"$WORK/ours.out" 2>"$WORK/ours.err")
  for _ in $(seq 300); do grep -q ready "$WORK/ours.out" 2>/dev/null && break; sleep 0.1; done
  grep -q ready "$WORK/ours.out" || { echo "our tunnel did not start:"; cat "$WORK/ours.err"; exit 1; }
  local pid
  pid=$(pgrep -f "^$PEER_BIN zzt0" | head -1)
  ip -n "$CLI" addr add 198.19.0.2/24 dev zzt0
  ip -n "$CLI" link set zzt0 up mtu 1420
  measure ours "$pid" >>"$WORK/ours.txt"
  exec 5>&-
  for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
  ip -n "$CLI" tuntap del dev zzt0 mode tun
}

run_wggo() { # wireguard-go on the client side, same keys, same server
  local pid
  pid=$(start_wggo "$CLI" wgc)
  PIDS+=("$pid")
  nsenter -t "$pid" -m -n wg set wgc private-key "$WORK/cli.key" \
    peer "$(cat "$WORK/srv.pub")" allowed-ips 198.19.0.0/24 endpoint 198.18.0.1:51820
  ip -n "$CLI" addr add 198.19.0.2/24 dev wgc
  ip -n "$CLI" link set wgc up
  measure wggo "$pid" >>"$WORK/wggo.txt"
  kill "$pid"
  for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
}

# The two clients take turns, so that a change in the machine's load falls on both.
for _ in $(seq "$ROUNDS"); do
  run_ours
  run_wggo
done

echo "tunnel TCP throughput, ${DURATION} s per run, median of $ROUNDS rounds, $(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg)"
python3 - "$WORK/ours.txt" "$WORK/wggo.txt" <<'PY'
import statistics, sys
def load(path):
    rows = {}
    for line in open(path):
        label, mode, gbps, cli, srv = line.split()
        rows.setdefault(mode, []).append((float(gbps), float(cli), float(srv)))
    return {m: tuple(statistics.median(v[i] for v in r) for i in range(3)) for m, r in rows.items()}
ours, theirs = load(sys.argv[1]), load(sys.argv[2])
print("%-9s %12s %13s %7s %14s %15s %18s" % ("mode", "ours Gbit/s", "wg-go Gbit/s", "ratio", "ours cli s/GB", "wg-go cli s/GB", "server s/GB (o/w)"))
for mode in ("forward", "reverse", "4streams"):
    o, t = ours[mode], theirs[mode]
    print("%-9s %12.3f %13.3f %7.2f %14.2f %15.2f %18s" % (mode, o[0], t[0], o[0] / t[0], o[1], t[1], "%.2f/%.2f" % (o[2], t[2])))
PY
echo "our counters (last round): $(tail -1 "$WORK/ours.out")"
