// Wire formats and key-derivation helpers shared by sending, receiving and persistence.
import { sha256 as nobleSha256 } from "@noble/hashes/sha2.js";
import { concatBytes, decodeUTF8, nacl, toHex, writeAscii } from "./encoding";

export const HEADER_MAGIC = 0x56;
export const FLAG_PADDED = 0x01;
export const FLAG_SEALED = 0x02;
export const FLAG_RATCHET = 0x04;
export const FLAG_PQ = 0x08;
export const FLAG_DH_RATCHET = 0x10;
export const FLAG_DENIABLE = 0x20;
export const MAX_SKIP = 200;
export const MIN_PADDED = 256;
export const MAX_U32 = 4294967295;

function subtle(): SubtleCrypto {
  const s = globalThis.crypto?.subtle;
  if (!s) throw new Error("Web Crypto is not available (a secure context is required)");
  return s;
}

/**
 * SHA-256 computed in the page. The inputs are a few hundred bytes at most, where a Web Crypto
 * digest costs a round trip to the platform's worker far longer than the hashing itself, and
 * every message hashes its ciphertext between sealing and signing.
 */
export async function sha256(data: Uint8Array): Promise<Uint8Array> {
  return nobleSha256(data);
}

export async function sha256Hex(text: string): Promise<string> {
  return sha256HexNow(text);
}

// Room for the ASCII texts hashed per message (a ciphertext's base64), reused: the digest is
// taken at once and the room wiped after it.
let hashRoom = new Uint8Array(1024);
const HASH_ROOM_MAX = 65536;

/** `sha256Hex` without the wait for a promise. */
export function sha256HexNow(text: string): string {
  const n = text.length;
  if (n <= HASH_ROOM_MAX) {
    if (hashRoom.length < n) hashRoom = new Uint8Array(Math.max(n, hashRoom.length * 2));
    const ascii = writeAscii(text, hashRoom);
    const digest = ascii ? nobleSha256(hashRoom.subarray(0, n)) : undefined;
    hashRoom.fill(0, 0, n);
    if (digest) return toHex(digest);
  }
  return toHex(nobleSha256(decodeUTF8(text)));
}

export async function hmacSha256(key: Uint8Array, data: Uint8Array): Promise<Uint8Array> {
  const k = await subtle().importKey("raw", key, { name: "HMAC", hash: "SHA-256" }, false, ["sign"]);
  return new Uint8Array(await subtle().sign("HMAC", k, data));
}

