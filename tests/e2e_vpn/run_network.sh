#!/usr/bin/env bash
# The VPN while the network changes under it, end to end with the node and wireguard-go, in one
# connection (each part needs the one before it to have ended connected):
#   1. a server that sends inner packets from outside the session's AllowedIPs, and IPv6 into
#      the IPv4-only tunnel: none reaches ziveve0;
#   2. the physical link down 20 s and up again with its default route: the status says the
#      network is gone meanwhile, nothing leaks, no datagram of the tunnel enters the tunnel,
#      and traffic flows through the tunnel again within 10 s of the return;
#   3. the same with the gateway's address changed while the link was down: the host route to
#      the server follows the new gateway;
#   4. a server that stops answering: the status says so within the bound, then the status read
#      that finds the tunnel dead disconnects it.
# usage: run_network.sh SOURCE_DIR REMOTE_PROGRAM   (root; exit 77 where it cannot run)
set -uo pipefail
source "$(dirname "$0")/lib.sh"
e2e_begin "$1" "$2" nw
node_start || { fail "the node did not start"; tail -30 "$RUN/node.log"; e2e_end; exit 1; }
# Probing paused and the start-up turn (outside any tunnel) let end, so that what the far side
# logs from now on is the test's own traffic.
pause_probing
: > "$VPN_WORK/far.log"

GONE="The network connection is gone; the VPN resumes when it returns."
NEW_GW=198.18.0.254
# Datagrams of the tunnel that took the tunnel's own routes (counted before the kill switch).
inc iptables -t raw -A OUTPUT -o ziveve0 -p udp -d $VPN_SERVER_IP --dport $VPN_SERVER_PORT
inner_loops() { inc iptables -t raw -L OUTPUT -v -n -x | awk '$0 ~ /udp dpt:'$VPN_SERVER_PORT'/ { n += $1 } END { print n + 0 }'; }
notice() { jq -r '.notice // empty' <<<"$1"; }
connected_fine() { [ "$(status | jq -r '.state + (.notice // "")')" = connected ]; }

# The session's AllowedIPs: the test network, but not 198.19.99.0/24.
vpn_control POST vpn '{"allowedIps":"198.18.0.0/16, 198.19.0.0/24, ::/0"}' >/dev/null
r=$(invoke start_vpn '{"regionId":"eu-west-1"}' 150)
check "connected" jqe '.ok.state == "connected" and .ok.notice == null' <<<"$r"
SID=$(jq -r '.ok.sessionId' <<<"$r")
PUB=$(vpn_record | jq -r --arg id "$SID" '.sessions[] | select(.id == $id) | .clientPubKey')
ADDR=$(vpn_record | jq -r --arg id "$SID" '.sessions[] | select(.id == $id) | .address')
check "traffic through the tunnel" wait_for 20 "the tunnel" tunnel_ok
check "the datagrams are bound to eth0" log_has "UDP socket bound to device eth0"

# --- 1. inner packets from sources the server may not use ---
inc iptables -t raw -A PREROUTING -i ziveve0 -s 198.19.99.1
inc iptables -t raw -A PREROUTING -i ziveve0 -s $VPN_TUN_SERVER_IP
inc ip6tables -t raw -A PREROUTING -i ziveve0
raw_count() { inc "$1" -t raw -L PREROUTING -v -n -x | awk -v s="$2" '$0 ~ s { n += $1 } END { print n + 0 }'; }
ins ip addr add 198.19.99.1/32 dev wgs
ins ip -6 addr add fd00:5eed:99::1/128 dev wgs nodad
nsenter -t "$WG_PID" -m wg set wgs peer "$PUB" allowed-ips "$ADDR/32,fd00:5eed:98::/64"
ins ip -6 route add fd00:5eed:98::/64 dev wgs
ins ping -c 5 -i 0.2 -W 1 -q -I 198.19.99.1 "$ADDR" >/dev/null
ins ping -6 -c 5 -i 0.2 -W 1 -q -I fd00:5eed:99::1 fd00:5eed:98::2 >/dev/null
ins ping -c 3 -i 0.2 -W 2 -q -I $VPN_TUN_SERVER_IP "$ADDR" >/dev/null
check "the server's own address gets through (the count works)" test "$(raw_count iptables "$VPN_TUN_SERVER_IP")" -ge 3
check "no packet from 198.19.99.1 (outside AllowedIPs) reached ziveve0" test "$(raw_count iptables 198.19.99.1)" = 0
check "no IPv6 packet reached the IPv4-only ziveve0" test "$(raw_count ip6tables '')" = 0
nsenter -t "$WG_PID" -m wg set wgs peer "$PUB" allowed-ips "$ADDR/32"

