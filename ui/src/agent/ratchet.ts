// Per-direction ratchet states: creation, the receiving key search and the exported form.
import { bytesEqual, decodeBase64, decodeExact, encodeBase64, nacl } from "./encoding";
import { MAX_SKIP, chainStepNow, rootStepNow } from "./protocol";

export interface KeyPair {
  publicKey: Uint8Array;
  secretKey: Uint8Array;
}

export interface RatchetState {
  sendChainKey: Uint8Array;
  sendStep: number;
  recvChainKey: Uint8Array;
  recvStep: number;
  skippedKeys: Map<number, Uint8Array>;
  rootKey?: Uint8Array;
  dhSendKeyPair?: KeyPair;
  dhRecvPubKey?: Uint8Array;
  prevSendStep?: number;
  dhSkippedKeys?: Map<string, Uint8Array>;
  /** Newest signed envelope time (ms) accepted in this receiving direction, counted at most `TIME_TOLERANCE_MS` past the receiver's clock. */
  seenUntil?: number;
  /** A hash chain that a sender's fresh start set back: the furthest step it had reached before. */
  reach?: number;
  /** Nonce tags of the messages accepted in this direction, with their signed times, oldest first. */
  recent?: Map<string, number>;
  /** The newest signed time that `recent` had to let go of for room. */
  recentFloor?: number;
}

/** How far a signed time may lie from what the receiver has seen (and from its own clock). */
export const TIME_TOLERANCE_MS = 24 * 3600 * 1000;
/** Nonce tags kept per receiving direction. */
export const RECENT_LIMIT = 256;

export interface ExportedRatchetState {
  sendChainKey: string;
  sendStep: number;
  recvChainKey: string;
  recvStep: number;
  rootKey?: string;
  dhSendSecretKey?: string;
  dhSendPublicKey?: string;
  dhRecvPubKey?: string;
  prevSendStep?: number;
  seenUntil?: number;
  // Extensions read only by this client: kept keys and the replay window.
  skipped?: [number, string][];
  dhSkipped?: [string, string][];
  reach?: number;
  recent?: [string, number][];
  recentFloor?: number;
}

export function exportState(s: RatchetState): ExportedRatchetState {
  const e: ExportedRatchetState = {
    sendChainKey: encodeBase64(s.sendChainKey),
    sendStep: s.sendStep,
    recvChainKey: encodeBase64(s.recvChainKey),
    recvStep: s.recvStep,
  };
  if (s.rootKey) e.rootKey = encodeBase64(s.rootKey);
  if (s.dhSendKeyPair) {
    e.dhSendSecretKey = encodeBase64(s.dhSendKeyPair.secretKey);
    e.dhSendPublicKey = encodeBase64(s.dhSendKeyPair.publicKey);
  }
  if (s.dhRecvPubKey) e.dhRecvPubKey = encodeBase64(s.dhRecvPubKey);
  if (s.prevSendStep !== undefined) e.prevSendStep = s.prevSendStep;
  if (s.seenUntil !== undefined) e.seenUntil = s.seenUntil;
  if (s.skippedKeys.size) e.skipped = [...s.skippedKeys].map(([k, v]) => [k, encodeBase64(v)]);
  if (s.dhSkippedKeys?.size) e.dhSkipped = [...s.dhSkippedKeys].map(([k, v]) => [k, encodeBase64(v)]);
  if (s.reach !== undefined) e.reach = s.reach;
  if (s.recent?.size) e.recent = [...s.recent];
  if (s.recentFloor !== undefined) e.recentFloor = s.recentFloor;
  return e;
}

const isTime = (t: unknown): t is number => typeof t === "number" && Number.isFinite(t) && t >= 0;

function pairs(v: unknown): unknown[][] {
  return Array.isArray(v) ? v.filter((p): p is unknown[] => Array.isArray(p) && p.length === 2) : [];
}

/**
 * Reads what this client adds to an exported entry: the replay mark and window, and the kept
 * keys (records written before them have none). A malformed part is left out, bounded as in memory.
 */
export function restoreExtras(s: RatchetState, e: Record<string, unknown>): void {
  if (isTime(e.seenUntil)) s.seenUntil = e.seenUntil;
  if (isTime(e.reach)) s.reach = e.reach;
  if (isTime(e.recentFloor)) s.recentFloor = e.recentFloor;
  for (const [step, key] of pairs(e.skipped)) {
    const k = decodeExact(key, 32);
    if (k && typeof step === "number" && Number.isInteger(step) && step > 0) putBounded(s.skippedKeys, step, k);
  }
  for (const [label, key] of pairs(e.dhSkipped)) {
    const k = decodeExact(key, 32);
    if (k && typeof label === "string") putBounded((s.dhSkippedKeys ??= new Map()), label, k);
  }
  const recent = pairs(e.recent).filter((p): p is [string, number] => typeof p[0] === "string" && isTime(p[1]));
  if (recent.length) s.recent = new Map(recent.slice(-RECENT_LIMIT));
}

