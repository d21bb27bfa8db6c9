// NaCl secretbox (XSalsa20-Poly1305) through tweetnacl's own low-level calls, on buffers laid out
// the way those calls want them: a plaintext is written straight after the 32 zero bytes the
// sealing needs in front, and a ciphertext is decoded straight after the 16 the opening needs,
// so that neither is copied once more. The results are `nacl.secretbox`'s and
// `nacl.secretbox.open`'s.
import { nacl } from "./encoding";

// tweetnacl's low-level functions, which its type declarations leave out.
type Lowlevel = {
  crypto_secretbox(c: Uint8Array, m: Uint8Array, d: number, n: Uint8Array, k: Uint8Array): number;
  crypto_secretbox_open(m: Uint8Array, c: Uint8Array, d: number, n: Uint8Array, k: Uint8Array): number;
};
const lowlevel = (nacl as unknown as { lowlevel: Lowlevel }).lowlevel;

/** Where a plaintext starts in the buffer that `sealAt` takes. */
export const PLAIN_AT = 32;
/** Where a ciphertext starts in the buffer that `openAt` takes. */
export const BOX_AT = 16;

function checkLengths(nonce: Uint8Array, key: Uint8Array): void {
  if (key.length !== nacl.secretbox.keyLength) throw new Error("bad key size");
  if (nonce.length !== nacl.secretbox.nonceLength) throw new Error("bad nonce size");
}

/**
 * `nacl.secretbox(buf.subarray(PLAIN_AT), nonce, key)`, written into `c` (as long as `buf`) and
 * returned as a view of it; the bytes before `PLAIN_AT` are overwritten.
 */
export function sealAt(buf: Uint8Array, nonce: Uint8Array, key: Uint8Array, c: Uint8Array = new Uint8Array(buf.length)): Uint8Array {
  checkLengths(nonce, key);
  buf.fill(0, 0, PLAIN_AT);
  lowlevel.crypto_secretbox(c, buf, buf.length, nonce, key);
  return c.subarray(BOX_AT);
}

/**
 * `nacl.secretbox.open(buf.subarray(BOX_AT), nonce, key)`, written into `m` (as long as `buf`,
 * left as it was when the box does not open) and returned as a view of it; `buf` is only read.
 */
export function openAt(buf: Uint8Array, nonce: Uint8Array, key: Uint8Array, m: Uint8Array = new Uint8Array(buf.length)): Uint8Array | null {
  checkLengths(nonce, key);
  if (buf.length < PLAIN_AT) return null;
  if (lowlevel.crypto_secretbox_open(m, buf, buf.length, nonce, key) !== 0) return null;
  return m.subarray(PLAIN_AT);
}