# --- 2 and 3. the link down 20 s, then up; the second time with a new gateway ---
# link_down_up GATEWAY: the link down 20 s (status read every second meanwhile), then up with a
# default route via GATEWAY; the tunnel must carry traffic again within 10 s.
link_down_up() {
  local gw=$1 t0 s n fine=0 gone=0 reads=0
  : > "$WORK/during.log"
  inc ip link set eth0 down
  t0=$SECONDS
  # Traffic that wants out meanwhile: none of it may go anywhere.
  inc curl -s --max-time 18 -o /dev/null "http://$VPN_FAR_IP/" &
  sleep 2 # the watch's look after the burst of changes
  while [ $((SECONDS - t0)) -lt 20 ]; do
    s=$(status)
    echo "$s" >> "$WORK/during.log"
    reads=$((reads + 1))
    n=$(notice "$s")
    [ "$(jq -r .state <<<"$s")" = connected ] && [ -z "$n" ] && fine=$((fine + 1))
    [ "$n" = "$GONE" ] && gone=$((gone + 1))
    sleep 1
  done
  check "[gw $gw] while the link is down, no status read says connected with no notice ($fine of $reads)" test "$fine" = 0
  check "[gw $gw] every status read says the network is gone ($gone of $reads)" test "$gone" = "$reads" -a "$reads" -ge 5
  if [ "$gw" != "$VPN_GATEWAY_IP" ]; then
    ini ip addr del $VPN_GATEWAY_IP/24 dev toclient
    ini ip addr add $gw/24 dev toclient
  fi
  inc ip link set eth0 up
  inc ip route replace default via "$gw" dev eth0
  t0=$SECONDS
  check "[gw $gw] traffic through the tunnel within 10 s of the return" wait_for 10 "the tunnel" tunnel_ok
  echo "  (the tunnel carried traffic $((SECONDS - t0)) s after the return)"
  check "[gw $gw] the status says connected with no notice again" wait_for 10 "the notice to go" connected_fine
  check "[gw $gw] the host route to the server goes through $gw" \
    wait_for 10 "the host route" has_route "$VPN_SERVER_IP via $gw dev eth0"
  check "[gw $gw] traffic outside the tunnel is still dropped" physical_blocked
}
link_down_up $VPN_GATEWAY_IP
link_down_up $NEW_GW
check "no datagram of the tunnel went into the tunnel" test "$(inner_loops)" = 0
check "no \"Message too long\" in the log" test "$(log_count 'Message too long')" = 0
check "nothing reached the far side from the client's own address" far_log_lacks $VPN_CLIENT_IP
check "the refused packets are counted in the tunnel's statistics" \
  wait_for 40 "the statistics line" log_has "packets from the server refused: source outside its allowed addresses"

# --- 4. a server that stops answering ---
nsenter -t "$WG_PID" -m wg set wgs peer "$PUB" remove
inc ping -c 90 -i 1 -W 1 -q $VPN_TUN_SERVER_IP >/dev/null 2>&1 &
PINGER=$!
t0=$SECONDS first_notice= gone_at=
while [ $((SECONDS - t0)) -lt 90 ]; do
  s=$(status)
  st=$(jq -r .state <<<"$s")
  n=$(notice "$s")
  if [ -z "$first_notice" ] && [[ $n == "The VPN server has not answered for "*" seconds." ]]; then
    first_notice=$((SECONDS - t0))
    echo "  notice after $first_notice s: $n"
  fi
  [ "$st" = disconnected ] && { gone_at=$((SECONDS - t0)); break; }
  sleep 1
done
kill "$PINGER" 2>/dev/null
check "the silent server's notice came within 20 s (${first_notice:-never})" test -n "$first_notice" -a "${first_notice:-99}" -le 20
# Dead from 30 s of silence on; the status read that finds it so also runs the teardown.
check "then a status read disconnected the dead tunnel within 60 s (${gone_at:-never})" test -n "$gone_at" -a "${gone_at:-99}" -le 60
check "with the unhealthy warning" log_has "Tunnel unhealthy (sending but receiving nothing), auto-disconnecting"
check "nothing left" nothing_left
e2e_end
