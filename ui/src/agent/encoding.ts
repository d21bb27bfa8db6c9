import nacl from "tweetnacl";
import naclUtil from "tweetnacl-util";

export const encodeBase64: (bytes: Uint8Array) => string = naclUtil.encodeBase64;
export const decodeBase64: (text: string) => Uint8Array = naclUtil.decodeBase64;
export { nacl };

// The public names are tweetnacl-util's own functions. The client's parts use the platform's
// coders with the same results: text with a lone surrogate is refused, and bytes that are not
// UTF-8 throw (the tweetnacl-util coders go through URI escaping, which shows in a profile).
export const naclDecodeUTF8: (text: string) => Uint8Array = naclUtil.decodeUTF8;
export const naclEncodeUTF8: (bytes: Uint8Array) => string = naclUtil.encodeUTF8;
const LONE_SURROGATE = /[\uD800-\uDBFF](?![\uDC00-\uDFFF])|(?<![\uD800-\uDBFF])[\uDC00-\uDFFF]/;
const encoder = typeof TextEncoder === "function" ? new TextEncoder() : undefined;
const decoder = typeof TextDecoder === "function" ? new TextDecoder("utf-8", { fatal: true, ignoreBOM: true }) : undefined;

export function decodeUTF8(text: string): Uint8Array {
  if (!encoder || typeof text !== "string" || LONE_SURROGATE.test(text)) return naclDecodeUTF8(text);
  return encoder.encode(text);
}

export function encodeUTF8(bytes: Uint8Array): string {
  if (!decoder || !(bytes instanceof Uint8Array)) return naclEncodeUTF8(bytes);
  return decoder.decode(bytes);
}

const BASE58 = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz";

/** Base58 with the Bitcoin alphabet; one "1" per leading zero byte, "1" for no bytes. */
export function base58btc(bytes: Uint8Array): string {
  if (bytes.length === 0) return "1";
  let zeros = 0;
  while (zeros < bytes.length && bytes[zeros] === 0) zeros++;
  const digits: number[] = [];
  for (let i = zeros; i < bytes.length; i++) {
    let carry = bytes[i];
    for (let j = 0; j < digits.length; j++) {
      carry += digits[j] << 8;
      digits[j] = carry % 58;
      carry = (carry / 58) | 0;
    }
    while (carry > 0) {
      digits.push(carry % 58);
      carry = (carry / 58) | 0;
    }
  }
  let out = "1".repeat(zeros);
  for (let i = digits.length - 1; i >= 0; i--) out += BASE58[digits[i]];
  return out;
}

export function concatBytes(...parts: Uint8Array[]): Uint8Array {
  let n = 0;
  for (const p of parts) n += p.length;
  const out = new Uint8Array(n);
  let o = 0;
  for (const p of parts) {
    out.set(p, o);
    o += p.length;
  }
  return out;
}

/** Compares in time that depends only on the lengths. */
export function constantTimeEqual(a: Uint8Array, b: Uint8Array): boolean {
  if (a.length !== b.length) return false;
  let d = 0;
  for (let i = 0; i < a.length; i++) d |= a[i] ^ b[i];
  return d === 0;
}

export function toHex(bytes: Uint8Array): string {
  let s = "";
  for (const b of bytes) s += b.toString(16).padStart(2, "0");
  return s;
}

/** Base64 text of a value that must decode to exactly `len` bytes, else undefined. */
export function decodeExact(text: unknown, len: number): Uint8Array | undefined {
  if (typeof text !== "string") return undefined;
  try {
    const b = decodeBase64(text);
    return b.length === len ? b : undefined;
  } catch {
    return undefined;
  }
}
