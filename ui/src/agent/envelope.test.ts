// @vitest-environment node
// The envelope and body texts made by hand are JSON.stringify's, whatever the addresses hold.
import { expect, test } from "vitest";
import { envelopeText } from "./send";
import { jsonNumber, jsonString } from "./protocol";
import { installStorage } from "./testkit";

installStorage();

const odd = ["", "did:ziveve:alice", 'quo"te', "back\\slash", "tab\there", "nl\n", "\u0000\u001f", "\u007f\u0080é", "\ud83d\ude00", "lone \ud83d", "lone \ude00", "\u2028\u2029", "</script>"];

test("a text is written as JSON.stringify writes it", () => {
  for (const s of odd) expect(jsonString(s), JSON.stringify(s)).toBe(JSON.stringify(s));
});

test("a number is written as JSON.stringify writes it", () => {
  for (const n of [0, -0, 1, 65535, 4294967295, 2 ** 53, 0.5, -3, NaN, Infinity, -Infinity]) expect(jsonNumber(n)).toBe(JSON.stringify(n));
});

test("an envelope's text is JSON.stringify of its record, keys in order, with and without the optional keys", () => {
  for (const from of odd) {
    for (const to of odd) {
      for (const [pq, dh, pn] of [
        [undefined, undefined, 0],
        ["cHE=", undefined, 0],
        [undefined, "ZGg=", 7],
        ["cHE=", "ZGg=", Infinity],
        ["", "ZGg=", 0],
      ] as [string | undefined, string | undefined, number][]) {
        const record: Record<string, unknown> = { from, to, timestamp: "2026-12-16T22:30:00.000Z", nonce: "bm9uY2U=", ciphertext_hash: "ab".repeat(32), ratchet_step: 12 };
        if (pq) record.pq_ciphertext = pq;
        if (dh !== undefined) {
          record.dh_ratchet_key = dh;
          record.pn = pn;
        }
        expect(envelopeText(from, to, "2026-12-16T22:30:00.000Z", "bm9uY2U=", "ab".repeat(32), 12, pq, dh, pn)).toBe(JSON.stringify(record));
      }
    }
  }
});