/** The credentials-record reading: optional keys that fail their test are left out. */
export function importCredentialState(e: Record<string, unknown>): RatchetState | undefined {
  const send = decodeExact(e.sendChainKey, 32);
  const recv = decodeExact(e.recvChainKey, 32);
  if (!send || !recv) return undefined;
  const s: RatchetState = {
    sendChainKey: send,
    sendStep: typeof e.sendStep === "number" ? e.sendStep : 0,
    recvChainKey: recv,
    recvStep: typeof e.recvStep === "number" ? e.recvStep : 0,
    skippedKeys: new Map(),
  };
  const root = decodeExact(e.rootKey, 32);
  if (root) s.rootKey = root;
  const dhSec = decodeExact(e.dhSendSecretKey, 32);
  const dhPub = decodeExact(e.dhSendPublicKey, 32);
  if (dhSec && dhPub) s.dhSendKeyPair = { publicKey: dhPub, secretKey: dhSec };
  const dhRecv = decodeExact(e.dhRecvPubKey, 32);
  if (dhRecv) s.dhRecvPubKey = dhRecv;
  if (typeof e.prevSendStep === "number") s.prevSendStep = e.prevSendStep;
  if (root || s.dhSendKeyPair || dhRecv) s.dhSkippedKeys = new Map();
  restoreExtras(s, e);
  return s;
}

/** A copy of the state's fields, sharing its maps of kept keys (written field by field: a spread costs several times more). */
function copyFields(s: RatchetState): RatchetState {
  return {
    sendChainKey: s.sendChainKey,
    sendStep: s.sendStep,
    recvChainKey: s.recvChainKey,
    recvStep: s.recvStep,
    skippedKeys: s.skippedKeys,
    rootKey: s.rootKey,
    dhSendKeyPair: s.dhSendKeyPair,
    dhRecvPubKey: s.dhRecvPubKey,
    prevSendStep: s.prevSendStep,
    dhSkippedKeys: s.dhSkippedKeys,
    seenUntil: s.seenUntil,
    reach: s.reach,
    recent: s.recent,
    recentFloor: s.recentFloor,
  };
}

export function cloneState(s: RatchetState): RatchetState {
  const c = copyFields(s);
  c.skippedKeys = new Map(s.skippedKeys);
  c.dhSkippedKeys = s.dhSkippedKeys ? new Map(s.dhSkippedKeys) : undefined;
  return c;
}

function putBounded<K>(m: Map<K, Uint8Array>, k: K, v: Uint8Array): void {
  m.set(k, v);
  while (m.size > MAX_SKIP) m.delete(m.keys().next().value as K);
}

export async function newSendingState(S: Uint8Array, recipientEncPub: Uint8Array, doubleRatchet: boolean): Promise<RatchetState> {
  if (!doubleRatchet) {
    return { sendChainKey: S, sendStep: 0, recvChainKey: S, recvStep: 0, skippedKeys: new Map() };
  }
  const E = nacl.box.keyPair();
  const D = nacl.box.before(recipientEncPub, E.secretKey);
  const { newRootKey, newChainKey } = rootStepNow(S, D);
  return {
    sendChainKey: newChainKey,
    sendStep: 0,
    recvChainKey: S,
    recvStep: 0,
    skippedKeys: new Map(),
    rootKey: newRootKey,
    dhSendKeyPair: E,
    prevSendStep: 0,
    dhSkippedKeys: new Map(),
  };
}

export async function newReceivingState(S: Uint8Array, dhKey: Uint8Array | undefined, ownEncSecret: Uint8Array, doubleRatchet: boolean): Promise<RatchetState> {
  if (dhKey && doubleRatchet) {
    const { newRootKey, newChainKey } = rootStepNow(S, nacl.box.before(dhKey, ownEncSecret));
    return {
      sendChainKey: S,
      sendStep: 0,
      recvChainKey: newChainKey,
      recvStep: 0,
      skippedKeys: new Map(),
      rootKey: newRootKey,
      dhRecvPubKey: dhKey,
      prevSendStep: 0,
      dhSkippedKeys: new Map(),
    };
  }
  return { sendChainKey: S, sendStep: 0, recvChainKey: S, recvStep: 0, skippedKeys: new Map() };
}

