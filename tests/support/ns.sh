# Signals for the end-to-end scripts' own processes. A process number kept from earlier (a start
# that has since ended and been reaped) may by now name another process of the machine, another
# test's among them, so a number is signalled only while it is a process of the script's own
# network namespace.
#   ns_signal NAMESPACE SIGNAL PID...
ns_signal() {
  local ns=$1 sig=$2 p
  shift 2
  for p in "$@"; do
    [ "$(ip netns identify "$p" 2>/dev/null)" = "$ns" ] && kill "$sig" "$p" 2>/dev/null
  done
  return 0
}
