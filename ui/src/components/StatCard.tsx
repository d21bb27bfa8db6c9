import type { ComponentType } from "react";
import type { IconProps } from "./icons";
import { formatValue } from "../lib/format";

export type StatCardType = "green" | "red" | "blue" | "orange";

const STYLES: Record<StatCardType, { border: string; text: string }> = {
  green: { border: "border-emerald-500/40", text: "text-emerald-600" },
  red: { border: "border-red-500/40", text: "text-red-600" },
  blue: { border: "border-blue-500/40", text: "text-blue-600" },
  orange: { border: "border-orange-500/40", text: "text-orange-600" },
};

export interface StatCardProps {
  icon: ComponentType<IconProps>;
  value: number | string;
  label: string;
  type: StatCardType;
}

export function StatCard({ icon: Icon, value, label, type }: StatCardProps) {
  const style = STYLES[type];
  return (
    <div className={`rounded-lg border ${style.border} bg-gray-50 px-3 py-2.5`}>
      <div className={`flex items-center gap-1.5 ${style.text}`}>
        <Icon size={16} />
        <span className="text-lg leading-none font-bold">{formatValue(value)}</span>
      </div>
      <div className="mt-1 text-[10px] text-gray-500">{label}</div>
    </div>
  );
}