/** The receiving DH ratchet step, applied to `s` in place. */
export async function dhRatchetStep(s: RatchetState, newKey: Uint8Array, pn: number | undefined, ownPair: KeyPair): Promise<void> {
  const label = s.dhRecvPubKey ? encodeBase64(s.dhRecvPubKey) : "init";
  if (pn !== undefined && pn > s.recvStep) {
    s.dhSkippedKeys ??= new Map();
    let ck = s.recvChainKey;
    const last = Math.min(pn, s.recvStep + MAX_SKIP);
    for (let i = s.recvStep + 1; i <= last; i++) {
      const { nextChainKey, messageKey } = chainStepNow(ck);
      putBounded(s.dhSkippedKeys, `${label}:${i}`, messageKey);
      ck = nextChainKey;
    }
  }
  s.dhRecvPubKey = newKey;
  const own = s.dhSendKeyPair ?? ownPair;
  const r1 = rootStepNow(s.rootKey!, nacl.box.before(newKey, own.secretKey));
  s.rootKey = r1.newRootKey;
  s.recvChainKey = r1.newChainKey;
  s.recvStep = 0;
  s.prevSendStep = s.sendStep;
  s.dhSendKeyPair = nacl.box.keyPair();
  s.sendStep = 0;
  const r2 = rootStepNow(s.rootKey, nacl.box.before(newKey, s.dhSendKeyPair.secretKey));
  s.rootKey = r2.newRootKey;
  s.sendChainKey = r2.newChainKey;
}

// The text each received ratchet key came in, by its bytes (which are never written after).
const keyTexts = new WeakMap<Uint8Array, string>();

export type ForwardResult = { key: Uint8Array } | "too-far" | "behind";

/** Advances the receiving chain of `s` (in place) to `step`, keeping the passed-over keys. */
export function advanceTo(s: RatchetState, step: number): ForwardResult {
  if (step <= s.recvStep) return "behind";
  if (step - s.recvStep > MAX_SKIP) return "too-far";
  let ck = s.recvChainKey;
  for (let i = s.recvStep + 1; i < step; i++) {
    const { nextChainKey, messageKey } = chainStepNow(ck);
    putBounded(s.skippedKeys, i, messageKey);
    ck = nextChainKey;
  }
  const { nextChainKey, messageKey } = chainStepNow(ck);
  s.recvChainKey = nextChainKey;
  s.recvStep = step;
  return { key: messageKey };
}

export interface RatchetInput {
  step: number;
  dhText?: string;
  pn?: number;
  /** The envelope carries an ML-KEM ciphertext: only a first message does. */
  pq: boolean;
  /** Opens the ciphertext with a message key; null when it does not authenticate. */
  open: (messageKey: Uint8Array) => Uint8Array | null;
  /** Builds the state a fresh sender would have started from (initial secret, pq part included). */
  fresh: () => Promise<RatchetState>;
  ownPair: KeyPair;
}

/** How the key was found: a stored key, the current chain (or a new direction), or a sender that started afresh. */
export type Opening = "stored" | "chain" | "fresh";

export interface RatchetOutcome {
  plaintext: Uint8Array;
  next: RatchetState;
  how: Opening;
}

/** The kept keys of a hash chain's step, from every earlier chain: `init:<step>` and `init:<step>/<n>`. */
function keptFor(kept: Map<string, Uint8Array>, step: number): [string, Uint8Array][] {
  const base = `init:${step}`;
  const more = `${base}/`;
  const out: [string, Uint8Array][] = [];
  for (const e of kept) if (e[0] === base || e[0].startsWith(more)) out.push(e);
  return out;
}

function freeLabel(kept: Map<string, Uint8Array>, step: number): string {
  let n = 1;
  while (kept.has(`init:${step}/${n}`)) n++;
  return `init:${step}/${n}`;
}

/**
 * A state that replaces `old` because its sender started afresh keeps the old chain's unused
 * keys (a message still in flight opens later) and the old replay marks.
 */
function carryOver(old: RatchetState, next: RatchetState): void {
  const kept = new Map(old.dhSkippedKeys ?? []);
  if (old.dhRecvPubKey) {
    const label = encodeBase64(old.dhRecvPubKey);
    for (const [step, key] of old.skippedKeys) putBounded(kept, `${label}:${step}`, key);
  } else {
    // A hash chain has no ratchet key to tell its chains apart, and every fresh start begins at
    // step 1 again: each chain's key for a step is filed under a label of its own, so that the
    // next fresh start never overwrites what an earlier chain kept.
    for (const [step, key] of old.skippedKeys) {
      const found = keptFor(kept, step);
      if (found.some(([, k]) => bytesEqual(k, key))) continue;
      putBounded(kept, found.length ? freeLabel(kept, step) : `init:${step}`, key);
    }
  }
  for (const [k, v] of next.dhSkippedKeys ?? []) putBounded(kept, k, v);
  next.dhSkippedKeys = kept;
  next.seenUntil = old.seenUntil;
  next.recent = old.recent;
  next.recentFloor = old.recentFloor;
  // A hash chain starts again at its first step: the steps the old one reached may come back.
  if (!next.rootKey) next.reach = Math.max(old.reach ?? 0, old.recvStep);
}

