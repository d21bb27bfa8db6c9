// @vitest-environment node
// Sealing and opening on laid-out buffers give tweetnacl's secretbox results, refusals included;
// reused rooms come zeroed; texts signed and checked from rooms give tweetnacl's results.
import { describe, expect, test } from "vitest";
import nacl from "tweetnacl";
import { BOX_AT, PLAIN_AT, openAt, sealAt } from "./box";
import { decodeBase64After, encodeBase64 } from "./encoding";
import { signText, verifyText } from "./ed25519";
import { giveRoom, takeRoom } from "./rooms";
import { installStorage } from "./testkit";

installStorage();

const bytes = (n: number, seed: number) => Uint8Array.from({ length: n }, (_, i) => (i * 131 + seed * 7 + 3) & 0xff);
const key = bytes(32, 1);
const nonce = bytes(24, 2);

function laidOut(plain: Uint8Array, front: number): Uint8Array {
  const room = new Uint8Array(PLAIN_AT + plain.length).fill(front);
  room.set(plain, PLAIN_AT);
  return room;
}

function roomOf(box: Uint8Array): Uint8Array {
  const room = new Uint8Array(BOX_AT + box.length).fill(0xaa);
  room.set(box, BOX_AT);
  return room;
}

const outcome = (f: () => unknown) => {
  try {
    const v = f();
    return { value: v === null ? null : encodeBase64(v as Uint8Array) };
  } catch (e) {
    return { threw: (e as Error).message };
  }
};

describe("secretbox on laid-out buffers", () => {
  test.each([0, 1, 15, 16, 17, 63, 64, 65, 260, 1028])("%i plaintext bytes seal as nacl.secretbox does, whatever lies in front", (n) => {
    const plain = bytes(n, n);
    const sealed = sealAt(laidOut(plain, 0xff), nonce, key);
    expect(encodeBase64(sealed)).toBe(encodeBase64(nacl.secretbox(plain, nonce, key)));
    expect(encodeBase64(openAt(roomOf(sealed), nonce, key)!)).toBe(encodeBase64(plain));
  });

  const good = nacl.secretbox(bytes(100, 9), nonce, key);
  const flipped = (at: number) => {
    const b = good.slice();
    b[at] ^= 1;
    return b;
  };
  test.each([
    ["a good box", good, key, nonce],
    ["a flipped tag byte", flipped(3), key, nonce],
    ["a flipped body byte", flipped(40), key, nonce],
    ["another key", good, bytes(32, 5), nonce],
    ["a box shorter than its tag", good.subarray(0, 15), key, nonce],
    ["a bare tag", good.subarray(0, 16), key, nonce],
    ["an empty box", new Uint8Array(0), key, nonce],
    ["a short key", good, bytes(31, 1), nonce],
    ["a short nonce", good, key, bytes(23, 2)],
  ])("opening %s as nacl.secretbox.open does", (_, box, k, n) => {
    expect(outcome(() => openAt(roomOf(box), n, k))).toEqual(outcome(() => nacl.secretbox.open(box, n, k)));
  });

  test("bad key and nonce sizes are refused on sealing with tweetnacl's errors", () => {
    const plain = bytes(10, 1);
    expect(outcome(() => sealAt(laidOut(plain, 0), nonce, bytes(16, 1)))).toEqual(outcome(() => nacl.secretbox(plain, nonce, bytes(16, 1))));
    expect(outcome(() => sealAt(laidOut(plain, 0), bytes(8, 1), key))).toEqual(outcome(() => nacl.secretbox(plain, bytes(8, 1), key)));
  });

  test("a ciphertext decoded after the room opens", () => {
    const box = nacl.secretbox(bytes(50, 4), nonce, key);
    const room = decodeBase64After(encodeBase64(box), BOX_AT);
    expect([...room.subarray(0, BOX_AT)]).toEqual(new Array(BOX_AT).fill(0));
    expect(encodeBase64(openAt(room, nonce, key)!)).toBe(encodeBase64(bytes(50, 4)));
  });
});

describe("reused rooms", () => {
  test("a room comes zeroed however its buffer was used before, and a buffer given twice is kept once", () => {
    const a = takeRoom(300);
    a.fill(7);
    giveRoom(a);
    giveRoom(a);
    const b = takeRoom(400);
    const c = takeRoom(400);
    expect(b.length).toBe(400);
    expect(b.every((v) => v === 0)).toBe(true);
    expect(b.buffer).not.toBe(c.buffer);
    b.fill(1);
    expect(c.every((v) => v === 0)).toBe(true);
    giveRoom(b);
    giveRoom(c);
  });
});

describe("signing and checking texts", () => {
  test.each([
    ["an ASCII envelope", '{"from":"did:ziveve:a","to":"did:ziveve:b","nonce":"' + "x".repeat(32) + '"}'],
    ["a text that is not ASCII", '{"to":"did:ziveve:bé"}'],
    ["an empty text", ""],
  ])("%s: the signature is tweetnacl's, checks, and a changed text fails", async (_, text) => {
    const pair = nacl.sign.keyPair();
    const bytes = new TextEncoder().encode(text);
    // The first call of a key imports it; the later ones take the quick road.
    for (let i = 0; i < 3; i++) {
      const sig = await signText(text, pair.secretKey);
      expect(encodeBase64(sig)).toBe(encodeBase64(nacl.sign.detached(bytes, pair.secretKey)));
      expect(await verifyText(text, sig, pair.publicKey)).toBe(true);
      expect(await verifyText(text + " ", sig, pair.publicKey)).toBe(false);
      const other = sig.slice();
      other[5] ^= 1;
      expect(await verifyText(text, other, pair.publicKey)).toBe(false);
    }
  });

  test("the platform keeps its own copy of the bytes it is given", async () => {
    const pair = nacl.sign.keyPair();
    const bytes = new TextEncoder().encode("envelope bytes");
    const key = await crypto.subtle.importKey("pkcs8", new Uint8Array([0x30, 0x2e, 0x02, 0x01, 0x00, 0x30, 0x05, 0x06, 0x03, 0x2b, 0x65, 0x70, 0x04, 0x22, 0x04, 0x20, ...pair.secretKey.subarray(0, 32)]), { name: "Ed25519" }, false, ["sign"]);
    const room = bytes.slice();
    const signing = crypto.subtle.sign({ name: "Ed25519" }, key, room);
    room.fill(0);
    expect(nacl.sign.detached.verify(bytes, new Uint8Array(await signing), pair.publicKey)).toBe(true);
  });
});
