// @vitest-environment node
// The event-stream parser: framing rules, and the same events however the bytes are cut.
import { describe, expect, test } from "vitest";
import { EventStreamParser, type StreamEvent } from "./sse";
import { installStorage } from "./testkit";

// The shared test set-up clears the page's local storage after each test.
installStorage();

const enc = new TextEncoder();

function parseAll(text: string, cuts: number[] = []): StreamEvent[] {
  const bytes = enc.encode(text);
  const p = new EventStreamParser();
  const out: StreamEvent[] = [];
  let at = 0;
  for (const c of [...cuts, bytes.length]) {
    out.push(...p.feed(bytes.slice(at, c)));
    at = c;
  }
  return out;
}

describe("event stream framing", () => {
  test.each([
    ["one named event", "id: 1\nevent: message\ndata: {}\n\n", [{ name: "message", data: "{}", id: "1" }]],
    ["data lines joined with a line feed", "event: message\ndata: a\ndata: b\n\n", [{ name: "message", data: "a\nb", id: "" }]],
    ["a nameless event keeps its data but has no name", "data: x\n\n", [{ name: "", data: "x", id: "" }]],
    ["fields without their blank are ignored", "event:message\ndata:x\n\n", []],
    ["a carriage return never ends an event", "event: message\r\ndata: x\r\n\r\n", []],
    ["an empty line before any field changes nothing", "\n\nevent: reconnect\n\n", [{ name: "reconnect", data: null, id: "" }]],
    ["an unfinished event is held back", "event: message\ndata: x\n", []],
    ["unknown fields are ignored", ": comment\nretry: 5\nevent: message\ndata: y\n\n", [{ name: "message", data: "y", id: "" }]],
  ])("%s", (_, text, events) => {
    expect(parseAll(text)).toEqual(events);
  });

  test("the same events come out wherever the reads are cut, multi-byte characters included", () => {
    const text = Array.from({ length: 20 }, (_, i) => `id: m-${i}\nevent: message\ndata: {"n":${i},"t":"ü€𝄞 ${"x".repeat(i)}"}\n\n`).join("");
    const whole = parseAll(text);
    expect(whole).toHaveLength(20);
    const len = enc.encode(text).length;
    let seed = 12345;
    const rand = () => (seed = (seed * 1103515245 + 12345) % 2 ** 31) / 2 ** 31;
    for (let round = 0; round < 200; round++) {
      const cuts = Array.from({ length: 1 + Math.floor(rand() * 30) }, () => Math.floor(rand() * len)).sort((a, b) => a - b);
      expect(parseAll(text, cuts)).toEqual(whole);
    }
    expect(parseAll(text, Array.from({ length: len - 1 }, (_, i) => i + 1))).toEqual(whole);
  });
});