// Text that JSON.stringify writes as it is, between quotes: no quote, backslash, control letter
// or surrogate (a surrogate may be escaped when it stands alone).
const PLAIN_TEXT = /^[^"\\\u0000-\u001f\ud800-\udfff]*$/;

/** `JSON.stringify(text)`, without the call for text that needs no escaping. */
export function jsonString(text: string): string {
  return PLAIN_TEXT.test(text) ? `"${text}"` : JSON.stringify(text);
}

/** `JSON.stringify(n)` of a number. */
export function jsonNumber(n: number): string {
  return Number.isFinite(n) ? String(n) : "null";
}

export interface Step {
  nextChainKey: Uint8Array;
  messageKey: Uint8Array;
}

/** `chainStep` without the wait for a promise: the ratchet takes its keys in one piece. */
export function chainStepNow(chainKey: Uint8Array): Step {
  const n = chainKey.length;
  const input = new Uint8Array(n + 1);
  input.set(chainKey);
  input[n] = 1;
  const nextChainKey = nobleSha256(input);
  input[n] = 2;
  const messageKey = nobleSha256(input);
  input.fill(0);
  return { nextChainKey, messageKey };
}

export async function chainStep(chainKey: Uint8Array): Promise<Step> {
  return chainStepNow(chainKey);
}

export function rootStepNow(rootKey: Uint8Array, dhOutput: Uint8Array): { newRootKey: Uint8Array; newChainKey: Uint8Array } {
  const { nextChainKey: newRootKey, messageKey: newChainKey } = chainStepNow(nobleSha256(concatBytes(rootKey, dhOutput)));
  return { newRootKey, newChainKey };
}

export async function rootStep(rootKey: Uint8Array, dhOutput: Uint8Array): Promise<{ newRootKey: Uint8Array; newChainKey: Uint8Array }> {
  return rootStepNow(rootKey, dhOutput);
}

/** Size of the padded block of `n` content bytes: max(256, the next power of two of n + 2). */
export function paddedSize(n: number): number {
  if (n > 0xffff) {
    throw new Error(`Message too long to pad: ${n} bytes (at most 65535)`);
  }
  let size = MIN_PADDED;
  while (size < n + 2) size *= 2;
  return size;
}

/**
 * Writes the padded block of `content` into `out` from `at` (`paddedSize` bytes); `fill` writes
 * the random fill of `n` bytes from `from`.
 */
export function padInto(out: Uint8Array, at: number, content: Uint8Array, fill: (out: Uint8Array, from: number, n: number) => void): void {
  const size = paddedSize(content.length);
  out[at] = (content.length >> 8) & 0xff;
  out[at + 1] = content.length & 0xff;
  out.set(content, at + 2);
  const rest = size - 2 - content.length;
  if (rest > 0) fill(out, at + 2 + content.length, rest);
}

/** Length-prefixed block padded with random fill to max(256, next power of two). */
export function padMessage(content: Uint8Array, random: (n: number) => Uint8Array = nacl.randomBytes): Uint8Array {
  const out = new Uint8Array(paddedSize(content.length));
  padInto(out, 0, content, (o, from, n) => o.set(random(n), from));
  return out;
}

/** `unpadMessage` as a view into the block, not a copy. */
export function unpadView(block: Uint8Array): Uint8Array {
  if (block.length < 2) return block;
  const len = (block[0] << 8) | block[1];
  if (len + 2 > block.length) return block;
  return block.subarray(2, 2 + len);
}

export function unpadMessage(block: Uint8Array): Uint8Array {
  const v = unpadView(block);
  return v === block ? block : v.slice();
}

export function makeHeader(flags: number, step: number): Uint8Array {
  const h = new Uint8Array(4);
  writeHeader(h, 0, flags, step);
  return h;
}

/** `makeHeader`'s four bytes, written into `out` from `at`. */
export function writeHeader(out: Uint8Array, at: number, flags: number, step: number): void {
  out[at] = HEADER_MAGIC;
  out[at + 1] = flags & 0xff;
  out[at + 2] = (step >>> 8) & 0xff;
  out[at + 3] = step & 0xff;
}

export interface InnerHeader {
  flags: number;
  ratchetStep: number;
  content: Uint8Array;
}

/** `parseHeader` with the content as a view into `bytes`, not a copy. */
export function parseHeaderView(bytes: Uint8Array): InnerHeader | null {
  if (bytes.length < 4 || bytes[0] !== HEADER_MAGIC) return null;
  return { flags: bytes[1], ratchetStep: (bytes[2] << 8) | bytes[3], content: bytes.subarray(4) };
}

export function parseHeader(bytes: Uint8Array): InnerHeader | null {
  const h = parseHeaderView(bytes);
  if (h) h.content = h.content.slice();
  return h;
}

export interface MessageMeta {
  contentType?: string;
  messageType?: string;
  threadId?: string;
  replyTo?: string;
}

export function sealPayload(from: string, msg: string, meta: MessageMeta, now: Date): string {
  const p: Record<string, unknown> = { v: 3, from, msg, ts: now.toISOString() };
  if (meta.contentType && meta.contentType !== "text/plain") p.ct = meta.contentType;
  if (meta.messageType && meta.messageType !== "text") p.mt = meta.messageType;
  if (meta.threadId) p.tid = meta.threadId;
  if (meta.replyTo) p.rto = meta.replyTo;
  return JSON.stringify(p);
}

export interface SealedPayload {
  v: number;
  from: string;
  msg: string;
  ts?: string;
  ct?: string;
  mt?: string;
  tid?: string;
  rto?: string;
}

export function unsealPayload(text: string): SealedPayload | null {
  let p: unknown;
  try {
    p = JSON.parse(text);
  } catch {
    return null;
  }
  if (!p || typeof p !== "object") return null;
  const r = p as Record<string, unknown>;
  if (r.v !== 2 && r.v !== 3) return null;
  if (typeof r.from !== "string" || !r.from || typeof r.msg !== "string" || !r.msg) return null;
  const str = (x: unknown) => (typeof x === "string" ? x : undefined);
  return { v: r.v, from: r.from, msg: r.msg, ts: str(r.ts), ct: str(r.ct), mt: str(r.mt), tid: str(r.tid), rto: str(r.rto) };
}

export function isU32(x: unknown): x is number {
  return typeof x === "number" && Number.isInteger(x) && x >= 0 && x <= MAX_U32;
}
