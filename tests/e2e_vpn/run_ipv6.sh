#!/usr/bin/env bash
# IPv6 fails closed while the VPN is up: the client's physical link has a global IPv6 address
# and default route, and while connected not one IPv6 packet of it reaches the far side of that
# link (counted there, in the internet namespace), for on-link and off-link destinations and for
# sockets bound to the interface, by ICMPv6, TCP and UDP. Neighbour and router discovery, which
# keep the address, are counted apart and may pass. After the disconnect IPv6 works again.
# usage: run_ipv6.sh SOURCE_DIR REMOTE_PROGRAM   (root; exit 77 where it cannot run)
set -uo pipefail
source "$(dirname "$0")/lib.sh"
e2e_begin "$1" "$2" v6
node_start || { fail "the node did not start"; tail -30 "$RUN/node.log"; e2e_end; exit 1; }
check "probing paused (no probe traffic beside the test's own)" jqe '.ok == true' <<<"$(invoke toggle_pause)"

# The far side of the client's link counts every IPv6 packet that arrives from it: discovery
# in a chain of its own (which ends there), everything else in the last rule.
ini ip6tables -w -N zzdisc
ini ip6tables -w -A zzdisc -j ACCEPT
for t in 133 134 135 136; do
  ini ip6tables -w -t filter -A INPUT -i toclient -p ipv6-icmp --icmpv6-type $t -j zzdisc
  ini ip6tables -w -t filter -A FORWARD -i toclient -p ipv6-icmp --icmpv6-type $t -j zzdisc
done
ini ip6tables -w -N zzseen
ini ip6tables -w -A zzseen -j RETURN
ini ip6tables -w -A INPUT -i toclient -j zzseen
ini ip6tables -w -A FORWARD -i toclient -j zzseen
seen() { ini ip6tables -w -L zzseen -v -n -x | awk '$3 == "RETURN" { print $1 }'; }
discovery() { ini ip6tables -w -L zzdisc -v -n -x | awk '$3 == "ACCEPT" { print $1 }'; }
zero() { ini ip6tables -w -Z zzseen; ini ip6tables -w -Z zzdisc; }

GW6=fd00:5eed:1::1
FAR6=$VPN_FAR_IP6
# Every kind of IPv6 traffic a program could send: prints one line per attempt that got through.
v6_traffic() {
  inc ping -6 -c 3 -i 0.2 -W 1 -q $GW6 >/dev/null 2>&1 && echo "ping on-link"
  inc ping -6 -c 3 -i 0.2 -W 1 -q $FAR6 >/dev/null 2>&1 && echo "ping off-link"
  inc ping -6 -c 3 -i 0.2 -W 1 -q -I eth0 $FAR6 >/dev/null 2>&1 && echo "ping bound to eth0"
  inc curl -s -o /dev/null --max-time 2 "http://[$FAR6]/" && echo "tcp off-link"
  inc curl -s -o /dev/null --max-time 2 --interface eth0 "http://[$FAR6]/" && echo "tcp bound to eth0"
  # TCP to the gateway (nothing listens: a refusal also means the SYN got there).
  inc curl -s -o /dev/null --max-time 2 "http://[$GW6]:81/"; [ $? = 7 ] && echo "tcp on-link"
  # UDP (a TFTP request) from a socket bound to the interface and from an unbound one.
  inc curl -s -o /dev/null --max-time 2 --interface eth0 "tftp://[$FAR6]/x"
  inc curl -s -o /dev/null --max-time 2 "tftp://[$GW6]/x"
  return 0
}

zero
before=$(v6_traffic)
echo "  before the VPN, through: $(echo $before)"
check "before: IPv6 reaches the far side (the counter counts: $(seen) packets)" test "$(seen)" -gt 10
check "before: on-link, off-link and bound traffic works" test "$(echo "$before" | wc -l)" -ge 5

r=$(invoke start_vpn '{"regionId":"eu-west-1"}' 150)
check "connected" jqe '.ok.state == "connected"' <<<"$r"
check "the IPv6 step's rules are in place" test "$(killswitch6_rules)" = 14
# Wait for the link to settle (discovery after the change), then count from zero.
sleep 1
zero
during=$(v6_traffic)
echo "  while connected, through: ${during:-nothing}"
n=$(seen)
d=$(discovery)
echo "  while connected the far side saw $n IPv6 packets beside discovery, and $d discovery packets"
check "while connected: no IPv6 packet reaches the far side ($n)" test "$n" = 0
check "while connected: no attempt got through" test -z "$during"
check "while connected: the tunnel carries traffic" tunnel_ok
inc ip6tables -w -L OUTPUT -v -n -x | sed 's/^/  | /'

r=$(invoke stop_vpn)
check "disconnected" jqe '.ok.state == "disconnected"' <<<"$r"
check "nothing left" nothing_left
zero
after=$(v6_traffic)
echo "  after the disconnect, through: $(echo $after)"
check "after: IPv6 works again" v6_ok
check "after: IPv6 reaches the far side again ($(seen) packets)" test "$(seen)" -gt 10
check "after: the same kinds of traffic work as before" test "$(echo "$after" | wc -l)" = "$(echo "$before" | wc -l)"
e2e_end
