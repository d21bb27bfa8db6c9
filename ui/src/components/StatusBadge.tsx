export function StatusBadge({ active }: { active: boolean }) {
  return (
    <span className="flex items-center gap-1.5">
      <span
        className={`h-2 w-2 rounded-full ${
          active ? "bg-emerald-500 shadow-[0_0_6px_rgba(16,185,129,0.6)]" : "bg-gray-500"
        }`}
      />
      <span className={`text-xs font-medium ${active ? "text-emerald-600" : "text-gray-500"}`}>
        {active ? "Active" : "Paused"}
      </span>
    </span>
  );
}
