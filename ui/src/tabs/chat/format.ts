// Small pure helpers of the chat tab.

export const DID_PREFIX = "did:ziveve:";

export function shortDid(did: string, n = 16): string {
  return did.slice(0, n);
}

export function badgeText(n: number): string {
  return n > 9 ? "9+" : String(n);
}

/** Short time of a contact's last message, relative to `now`. */
export function formatContactTime(timestamp: string, now: number = Date.now()): string {
  if (!timestamp) return "";
  const t = Date.parse(timestamp);
  if (Number.isNaN(t)) return "";
  const d = now - t;
  if (d < 60_000) return "now";
  if (d < 3_600_000) return `${Math.floor(d / 60_000)}m`;
  const date = new Date(t);
  if (d < 86_400_000) return date.toLocaleTimeString([], { hour: "2-digit", minute: "2-digit" });
  if (d < 604_800_000) return date.toLocaleDateString([], { weekday: "short" });
  return date.toLocaleDateString([], { month: "short", day: "numeric" });
}

export function bubbleTime(timestamp: string): string {
  if (!timestamp) return "";
  const t = Date.parse(timestamp);
  return Number.isNaN(t) ? "" : new Date(t).toLocaleTimeString([], { hour: "2-digit", minute: "2-digit" });
}

/** The text of a bootstrap failure: a page error's type and message, or a node refusal as it came. */
export function failureText(e: unknown): string {
  if (typeof e === "string") return e;
  if (e instanceof Error) return `${e.name}: ${e.message}`;
  return String(e);
}

const SHOWN: [string[], string | null][] = [
  [["SyntaxError", "JSON", "Object value"], "Relay server temporarily unavailable. Retrying..."],
  [["AbortError", "timeout", "timed out"], "Connection timed out. Retrying..."],
  [["NetworkError", "fetch failed", "Failed to fetch"], "Network error. Check your connection."],
];

export function shownFailure(t: string): string {
  for (const [parts, text] of SHOWN) if (parts.some((p) => t.includes(p))) return text!;
  return t.slice(0, 80);
}

const TRANSIENT = ["SyntaxError", "JSON", "Object value", "AbortError", "timeout", "Failed to fetch", "fetch failed"];

export function isTransient(t: string): boolean {
  return TRANSIENT.some((p) => t.includes(p));
}