/**
 * Finds the message key without touching `current`: the caller stores `next` only after
 * the whole message has been accepted. Stored keys are tried before any ratchet step; a
 * message that the current chain cannot open is tried as from a sender that started afresh
 * when it may be one (a new ratchet key, a new ML-KEM ciphertext, or, in a hash chain, which
 * has no ratchet key, a step the chain has passed). The caller decides whether such a fresh
 * start may replace the current chain.
 */
export async function ratchetOpen(current: RatchetState | undefined, inp: RatchetInput, tooFar: () => never): Promise<RatchetOutcome | null> {
  const { step, dhText, open } = inp;
  let dhKey: Uint8Array | undefined;
  if (dhText !== undefined) {
    // The ratchet key of the chain in use, as it was written, is that key: no need to read it again.
    const inUse = current?.dhRecvPubKey;
    if (inUse !== undefined && keyTexts.get(inUse) === dhText) {
      dhKey = inUse;
    } else {
      dhKey = decodeBase64(dhText);
      if (dhKey.length !== 32) throw new Error("bad ratchet key size");
      if (inUse !== undefined && bytesEqual(inUse, dhKey)) {
        keyTexts.set(inUse, dhText);
        dhKey = inUse;
      } else {
        keyTexts.set(dhKey, dhText);
      }
    }
  }
  const tryForward = (s: RatchetState): { plaintext: Uint8Array; next: RatchetState } | null | "too-far" => {
    const r = advanceTo(s, step);
    if (r === "behind") return null;
    if (r === "too-far") return "too-far";
    const p = open(r.key);
    return p ? { plaintext: p, next: s } : null;
  };

  if (current) {
    if (current.dhSkippedKeys?.size) {
      const useStored = (label: string, key: Uint8Array): RatchetOutcome | null => {
        const p = open(key);
        if (!p) return null;
        const s = cloneState(current);
        s.dhSkippedKeys!.delete(label);
        return { plaintext: p, next: s, how: "stored" };
      };
      if (dhText !== undefined) {
        const label = `${dhText}:${step}`;
        const stored = current.dhSkippedKeys.get(label);
        const r = stored && useStored(label, stored);
        if (r) return r;
      } else {
        // A hash chain's step may be kept from several earlier chains, each under its own label.
        for (const [label, key] of keptFor(current.dhSkippedKeys, step)) {
          const r = useStored(label, key);
          if (r) return r;
        }
      }
    }
    const sameChain =
      !dhKey || !current.rootKey || (current.dhRecvPubKey !== undefined && bytesEqual(current.dhRecvPubKey, dhKey));
    if (sameChain) {
      const k = current.skippedKeys.get(step);
      if (k) {
        const p = open(k);
        if (p) {
          const s = cloneState(current);
          s.skippedKeys.delete(step);
          return { plaintext: p, next: s, how: "stored" };
        }
      }
      if (step === current.recvStep + 1) {
        // The next step of the chain, the usual case: nothing is passed over, so the new state
        // shares the current one's kept keys (neither map is written), and the current state is
        // left as it was whatever becomes of the message.
        const { nextChainKey, messageKey } = chainStepNow(current.recvChainKey);
        const p = open(messageKey);
        if (p) {
          const next = copyFields(current);
          next.recvChainKey = nextChainKey;
          next.recvStep = step;
          return { plaintext: p, next, how: "chain" };
        }
      } else {
        const r = tryForward(cloneState(current));
        if (r === "too-far") tooFar();
        if (r) return { plaintext: r.plaintext, next: r.next, how: "chain" };
      }
      const mayBeFresh = inp.pq || (dhKey === undefined && step <= current.recvStep);
      if (!mayBeFresh) return null;
    } else {
      const stepped = cloneState(current);
      await dhRatchetStep(stepped, dhKey!, inp.pn, inp.ownPair);
      const viaStep = tryForward(stepped);
      if (viaStep && viaStep !== "too-far") return { plaintext: viaStep.plaintext, next: viaStep.next, how: "chain" };
    }
  }
  const r = tryForward(await inp.fresh());
  if (r === "too-far") tooFar();
  if (!r) return null;
  if (!current) return { plaintext: r.plaintext, next: r.next, how: "chain" };
  carryOver(current, r.next);
  return { plaintext: r.plaintext, next: r.next, how: "fresh" };
}
