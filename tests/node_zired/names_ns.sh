#!/usr/bin/env bash
# Runs the probe tests of names that only the HTTP client looks up, in a network namespace of
# their own: loopback and a link with a default route (so the machine counts as online), and a
# resolver configuration that names a loopback server nobody runs, so every name outside the
# hosts file fails at once and no query ever leaves.
# usage: names_ns.sh TEST_BINARY
set -uo pipefail
BIN=$1
if [ "$(id -u)" != 0 ]; then echo "SKIP: needs root for a network namespace"; exit 77; fi
command -v ip >/dev/null || { echo "SKIP: ip is not installed"; exit 77; }
NS=zztruthnames$$
cleanup() {
  ip netns pids "$NS" 2>/dev/null | xargs -r kill -9 2>/dev/null
  ip netns del "$NS" 2>/dev/null
  rm -rf "/etc/netns/$NS"
}
trap cleanup EXIT
ip netns add "$NS" || { echo "SKIP: cannot create a network namespace"; exit 77; }
ip -n "$NS" link set lo up
ip -n "$NS" link add zzn0 type veth peer name zzn1
ip -n "$NS" addr add 198.18.11.2/24 dev zzn0
ip -n "$NS" link set zzn0 up
ip -n "$NS" link set zzn1 up
ip -n "$NS" route add default via 198.18.11.1 dev zzn0
mkdir -p "/etc/netns/$NS"
printf 'nameserver 127.0.0.1\noptions timeout:1 attempts:1\n' > "/etc/netns/$NS/resolv.conf"
printf '127.0.0.1 localhost\n::1 localhost\n' > "/etc/netns/$NS/hosts"
ip netns exec "$NS" env ZZ_PROBE_NAMES_NS=1 "$BIN" --gtest_filter='ProbeTest.NamesTheClientCannotResolveGiveDnsRows'
