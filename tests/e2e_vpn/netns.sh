# The test network of the VPN, made of three network namespaces joined by veth pairs; nothing
# of it touches the machine's own namespace, and none of it has a way out to the real world.
# Sourced by the end-to-end tests, scripts/try-vpn and the VPN benchmarks.
#
#   client   the node's side: eth0 198.18.0.2/24, fd00:5eed:1::2/64, default routes via the
#            internet namespace; its own hosts file, trust store and resolver file
#   internet the world outside: routes between client and server, and the far web servers
#            (198.18.3.1 and fd00:5eed:3::1, HTTP on 80 and HTTPS on 443) that log every
#            request with the address it came from
#   server   the VPN server: eth0 198.18.1.1/24; wireguard-go on wgs (198.19.0.1/24, UDP
#            51820) NATing its clients out to the internet; the service stand-in at 198.18.2.1
#            (HTTPS 443, as api.ziveve.net and ipapi.co); a name server at 198.19.0.1, reached
#            only through the tunnel, answering every name with 198.18.3.1
#
#   vpn_net_up SOURCE_DIR WORK_DIR TAG   makes it all; sets NS_C NS_I NS_S WG_PID ...
#   vpn_net_down                         removes it all (also what an earlier run left)
# Needs root, ip, wireguard-go, wg, unshare, nsenter, iptables, node, openssl.

VPN_SERVER_IP=198.18.1.1
VPN_SERVER_PORT=51820
VPN_SERVICE_IP=198.18.2.1
VPN_FAR_IP=198.18.3.1
VPN_FAR_IP6=fd00:5eed:3::1
VPN_TUN_SERVER_IP=198.19.0.1
VPN_CLIENT_IP=198.18.0.2
VPN_GATEWAY_IP=198.18.0.1

vpn_log() { echo "netns: $*" >&2; }

_vpn_wait_file() { # FILE SECONDS: until FILE is non-empty
  local i
  for i in $(seq $(($2 * 10))); do [ -s "$1" ] && return 0; sleep 0.1; done
  return 1
}

# Every target name of the node's probe list, so probes reach the far web servers.
vpn_target_domains() {
  sed -n 's/.*t("https:\/\/[^"]*", "\([^"]*\)", "[a-z]*").*/\1/p' "$1/src/zired/batch.cpp"
}

_vpn_certs() { # WORK SANS...
  local w=$1; shift
  local ec=(-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes)
  openssl req -x509 "${ec[@]}" -keyout "$w/ca.key" -out "$w/ca.pem" -days 3 -subj "/CN=Zired VPN Test CA" \
    -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign 2>/dev/null || return 1
  local san="subjectAltName=IP:$VPN_SERVICE_IP,IP:$VPN_FAR_IP"
  local d
  for d in "$@"; do san="$san,DNS:$d"; done
  echo "$san" > "$w/leaf.ext"
  openssl req -new "${ec[@]}" -keyout "$w/leaf.key" -out "$w/leaf.csr" -subj "/CN=$VPN_SERVICE_IP" 2>/dev/null &&
    openssl x509 -req -in "$w/leaf.csr" -CA "$w/ca.pem" -CAkey "$w/ca.key" -CAcreateserial -out "$w/leaf.pem" \
      -days 3 -extfile "$w/leaf.ext" 2>/dev/null
}

vpn_net_down() {
  local ns p
  for ns in ${NS_C:-} ${NS_I:-} ${NS_S:-}; do
    [ -e "/var/run/netns/$ns" ] || continue
    for p in $(ip netns pids "$ns" 2>/dev/null); do kill "$p" 2>/dev/null; done
  done
  sleep 0.3
  for ns in ${NS_C:-} ${NS_I:-} ${NS_S:-}; do
    [ -e "/var/run/netns/$ns" ] || continue
    for p in $(ip netns pids "$ns" 2>/dev/null); do kill -9 "$p" 2>/dev/null; done
    ip netns del "$ns" 2>/dev/null
    rm -rf "/etc/netns/$ns"
  done
}

