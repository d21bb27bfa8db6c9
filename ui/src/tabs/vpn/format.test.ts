import { describe, expect, it } from "vitest";
import { classifyVpnError, formatBytes, formatDuration, formatPackets, formatTimeLeft, orderRegions } from "./format";

const NOW = Date.parse("2026-03-01T12:00:00Z");
const at = (offsetMs: number) => new Date(NOW + offsetMs).toISOString();

describe("VPN time texts", () => {
  it.each([
    [null, "\u2014"],
    ["garbage", "\u2014"],
    [at(5_000), "\u2014"],
    [at(0), "0s"],
    [at(-59_000), "59s"],
    [at(-61_000), "1m 1s"],
    [at(-(3_600_000 + 120_000 + 5_000)), "1h 2m"],
  ])("duration since %s is %s", (connectedAt, expected) => {
    expect(formatDuration(connectedAt, NOW)).toBe(expected);
  });

  it.each([
    [null, "", false],
    ["garbage", "Expired", true],
    [at(-1), "Expired", true],
    [at(0), "Expired", true],
    [at(3_600_000), "1h 0m left", false],
    [at(3_599_000), "59m left", false],
    [at(5 * 60_000), "5m left", false],
    [at(4 * 60_000 + 59_000), "4m left", true],
    [at(59_000), "59s left", true],
  ])("time left until %s is %s (urgent %s)", (expiresAt, text, urgent) => {
    expect(formatTimeLeft(expiresAt, NOW)).toEqual({ text, urgent });
  });
});

describe("traffic texts", () => {
  it.each([
    [0, "0 MB"],
    [1, "0 KB"],
    [511, "0 KB"],
    [512, "1 KB"],
    [1_048_575, "1024 KB"],
    [1_048_576, "1.0 MB"],
    [1_073_741_823, "1024.0 MB"],
    [1_073_741_824, "1.0 GB"],
  ])("%d bytes read %s", (bytes, expected) => {
    expect(formatBytes(bytes)).toBe(expected);
  });

  it("groups packet counts", () => {
    expect(formatPackets(1234567)).toBe("1,234,567 pkts");
  });
});

describe("region order", () => {
  it("keeps auto rows first as received and sorts the rest by name", () => {
    const rows = [
      { id: "de", name: "Germany", country: "Germany", countryCode: "DE" },
      { id: "auto", name: "Auto", country: "ML Routing", countryCode: null },
      { id: "at", name: "Austria", country: "Austria", countryCode: "AT" },
      { id: "auto", name: "Zzz", country: "second auto", countryCode: null },
    ];
    expect(orderRegions(rows).map((r) => r.country)).toEqual(["ML Routing", "second auto", "Austria", "Germany"]);
  });
});

describe("VPN error texts", () => {
  it.each([
    ["Access is denied.", "admin"],
    ["Failed to bring up tunnel: Input/output error (os error 5)", "admin"],
    ["LoadLibrary failed", "driver"],
    ["wintun.dll missing", "driver"],
    ["Handshake timed out", "raw"],
  ])("%s is %s", (text, kind) => {
    const classified = classifyVpnError(text);
    expect(classified.kind).toBe(kind);
    if (kind === "raw") expect(classified.text).toBe(text);
  });

  it("uses the fixed lines", () => {
    expect(classifyVpnError("os error 5").text).toBe("VPN requires administrator privileges to create a secure tunnel.");
    expect(classifyVpnError("wintun").text).toBe("VPN driver not found. Please restart the app or reinstall Ziveve Zired.");
  });
});
