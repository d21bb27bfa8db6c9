/** The header's state: paused, active, or active on a machine that has no network. */
export function StatusBadge({ active, offline = false }: { active: boolean; offline?: boolean }) {
  const noNetwork = active && offline;
  const dot = !active
    ? "bg-gray-500"
    : noNetwork
      ? "bg-amber-500"
      : "bg-emerald-500 shadow-[0_0_6px_rgba(16,185,129,0.6)]";
  const text = !active ? "text-gray-500" : noNetwork ? "text-amber-600" : "text-emerald-600";
  return (
    <span className="flex items-center gap-1.5">
      <span className={`h-2 w-2 rounded-full ${dot}`} />
      <span className={`text-xs font-medium ${text}`}>{!active ? "Paused" : noNetwork ? "No network" : "Active"}</span>
    </span>
  );
}
