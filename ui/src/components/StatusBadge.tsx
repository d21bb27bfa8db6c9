/**
 * The header's state, as the node is now: paused (by the user or by the VPN: what they chose
 * or what the VPN needs holds whatever else does), not registered yet (nothing runs; the
 * dashboard says why), active on a machine that has no network, or active.
 */
export function StatusBadge({
  active,
  offline = false,
  registered = true,
}: {
  active: boolean;
  offline?: boolean;
  registered?: boolean;
}) {
  const kind = !active ? "paused" : !registered ? "unregistered" : offline ? "offline" : "active";
  const dot = {
    unregistered: "bg-amber-500",
    paused: "bg-gray-500",
    offline: "bg-amber-500",
    active: "bg-emerald-500 shadow-[0_0_6px_rgba(16,185,129,0.6)]",
  }[kind];
  const text = { unregistered: "text-amber-600", paused: "text-gray-500", offline: "text-amber-600", active: "text-emerald-600" }[kind];
  const label = { unregistered: "Not registered", paused: "Paused", offline: "No network", active: "Active" }[kind];
  return (
    <span className="flex items-center gap-1.5">
      <span className={`h-2 w-2 rounded-full ${dot}`} />
      <span className={`text-xs font-medium ${text}`}>{label}</span>
    </span>
  );
}
