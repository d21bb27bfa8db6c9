import { describe, expect, it } from "vitest";
import { COUNTRY_FLAGS, countryFlag, formatTimeAgo, formatValue } from "./format";

const NOW = Date.parse("2026-03-01T12:00:00Z");
const ago = (ms: number) => new Date(NOW - ms).toISOString();

describe("formatTimeAgo", () => {
  it.each([
    [null, "Never"],
    [undefined, "Never"],
    ["", "Never"],
    ["not a time", "Unknown"],
    [ago(30_000), "Just now"],
    [new Date(NOW + 3_600_000).toISOString(), "Just now"],
    [ago(60_000), "1m ago"],
    [ago(59 * 60_000 + 59_000), "59m ago"],
    [ago(60 * 60_000), "1h 0m ago"],
    [ago(125 * 60_000), "2h 5m ago"],
    [ago(50 * 3_600_000), "50h 0m ago"],
    // the node writes nanoseconds and an explicit offset
    ["2026-03-01T11:54:59.123456789+00:00", "5m ago"],
  ])("%s gives %s", (time, expected) => {
    expect(formatTimeAgo(time, NOW)).toBe(expected);
  });
});

describe("countryFlag", () => {
  it.each([
    ["us", "\u{1F1FA}\u{1F1F8}"],
    ["US", "\u{1F1FA}\u{1F1F8}"],
    ["es", "\u{1F1EA}\u{1F1F8}"],
    ["XX", "\u{1F30D}"],
    ["", "\u{1F30D}"],
    [null, "\u{1F30D}"],
    [undefined, "\u{1F30D}"],
    ["constructor", "\u{1F30D}"],
    ["__proto__", "\u{1F30D}"],
  ])("%s gives %s", (code, expected) => {
    expect(countryFlag(code)).toBe(expected);
  });

  it("knows exactly the 31 listed countries, each as its two regional indicators", () => {
    const codes = Object.keys(COUNTRY_FLAGS);
    expect(codes).toHaveLength(31);
    expect(codes.slice(0, 3)).toEqual(["US", "GB", "DE"]);
    for (const code of codes) {
      const points = [...COUNTRY_FLAGS[code]].map((c) => c.codePointAt(0)! - 0x1f1e6 + 65);
      expect(String.fromCharCode(...points)).toBe(code);
    }
  });
});

describe("formatValue", () => {
  it("groups digits of numbers and leaves text alone", () => {
    expect(formatValue(12345)).toBe("12,345");
    expect(formatValue(0)).toBe("0");
    expect(formatValue("\u2014")).toBe("\u2014");
  });
});
