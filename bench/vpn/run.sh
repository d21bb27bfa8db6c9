#!/usr/bin/env bash
# The whole VPN client, measured in the test network of tests/e2e_vpn/netns.sh (namespaces of
# its own, a real wireguard-go server): the time from a start_vpn request in the node's page to
# its connected reply (the privilege prompts are the stand-in, answered at once), and iperf3 TCP
# throughput through the tunnel the node's manager set up (routes, kill switch and all), against
# a wireguard-go client on the same namespaces and the same server in the same run.
#
#   bench/vpn/run.sh REMOTE_PROGRAM     (ROUNDS=5 connects, DURATION=10 s per iperf3 run)
# REMOTE_PROGRAM is tests/e2e_vpn's ziveve_zired_remote of an optimised build. Needs root.
set -uo pipefail
SRC=$(cd "$(dirname "$0")/../.." && pwd)
ROUNDS=${ROUNDS:-5}
DURATION=${DURATION:-10}
source "$SRC/tests/e2e_vpn/lib.sh"
command -v iperf3 >/dev/null || { echo "needs iperf3"; exit 1; }
e2e_begin "$SRC" "$(realpath "${1:?usage: bench/vpn/run.sh REMOTE_PROGRAM}")" bv
node_start || { echo "the node did not start"; tail -30 "$RUN/node.log"; exit 1; }
invoke toggle_pause >/dev/null   # no probe traffic beside the measurements

# Connect time, request to connected reply, measured in the page.
times=()
for i in $(seq "$ROUNDS"); do
  r=$(call "const t0 = performance.now();
    const r = await window.__ZZ_INTERNALS__.invoke('start_vpn', { regionId: 'eu-west-1' });
    return { ms: performance.now() - t0, state: r.state };" 150) || { echo "connect failed: $r"; exit 1; }
  [ "$(jq -r .state <<<"$r")" = connected ] || { echo "connect failed: $r"; exit 1; }
  times+=("$(jq -r .ms <<<"$r")")
  [ "$i" = "$ROUNDS" ] || invoke stop_vpn >/dev/null
done

ins iperf3 -s -D -B "$VPN_TUN_SERVER_IP" -I "$WORK/iperf.pid" >/dev/null
sleep 0.5
iperf() { # LABEL ARGS... -> "LABEL Gbit/s"
  local label=$1
  shift
  inc iperf3 -c "$VPN_TUN_SERVER_IP" -t "$DURATION" -J "$@" > "$WORK/$label.json" || return 1
  jq -r --arg l "$label" '"\($l) \(.end.sum_received.bits_per_second / 1e9)"' "$WORK/$label.json"
}
: > "$WORK/rates"
iperf node_forward >> "$WORK/rates"
iperf node_reverse -R >> "$WORK/rates"
iperf node_4fwd -P 4 >> "$WORK/rates"
stats=$(status | jq -c .tunnelStats)
invoke stop_vpn >/dev/null

# wireguard-go as the client, the same server, the same routes' shape.
(umask 077 && wg genkey > "$WORK/cli.key")
wg pubkey < "$WORK/cli.key" > "$WORK/cli.pub"
nsenter -t "$WG_PID" -m wg set wgs peer "$(cat "$WORK/cli.pub")" allowed-ips 198.19.0.250/32
ip netns exec "$NS_C" unshare --mount --propagation private sh -c 'mount -t tmpfs tmpfs /run && exec wireguard-go -f wgc' \
  > "$WORK/wgc.log" 2>&1 &
WGC=$!
"$SRC/tests/support/wireguard-go-wait" "$NS_C" wgc 30
nsenter -t "$WGC" -m wg set wgc private-key "$WORK/cli.key" peer "$(cat "$VPN_WORK/server.pub")" \
  allowed-ips 0.0.0.0/0 endpoint "$VPN_SERVER_IP:$VPN_SERVER_PORT"
inc ip addr add 198.19.0.250/24 dev wgc
inc ip link set wgc up mtu 1420
inc ping -c 2 -W 3 -q "$VPN_TUN_SERVER_IP" >/dev/null || { echo "wireguard-go client has no connectivity"; exit 1; }
iperf wggo_forward >> "$WORK/rates"
iperf wggo_reverse -R >> "$WORK/rates"
iperf wggo_4fwd -P 4 >> "$WORK/rates"
kill "$WGC"

echo "VPN client through the node's manager, $(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg)"
printf '%s\n' "${times[@]}" | sort -n | awk -v n="$ROUNDS" '{ a[NR] = $1 } END {
  printf "connect, start_vpn request to connected reply (prompts stubbed), %d runs: median %.0f ms, min %.0f ms, max %.0f ms\n",
    n, a[int((NR + 1) / 2)], a[1], a[NR] }'
echo "iperf3 TCP through the tunnel to the server's tunnel address, ${DURATION} s each (Gbit/s):"
awk '{ v[$1] = $2 } END {
  split("forward reverse 4fwd", m, " ")
  printf "%-8s %14s %18s %8s\n", "mode", "node manager", "wg-go<->wg-go", "ratio"
  for (i = 1; i <= 3; i++) printf "%-8s %14.3f %18.3f %8.2f\n", m[i], v["node_" m[i]], v["wggo_" m[i]], v["node_" m[i]] / v["wggo_" m[i]]
}' "$WORK/rates"
echo "the node's counters after its runs: $stats"
