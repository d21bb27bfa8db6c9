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

// WebKit's texts for a request that never got an answer: the page runs in WebKitGTK, whose
// fetch rejects with "Load failed" or the network library's own reason.
const WEBKIT_NETWORK = [
  "Load failed",
  "Could not connect",
  "network connection was lost",
  "Network connection lost",
  "Network is unreachable",
  "could not be found",
  "Connection refused",
  "Connection terminated unexpectedly",
];

const SHOWN: [string[], string | null][] = [
  [["SyntaxError", "JSON", "Object value"], "Relay server temporarily unavailable. Retrying..."],
  [["AbortError", "timeout", "timed out"], "Connection timed out. Retrying..."],
  [["NetworkError", "fetch failed", "Failed to fetch", ...WEBKIT_NETWORK], "Network error. Check your connection."],
];

export function shownFailure(t: string): string {
  for (const [parts, text] of SHOWN) if (parts.some((p) => t.includes(p))) return text!;
  return t.slice(0, 80);
}

const TRANSIENT = ["SyntaxError", "JSON", "Object value", "AbortError", "timeout", "Failed to fetch", "fetch failed", ...WEBKIT_NETWORK];

export function isTransient(t: string): boolean {
  return TRANSIENT.some((p) => t.includes(p));
}

/** Why a message was not sent, in the words shown under the compose box. */
export function notSentText(e: unknown): string {
  const t = failureText(e);
  const shown = shownFailure(t);
  const own = e instanceof Error ? e.message.slice(0, 80) : shown;
  return "Not sent: " + (shown === t.slice(0, 80) ? own : shown.replace(" Retrying...", ""));
}

export const NOT_CONNECTED = "Not sent: not connected to the relay.";