vpn_net_up() {
  local src=$1 work=$2 tag=$3
  NS_C=vpne2e-c$tag NS_I=vpne2e-i$tag NS_S=vpne2e-s$tag
  VPN_WORK=$work
  vpn_net_down
  mkdir -p "$work"
  local ns
  for ns in "$NS_C" "$NS_I" "$NS_S"; do
    ip netns add "$ns" || { vpn_log "cannot create namespace $ns"; return 1; }
    ip -n "$ns" link set lo up
  done
  # client <-> internet <-> server
  ip -n "$NS_C" link add eth0 type veth peer name toclient netns "$NS_I" || return 1
  ip -n "$NS_S" link add eth0 type veth peer name toserver netns "$NS_I" || return 1
  ip -n "$NS_C" addr add $VPN_CLIENT_IP/24 dev eth0
  ip -n "$NS_C" -6 addr add fd00:5eed:1::2/64 dev eth0 nodad
  ip -n "$NS_I" addr add $VPN_GATEWAY_IP/24 dev toclient
  ip -n "$NS_I" -6 addr add fd00:5eed:1::1/64 dev toclient nodad
  ip -n "$NS_I" addr add 198.18.1.2/24 dev toserver
  ip -n "$NS_I" -6 addr add fd00:5eed:2::2/64 dev toserver nodad
  ip -n "$NS_S" addr add $VPN_SERVER_IP/24 dev eth0
  ip -n "$NS_S" -6 addr add fd00:5eed:2::1/64 dev eth0 nodad
  for ns in "$NS_C:eth0" "$NS_I:toclient" "$NS_I:toserver" "$NS_S:eth0"; do
    ip -n "${ns%%:*}" link set "${ns#*:}" up
  done
  ip -n "$NS_C" route add default via $VPN_GATEWAY_IP dev eth0
  ip -n "$NS_C" -6 route add default via fd00:5eed:1::1 dev eth0
  ip -n "$NS_S" route add default via 198.18.1.2 dev eth0
  ip -n "$NS_S" -6 route add default via fd00:5eed:2::2 dev eth0
  # The far web servers and the service have addresses of their own on loopback.
  ip -n "$NS_I" addr add $VPN_FAR_IP/32 dev lo
  ip -n "$NS_I" -6 addr add $VPN_FAR_IP6/128 dev lo
  ip -n "$NS_I" route add 198.18.2.0/24 via $VPN_SERVER_IP
  ip -n "$NS_S" addr add $VPN_SERVICE_IP/32 dev lo
  for ns in "$NS_I" "$NS_S"; do
    ip netns exec "$ns" sysctl -qw net.ipv4.ip_forward=1 net.ipv6.conf.all.forwarding=1
  done

  # Names, trust store and resolver file of the client namespace.
  local domains
  domains=$(vpn_target_domains "$src")
  _vpn_certs "$work" api.ziveve.net ipapi.co far.test $domains $(for d in $domains; do echo "www.$d web.$d"; done) ||
    { vpn_log "certificates failed"; return 1; }
  mkdir -p "/etc/netns/$NS_C/ssl/certs"
  [ -f /etc/ssl/openssl.cnf ] && cp /etc/ssl/openssl.cnf "/etc/netns/$NS_C/ssl/"
  cp "$work/ca.pem" "/etc/netns/$NS_C/ssl/certs/ca-certificates.crt"
  {
    echo "127.0.0.1 localhost"
    echo "$VPN_SERVICE_IP api.ziveve.net ipapi.co"
    echo "$VPN_FAR_IP far.test"
    echo "$VPN_FAR_IP6 far6.test"
    for d in $domains; do echo "$VPN_FAR_IP $d www.$d web.$d"; done
  } > "/etc/netns/$NS_C/hosts"
  # No name server until the VPN sets one: this address answers nothing.
  printf 'nameserver %s\noptions timeout:1 attempts:1\n' $VPN_GATEWAY_IP > "/etc/netns/$NS_C/resolv.conf"

  # wireguard-go with its control socket in a /run of its own, so nothing shows on the machine.
  (umask 077 && wg genkey > "$work/server.key") && wg pubkey < "$work/server.key" > "$work/server.pub"
  ip netns exec "$NS_S" unshare --mount --propagation private sh -c \
    'mount -t tmpfs tmpfs /run && exec wireguard-go -f wgs' > "$work/wireguard-go.log" 2>&1 &
  WG_PID=$!
  "$src/tests/support/wireguard-go-wait" "$NS_S" wgs 30  # up to 30 s on a loaded machine
  nsenter -t "$WG_PID" -m wg set wgs listen-port $VPN_SERVER_PORT private-key "$work/server.key" ||
    { vpn_log "wireguard-go did not start"; cat "$work/wireguard-go.log" >&2; return 1; }
  ip -n "$NS_S" addr add $VPN_TUN_SERVER_IP/24 dev wgs
  ip -n "$NS_S" link set wgs up
  ip netns exec "$NS_S" iptables -w -t nat -A POSTROUTING -s 198.19.0.0/24 -o eth0 -j MASQUERADE

  # The service stand-in, telling wireguard-go about each session's client key.
  cat > "$work/vpn-config.json" <<EOF
{"endpoint":"$VPN_SERVER_IP:$VPN_SERVER_PORT","serverPublicKey":"$(cat "$work/server.pub")",
 "wg":["nsenter","-t","$WG_PID","-m","wg"],"wgInterface":"wgs","clientNetwork":"198.19.0.0/24",
 "dns":["$VPN_TUN_SERVER_IP"]}
EOF
  ip netns exec "$NS_S" node "$src/tests/service/server.js" --host $VPN_SERVICE_IP --port 443 \
    --tls-key "$work/leaf.key" --tls-cert "$work/leaf.pem" --vpn-config "$work/vpn-config.json" \
    > "$work/service.json" 2> "$work/service.err" &
  SERVICE_PID=$!
  ip netns exec "$NS_S" node "$src/tests/e2e_vpn/far.js" --log "$work/tunnel-side.log" \
    --http $VPN_TUN_SERVER_IP:8080 --dns $VPN_TUN_SERVER_IP --dns-answer $VPN_FAR_IP \
    > "$work/tunnel-side.out" 2>&1 &
  TUNNEL_SIDE_PID=$!
  ip netns exec "$NS_I" node "$src/tests/e2e_vpn/far.js" --log "$work/far.log" \
    --http $VPN_FAR_IP:80 --http "[$VPN_FAR_IP6]:80" --https $VPN_FAR_IP:443 \
    --tls-key "$work/leaf.key" --tls-cert "$work/leaf.pem" > "$work/far.out" 2>&1 &
  FAR_PID=$!
  _vpn_wait_file "$work/service.json" 10 || { vpn_log "service stand-in did not start"; cat "$work/service.err" >&2; return 1; }
  _vpn_wait_file "$work/far.out" 10 && _vpn_wait_file "$work/tunnel-side.out" 10 ||
    { vpn_log "far servers did not start"; cat "$work/far.out" "$work/tunnel-side.out" >&2; return 1; }
  : > "$work/far.log"
  : > "$work/tunnel-side.log"
  # The client must not reach the far side's tunnel address except through the tunnel.
  if ip netns exec "$NS_C" ping -c1 -W1 $VPN_TUN_SERVER_IP >/dev/null 2>&1; then
    vpn_log "the tunnel's server address is reachable outside the tunnel"; return 1
  fi
  ip netns exec "$NS_C" ping -c1 -W2 $VPN_FAR_IP >/dev/null || { vpn_log "client cannot reach the internet namespace"; return 1; }
  return 0
}

# Commands in the namespaces.
inc() { ip netns exec "$NS_C" "$@"; }
ins() { ip netns exec "$NS_S" "$@"; }
ini() { ip netns exec "$NS_I" "$@"; }
# The service stand-in's control routes, asked inside the server namespace (whatever the
# client's routes and kill switch do).
vpn_control() { # METHOD WHAT [BODY]
  ins curl -s --max-time 10 --cacert "$VPN_WORK/ca.pem" --resolve api.ziveve.net:443:$VPN_SERVICE_IP -X "$1" \
    ${3:+-H 'Content-Type: application/json' --data "$3"} "https://api.ziveve.net/__stand-in/$2"
}
