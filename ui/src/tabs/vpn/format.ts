import type { VpnRegionResponse } from "../../lib/types";

export const TRANSITIONAL_STATES = ["provisioning", "connecting", "disconnecting"] as const;

export function isTransitional(state: string | null | undefined): boolean {
  return (TRANSITIONAL_STATES as readonly string[]).includes(state ?? "");
}

/** "auto" rows first in received order, then the rest by name in the locale's order. */
export function orderRegions(regions: readonly VpnRegionResponse[]): VpnRegionResponse[] {
  const auto = regions.filter((r) => r.id === "auto");
  const rest = regions.filter((r) => r.id !== "auto").sort((a, b) => a.name.localeCompare(b.name));
  return [...auto, ...rest];
}

export function formatDuration(connectedAt: string | null | undefined, now: number = Date.now()): string {
  if (!connectedAt) return "\u2014";
  const start = new Date(connectedAt).getTime();
  if (Number.isNaN(start) || start > now) return "\u2014";
  const s = Math.floor((now - start) / 1000);
  const m = Math.floor(s / 60);
  const h = Math.floor(m / 60);
  if (h > 0) return `${h}h ${m % 60}m`;
  if (m > 0) return `${m}m ${s % 60}s`;
  return `${s}s`;
}

export interface TimeLeft {
  text: string;
  urgent: boolean;
}

export function formatTimeLeft(expiresAt: string | null | undefined, now: number = Date.now()): TimeLeft {
  if (!expiresAt) return { text: "", urgent: false };
  const end = new Date(expiresAt).getTime();
  if (Number.isNaN(end) || end <= now) return { text: "Expired", urgent: true };
  const s = Math.floor((end - now) / 1000);
  const m = Math.floor(s / 60);
  const h = Math.floor(m / 60);
  if (h > 0) return { text: `${h}h ${m % 60}m left`, urgent: false };
  if (m > 0) return { text: `${m}m left`, urgent: m < 5 };
  return { text: `${s}s left`, urgent: true };
}

export function formatBytes(bytes: number): string {
  if (!bytes) return "0 MB";
  const mb = bytes / 1_048_576;
  if (mb >= 1024) return `${(mb / 1024).toFixed(1)} GB`;
  if (mb >= 1) return `${mb.toFixed(1)} MB`;
  return `${Math.round(mb * 1024)} KB`;
}

export function formatPackets(packets: number): string {
  return `${packets.toLocaleString()} pkts`;
}

export type ClassifiedError =
  | { kind: "admin"; text: string }
  | { kind: "driver"; text: string }
  | { kind: "cleanup"; text: string }
  | { kind: "raw"; text: string };

// The node's text for a teardown or start-up clean-up that could not remove everything.
export const CLEANUP_INCOMPLETE = "VPN clean-up incomplete: ";
export const CLEANUP_HINT = "The network may be blocked until the clean-up completes. Disconnect runs it again.";

export function isCleanupPending(error: string | null | undefined): boolean {
  return !!error && error.includes(CLEANUP_INCOMPLETE);
}

export function classifyVpnError(error: string): ClassifiedError {
  if (isCleanupPending(error)) return { kind: "cleanup", text: error };
  if (error.includes("Access is denied") || error.includes("os error 5")) {
    return { kind: "admin", text: "VPN requires administrator privileges to create a secure tunnel." };
  }
  if (error.includes("LoadLibrary") || error.includes("wintun")) {
    return { kind: "driver", text: "VPN driver not found. Please restart the app or reinstall Ziveve Zired." };
  }
  return { kind: "raw", text: error };
}
