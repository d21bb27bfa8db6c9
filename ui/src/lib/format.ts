const regionalIndicator = (letter: string) => String.fromCodePoint(0x1f1e6 + letter.charCodeAt(0) - 65);
const flagOf = (code: string) => regionalIndicator(code[0]) + regionalIndicator(code[1]);

const FLAG_CODES = [
  "US", "GB", "DE", "FR", "JP", "AU", "CA", "BR", "IN", "SG", "NL", "SE", "IR", "CN", "RU", "KR",
  "ZA", "MX", "AR", "PL", "TR", "ID", "TH", "VN", "PH", "EG", "NG", "KE", "UA", "IT", "ES",
] as const;

export const COUNTRY_FLAGS: Readonly<Record<string, string>> = Object.freeze(
  Object.fromEntries(FLAG_CODES.map((code) => [code, flagOf(code)])),
);

const GLOBE = "\u{1F30D}";

export function countryFlag(code: string | null | undefined): string {
  if (!code) return GLOBE;
  // Upper-cased keys cannot collide with the prototype's own members.
  return COUNTRY_FLAGS[code.toUpperCase()] ?? GLOBE;
}

export function formatTimeAgo(time: string | null | undefined, now: number = Date.now()): string {
  if (!time) return "Never";
  const age = now - new Date(time).getTime();
  if (Number.isNaN(age)) return "Unknown";
  const minutes = Math.floor(age / 60_000);
  if (minutes < 1) return "Just now";
  if (minutes < 60) return `${minutes}m ago`;
  return `${Math.floor(minutes / 60)}h ${minutes % 60}m ago`;
}

/** Numbers with the web view's digit grouping; anything else unchanged. */
export function formatValue(value: number | string): string {
  return typeof value === "number" ? value.toLocaleString() : value;
}
