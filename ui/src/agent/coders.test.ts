// @vitest-environment node
// The client's text coders give tweetnacl-util's results, refusals included, and the module's
// public names are tweetnacl-util's own functions.
import { describe, expect, test } from "vitest";
import naclUtil from "tweetnacl-util";
import { decodeUTF8, encodeUTF8 } from "./encoding";
import * as publicFace from "./index";
import { sha256Hex } from "./protocol";
import { installStorage } from "./testkit";

installStorage();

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

  test("the public names are tweetnacl-util's", () => {
    expect(publicFace.decodeUTF8).toBe(naclUtil.decodeUTF8);
    expect(publicFace.encodeUTF8).toBe(naclUtil.encodeUTF8);
  });

  test("SHA-256 digests as Web Crypto computes them", async () => {
    for (const text of ["", "abc", "x".repeat(1000), "déjà \ud83d\ude00"]) {
      const platform = new Uint8Array(await crypto.subtle.digest("SHA-256", new TextEncoder().encode(text)));
      expect(await sha256Hex(text)).toBe([...platform].map((v) => v.toString(16).padStart(2, "0")).join(""));
    }
  });
});
