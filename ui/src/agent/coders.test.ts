// @vitest-environment node
// The client's text coders give tweetnacl-util's results, refusals included, and the module's
// public names are tweetnacl-util's own functions. The ratchet's digests are Web Crypto's, and
// the random source hands out every byte once.
import { describe, expect, test } from "vitest";
import naclUtil from "tweetnacl-util";
import { decodeBase64, decodePublicKey, decodeUTF8, encodeBase64, encodeUTF8, randomBytes } from "./encoding";
import * as publicFace from "./index";
import { chainStep, chainStepNow, rootStep, sha256Hex, sha256HexNow } from "./protocol";
import { installStorage } from "./testkit";

installStorage();

const hex = (b: ArrayBuffer | Uint8Array) => [...new Uint8Array(b)].map((v) => v.toString(16).padStart(2, "0")).join("");

const outcome = (f: () => unknown) => {
  try {
    return { value: f() };
  } catch {
    return { threw: true };
  }
};

describe("text coders", () => {
  test.each([
    ["empty", ""],
    ["ASCII", "plain text"],
    ["two-byte letters", "déjà vu"],
    ["three-byte letters", "測試 \u26a0"],
    ["a pair of surrogates", "\ud83d\ude00 smile"],
    ["a byte-order mark", "\ufeffmarked"],
    ["a lone high surrogate", "bad \ud83d end"],
    ["a lone low surrogate", "bad \ude00 end"],
    ["surrogates in the wrong order", "\ude00\ud83d"],
  ])("text to bytes, %s", (_, text) => {
    expect(outcome(() => decodeUTF8(text))).toEqual(outcome(() => naclUtil.decodeUTF8(text)));
  });

  test.each([
    ["empty", []],
    ["ASCII", [0x61, 0x62]],
    ["a three-byte letter", [0xe6, 0xb8, 0xac]],
    ["a four-byte letter", [0xf0, 0x9f, 0x98, 0x80]],
    ["a byte-order mark", [0xef, 0xbb, 0xbf, 0x61]],
    ["a stray continuation byte", [0x61, 0x80]],
    ["a cut sequence", [0xe6, 0xb8]],
    ["an overlong slash", [0xc0, 0xaf]],
    ["an encoded surrogate", [0xed, 0xa0, 0x80]],
    ["above U+10FFFF", [0xf4, 0x90, 0x80, 0x80]],
  ])("bytes to text, %s", (_, bytes) => {
    const b = new Uint8Array(bytes);
    expect(outcome(() => encodeUTF8(b))).toEqual(outcome(() => naclUtil.encodeUTF8(b)));
  });

  test("long ASCII and mixed texts to bytes", () => {
    for (const text of ["a".repeat(4096), "a".repeat(4097), "b".repeat(300) + "é", "\u007f\u0080"]) {
      expect(decodeUTF8(text)).toEqual(naclUtil.decodeUTF8(text));
    }
  });

  const fill = (n: number) => Uint8Array.from({ length: n }, (_, i) => (i * 37 + 11) & 0xff);
  test.each([
    ["empty", new Uint8Array(0)],
    ["one byte", new Uint8Array([0xff])],
    ["two bytes", new Uint8Array([0, 0xfe])],
    ["three bytes", new Uint8Array([0xfb, 0xef, 0xbe])],
    ["every byte value", Uint8Array.from({ length: 256 }, (_, i) => i)],
    ["a padded message's ciphertext", fill(276)],
    ["more than one chunk of text", fill(20001)],
  ])("bytes to base64 and back, %s", (_, bytes) => {
    const text = encodeBase64(bytes);
    expect(text).toBe(naclUtil.encodeBase64(bytes));
    expect(decodeBase64(text)).toEqual(bytes);
  });

  test.each([
    ["canonical", "AAEC"],
    ["one padding character", "AAE="],
    ["two padding characters", "AA=="],
    ["trailing bits set", "AB=="],
    ["no padding", "AA"],
    ["padding in the middle", "AA==AAAA"],
    ["white space", "AAEC AAEC"],
    ["a line break", "AAEC\nAAEC"],
    ["the URL-safe alphabet", "-_-_"],
    ["only padding", "===="],
    ["empty", ""],
    ["a letter outside the alphabet", "AAE*"],
    ["a wide letter", "AA\u00e9="],
  ])("base64 to bytes, %s", (_, text) => {
    expect(outcome(() => decodeBase64(text))).toEqual(outcome(() => naclUtil.decodeBase64(text)));
    expect(outcome(() => decodePublicKey(text))).toEqual(outcome(() => naclUtil.decodeBase64(text)));
  });

  test("the public names are tweetnacl-util's", () => {
    expect(publicFace.decodeUTF8).toBe(naclUtil.decodeUTF8);
    expect(publicFace.encodeUTF8).toBe(naclUtil.encodeUTF8);
    expect(publicFace.encodeBase64).toBe(naclUtil.encodeBase64);
    expect(publicFace.decodeBase64).toBe(naclUtil.decodeBase64);
  });

  const digest = async (...parts: Uint8Array[]) => {
    const all = new Uint8Array(parts.reduce((n, p) => n + p.length, 0));
    let o = 0;
    for (const p of parts) {
      all.set(p, o);
      o += p.length;
    }
    return new Uint8Array(await crypto.subtle.digest("SHA-256", all));
  };

  test("SHA-256 digests as Web Crypto computes them", async () => {
    for (const text of ["", "abc", "x".repeat(1000), "déjà \ud83d\ude00"]) {
      const platform = hex(await crypto.subtle.digest("SHA-256", new TextEncoder().encode(text)));
      expect(await sha256Hex(text)).toBe(platform);
      expect(sha256HexNow(text)).toBe(platform);
    }
  });

  test("chain and root steps are the digests of the key with 0x01 and 0x02 appended", async () => {
    let ck = fill(32);
    for (let i = 0; i < 3; i++) {
      const now = chainStepNow(ck);
      const later = await chainStep(ck);
      expect(hex(now.nextChainKey)).toBe(hex(await digest(ck, new Uint8Array([1]))));
      expect(hex(now.messageKey)).toBe(hex(await digest(ck, new Uint8Array([2]))));
      expect([hex(later.nextChainKey), hex(later.messageKey)]).toEqual([hex(now.nextChainKey), hex(now.messageKey)]);
      ck = now.nextChainKey;
    }
    const dh = fill(32).reverse();
    const t = await digest(ck, dh);
    const r = await rootStep(ck, dh);
    expect([hex(r.newRootKey), hex(r.newChainKey)]).toEqual([hex(await digest(t, new Uint8Array([1]))), hex(await digest(t, new Uint8Array([2])))]);
  });
});

describe("random bytes", () => {
  test("small requests across several refills are all distinct and of the asked length; large ones too", () => {
    const seen = new Set<string>();
    for (let i = 0; i < 600; i++) {
      const n = [24, 180, 1, 512][i % 4];
      const b = randomBytes(n);
      expect(b.length).toBe(n);
      if (n >= 24) {
        const h = hex(b);
        expect(seen.has(h)).toBe(false);
        seen.add(h);
        expect(b.some((v) => v !== 0)).toBe(true);
      }
    }
    const big = randomBytes(5000);
    expect(big.length).toBe(5000);
    expect(new Set(big).size).toBeGreaterThan(200);
  });
});
