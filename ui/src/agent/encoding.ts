import nacl from "tweetnacl";
import naclUtil from "tweetnacl-util";
import { bytesToHex } from "@noble/hashes/utils.js";

export { nacl };

// The public names are tweetnacl-util's own base64 functions. The client's parts use the
// platform's coders with the same results: the standard alphabet with padding out, and text that
// is not padded standard base64 refused with the same error (tweetnacl-util builds the text one
// character at a time, which shows in a profile of every message).
export const naclEncodeBase64: (bytes: Uint8Array) => string = naclUtil.encodeBase64;
export const naclDecodeBase64: (text: string) => Uint8Array = naclUtil.decodeBase64;
const BASE64 = /^(?:[A-Za-z0-9+/]{2}[A-Za-z0-9+/]{2})*(?:[A-Za-z0-9+/]{2}==|[A-Za-z0-9+/]{3}=)?$/;
const CHUNK = 0x2000;
const platformBase64 = typeof btoa === "function" && typeof atob === "function";

export function encodeBase64(bytes: Uint8Array): string {
  if (!platformBase64) return naclEncodeBase64(bytes);
  const n = bytes.length;
  if (n <= CHUNK) return btoa(String.fromCharCode.apply(null, bytes as unknown as number[]));
  let s = "";
  for (let i = 0; i < n; i += CHUNK) {
    const part = typeof bytes.subarray === "function" ? bytes.subarray(i, i + CHUNK) : Array.prototype.slice.call(bytes, i, i + CHUNK);
    s += String.fromCharCode.apply(null, part as unknown as number[]);
  }
  return btoa(s);
}

export function decodeBase64(text: string): Uint8Array {
  return decodeBase64After(text, 0);
}

const newBuffer = (n: number) => new Uint8Array(n);

/**
 * `decodeBase64` into a buffer of `offset` zero bytes (room that a caller needs in front) and the
 * decoded bytes, from `make` (given the whole length; a new buffer by default).
 */
export function decodeBase64After(text: string, offset: number, make: (n: number) => Uint8Array = newBuffer): Uint8Array {
  if (!platformBase64) {
    const b = naclDecodeBase64(text);
    if (offset === 0 && make === newBuffer) return b;
    const out = make(offset + b.length);
    out.set(b, offset);
    return out;
  }
  if (!BASE64.test(text)) throw new TypeError("invalid encoding");
  const d = atob(text);
  const n = d.length;
  const out = make(offset + n);
  for (let i = 0; i < n; i++) out[offset + i] = d.charCodeAt(i);
  return out;
}

const publicKeys = new Map<string, Uint8Array>();
const publicKeyTexts = new WeakMap<Uint8Array, string>();
const PUBLIC_KEYS_MAX = 512;

/** The text that `decodePublicKey` read `key` from, when it made these bytes; else undefined. */
export function publicKeyText(key: Uint8Array): string | undefined {
  return publicKeyTexts.get(key);
}

/**
 * `decodeBase64` of a published key, remembered by its text: a peer's keys are read for every
 * message. The bytes are shared between callers, who only read them.
 */
export function decodePublicKey(text: string): Uint8Array {
  let k = publicKeys.get(text);
  if (!k) {
    k = decodeBase64(text);
    publicKeyTexts.set(k, text);
    if (publicKeys.size >= PUBLIC_KEYS_MAX) publicKeys.delete(publicKeys.keys().next().value as string);
    publicKeys.set(text, k);
  }
  return k;
}

const POOL_SIZE = 4096;
const POOL_TAKE_MAX = 512;
let pool: Uint8Array | undefined;
let poolUsed = POOL_SIZE;

/**
 * Bytes from the platform's secure random source. Small requests (a nonce, a message's padding)
 * are cut from a block drawn in one call, since each call of the source costs far more than the
 * bytes it returns; every byte is handed out once and wiped from the block as it leaves.
 */
export function randomBytes(n: number): Uint8Array {
  if (n > POOL_TAKE_MAX) return nacl.randomBytes(n);
  const out = new Uint8Array(n);
  randomInto(out, 0, n);
  return out;
}

/** Writes `n` bytes from the secure random source into `out` from `at`. */
export function randomInto(out: Uint8Array, at: number, n: number): void {
  const source = globalThis.crypto;
  if (n > POOL_TAKE_MAX || typeof source?.getRandomValues !== "function") {
    out.set(nacl.randomBytes(n), at);
    return;
  }
  if (!pool || poolUsed + n > POOL_SIZE) {
    pool ??= new Uint8Array(POOL_SIZE);
    source.getRandomValues(pool);
    poolUsed = 0;
  }
  out.set(pool.subarray(poolUsed, poolUsed + n), at);
  pool.fill(0, poolUsed, poolUsed + n);
  poolUsed += n;
}

// The public names are tweetnacl-util's own functions. The client's parts use the platform's
// coders with the same results: text with a lone surrogate is refused, and bytes that are not
// UTF-8 throw (the tweetnacl-util coders go through URI escaping, which shows in a profile).
export const naclDecodeUTF8: (text: string) => Uint8Array = naclUtil.decodeUTF8;
export const naclEncodeUTF8: (bytes: Uint8Array) => string = naclUtil.encodeUTF8;
const LONE_SURROGATE = /[\uD800-\uDBFF](?![\uDC00-\uDFFF])|(?<![\uD800-\uDBFF])[\uDC00-\uDFFF]/;
const encoder = typeof TextEncoder === "function" ? new TextEncoder() : undefined;
const decoder = typeof TextDecoder === "function" ? new TextDecoder("utf-8", { fatal: true, ignoreBOM: true }) : undefined;

export function decodeUTF8(text: string): Uint8Array {
  if (typeof text === "string" && text.length <= ASCII_MAX) {
    const ascii = asciiBytes(text);
    if (ascii) return ascii;
  }
  if (!encoder || typeof text !== "string" || LONE_SURROGATE.test(text)) return naclDecodeUTF8(text);
  return encoder.encode(text);
}

const ASCII_MAX = 4096;

/** The bytes of a text that is all ASCII (its UTF-8 form), else undefined; cheaper than a call into the platform's encoder for short texts. */
function asciiBytes(text: string): Uint8Array | undefined {
  const out = new Uint8Array(text.length);
  return writeAscii(text, out) ? out : undefined;
}

/** Writes the UTF-8 form of an all-ASCII text into `out` (at least as long); false when a letter is not ASCII. */
export function writeAscii(text: string, out: Uint8Array): boolean {
  const n = text.length;
  for (let i = 0; i < n; i++) {
    const c = text.charCodeAt(i);
    if (c > 0x7f) return false;
    out[i] = c;
  }
  return true;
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

/** Lowercase hexadecimal. */
export function toHex(bytes: Uint8Array): string {
  return bytesToHex(bytes);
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

/** Byte-for-byte equality of two public values (no secret: the time may depend on where they differ). */
export function bytesEqual(a: Uint8Array, b: Uint8Array): boolean {
  if (a.length !== b.length) return false;
  for (let i = 0; i < a.length; i++) if (a[i] !== b[i]) return false;
  return true;
}
