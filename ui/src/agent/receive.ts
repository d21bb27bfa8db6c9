// The receiving half: from raw relay messages to received messages.
import type { AgentCore } from "./core";
import { remember } from "./store";
import type { IdentityRecord, RawMessage, ReceivedMessage } from "./types";
import { bytesEqual, concatBytes, constantTimeEqual, decodeBase64, decodeBase64After, decodePublicKey, decodeUTF8, encodeBase64, encodeUTF8, nacl } from "./encoding";
import { FLAG_PADDED, FLAG_SEALED, MIN_PADDED, hmacSha256, isU32, parseHeaderView, sha256, sha256HexNow, unpadView, unsealPayload } from "./protocol";
import { BOX_AT, openAt } from "./box";
import { RECENT_LIMIT, TIME_TOLERANCE_MS, newReceivingState, ratchetOpen, type Opening, type RatchetState } from "./ratchet";
import { mlkem768 } from "./pq";
import { verifyText } from "./ed25519";
import { giveRoom, takeRoom } from "./rooms";

export type { RawMessage };

class Dropped extends Error {}

/** What receiving reads of the agent. */
export type Receiver = Pick<
  AgentCore,
  "did" | "encryptionKeyPair" | "mlkemSecretKey" | "requireSignatures" | "doubleRatchet" | "getIdentity" | "_now" | "ratchets" | "record"
>;

function messageId(v: unknown): string | undefined {
  if (typeof v === "string") return v ? v : undefined;
  if (typeof v === "number" && Number.isFinite(v)) return String(v);
  return undefined;
}

/** The direction under which messages from `sender` are received. */
export function receiveKey(agent: Pick<AgentCore, "did">, sender: string): string {
  // A message to oneself would otherwise share the sending state of the same direction.
  return sender === agent.did ? `${sender}:${agent.did}#in` : `${sender}:${agent.did}`;
}

function sameKey(hint: unknown, published: Uint8Array | undefined): boolean {
  if (hint === undefined || hint === null) return true;
  if (typeof hint !== "string" || !published) return false;
  try {
    return bytesEqual(decodeBase64(hint), published);
  } catch {
    return false;
  }
}

export async function decryptMessages(agent: Receiver, raws: RawMessage[]): Promise<ReceivedMessage[]> {
  const out: ReceivedMessage[] = [];
  const store = agent.ratchets;
  for (const raw of raws) {
    if (!raw || typeof raw !== "object") continue;
    // Duplicates are told apart by id alone: a message without one is refused, never filed
    // under a key that the next such message would share.
    const id = messageId(raw.id);
    if (id === undefined) {
      store.failCount++;
      continue;
    }
    if (store.seenIds.has(id) || store.inflight.has(id)) continue;
    store.inflight.add(id);
    try {
      const m = await decryptOne(agent, raw, id);
      if (m) {
        remember(store.seenIds, id);
        out.push(m);
      }
    } catch {
      store.failCount++;
    } finally {
      store.inflight.delete(id);
    }
  }
  // The moved chains are written before the messages are handed over (the write never fails).
  if (out.length > 0) await agent.record.write();
  return out;
}

async function decryptOne(agent: Receiver, raw: RawMessage, id: string): Promise<ReceivedMessage | null> {
  let env: Record<string, unknown> | undefined;
  if (raw.envelope !== undefined && raw.envelope !== null) {
    const parsed = JSON.parse(String(raw.envelope));
    if (!parsed || typeof parsed !== "object") throw new Dropped("envelope is not a record");
    env = parsed as Record<string, unknown>;
  }
  if (raw.sender_encryption_key === undefined && !env) return null;

  // The relay authenticates the sender by its key; the envelope must agree with it.
  const sender = typeof raw.from === "string" && raw.from ? raw.from : typeof env?.from === "string" ? env.from : "";
  if (!sender) return null;
  const ident = await agent.getIdentity(sender);
  if (!ident) return null;
  const senderEnc = decodePublicKey(String(ident.encryption_public_key ?? ""));
  const senderSign = typeof ident.signing_public_key === "string" ? decodePublicKey(ident.signing_public_key) : undefined;
  // Keys the relay attaches are hints only: they must be the published ones.
  if (!sameKey(raw.sender_encryption_key, senderEnc) || !sameKey(raw.sender_signing_key, senderSign)) {
    throw new Dropped("sender keys differ from the published identity");
  }
  const ownSec = agent.encryptionKeyPair.secretKey;
  // The signature check goes to the platform first: the work below runs while it is checked.
  const envelopeSigP = env ? verifySignature(String(raw.envelope), raw.signature, senderEnc, senderSign, ownSec) : undefined;

  // Decoded after the room that the opening needs in front of it, into a reused room: the rooms
  // this message takes are given back when it is done.
  const rooms: Uint8Array[] = [];
  const take = (n: number) => {
    const r = takeRoom(n);
    rooms.push(r);
    return r;
  };
  try {
    return await openOne(agent, raw, id, env, sender, senderEnc, senderSign, ownSec, envelopeSigP, take);
  } finally {
    for (const r of rooms) giveRoom(r);
  }
}

async function openOne(
  agent: Receiver,
  raw: RawMessage,
  id: string,
  env: Record<string, unknown> | undefined,
  sender: string,
  senderEnc: Uint8Array,
  senderSign: Uint8Array | undefined,
  ownSec: Uint8Array,
  envelopeSigP: Promise<boolean> | undefined,
  take: (n: number) => Uint8Array,
): Promise<ReceivedMessage | null> {
  const ctRoom = decodeBase64After(String(raw.ciphertext), BOX_AT, take);
  const ct = ctRoom.subarray(BOX_AT);
  const nonce = decodeBase64(String(raw.nonce));
  if (nonce.length !== 24) throw new Dropped("bad nonce");
  const nonceTag = `${sender}|${encodeBase64(nonce)}`;
  const store = agent.ratchets;
  if (store.seenNonces.has(nonceTag)) throw new Dropped("replayed message");

  const step = isU32(env?.ratchet_step) ? (env!.ratchet_step as number) : 0;
  const pqText = typeof env?.pq_ciphertext === "string" && env.pq_ciphertext.length <= 65536 ? env.pq_ciphertext : undefined;
  const dhText = typeof env?.dh_ratchet_key === "string" && env.dh_ratchet_key.length <= 256 ? env.dh_ratchet_key : undefined;
  const pn = isU32(env?.pn) ? (env!.pn as number) : undefined;
  const dirKey = receiveKey(agent, sender);
  const ciphertextHash = env ? sha256HexNow(String(raw.ciphertext)) : undefined;

  return store.lock.run(dirKey, async () => {
    let plaintext: Uint8Array | null = null;
    let next: RatchetState | undefined;
    let how: Opening | undefined;
    const current = store.get(dirKey);
    if (step > 0) {
      const outcome = await ratchetOpen(
        current,
        {
          step,
          dhText,
          pn,
          pq: pqText !== undefined,
          open: (mk) => openAt(ctRoom, nonce, mk, take(ctRoom.length)),
          fresh: async () => {
            let S = nacl.box.before(senderEnc, ownSec);
            if (pqText && !agent.mlkemSecretKey && !store.pqWarned.has(sender)) {
              store.pqWarned.add(sender);
              console.warn(`[ziveve] \u26a0 Cannot open post-quantum messages from ${sender}: this agent holds no ML-KEM secret key`);
            }
            if (pqText && agent.mlkemSecretKey) {
              try {
                const ss = await (await mlkem768()).decap(decodeBase64(pqText), agent.mlkemSecretKey);
                S = await sha256(concatBytes(S, ss));
              } catch {
                // stays classical
              }
            }
            const dhKey = dhText !== undefined ? decodeBase64(dhText) : undefined;
            return newReceivingState(S, dhKey, ownSec, agent.doubleRatchet);
          },
          ownPair: agent.encryptionKeyPair,
        },
        () => {
          throw new Dropped("ratchet step too far ahead");
        },
      );
      if (outcome) {
        plaintext = outcome.plaintext;
        next = outcome.next;
        how = outcome.how;
      }
    }
    plaintext ??= nacl.box.open(ct, nonce, senderEnc, ownSec);
    if (!plaintext) throw new Dropped("no key opens the message");

    let content: Uint8Array;
    let sealed = false;
    const header = parseHeaderView(plaintext);
    if (header) {
      content = header.flags & FLAG_PADDED ? unpadView(header.content) : header.content;
      sealed = (header.flags & FLAG_SEALED) !== 0;
    } else {
      content = plaintext;
      const n = plaintext.length;
      if (n >= MIN_PADDED && (n & (n - 1)) === 0) {
        const u = unpadView(plaintext);
        if (u.length < n) content = u;
      }
    }
    let text = encodeUTF8(content);

    let from = sender;
    let inner: ReturnType<typeof unsealPayload> = null;
    if (sealed || !header) {
      inner = unsealPayload(text);
      if (inner) text = inner.msg;
    }

    let signatureValid: boolean;
    let authentic = false;
    if (env) {
      const bound =
        env.to === agent.did &&
        env.from === sender &&
        env.nonce === raw.nonce &&
        env.ciphertext_hash === ciphertextHash;
      if (!bound) throw new Dropped("envelope does not match the delivered message");
      authentic = await envelopeSigP!;
      signatureValid = authentic;
      // The inner sender is the envelope's signer or nobody: it may not rename the message.
      if (inner && inner.from !== sender) signatureValid = false;
    } else {
      const claimed = inner?.from ?? sender;
      if (claimed === sender) {
        signatureValid = await verifySignature(await rebuildEnvelope(claimed, raw), raw.signature, senderEnc, senderSign, ownSec);
      } else {
        const other: IdentityRecord | null = await agent.getIdentity(claimed).catch(() => null);
        const otherEnc = other && typeof other.encryption_public_key === "string" ? decodeBase64(other.encryption_public_key) : undefined;
        const otherSign = other && typeof other.signing_public_key === "string" ? decodeBase64(other.signing_public_key) : undefined;
        signatureValid =
          !!otherEnc && (await verifySignature(await rebuildEnvelope(claimed, raw), raw.signature, otherEnc, otherSign, ownSec));
        if (signatureValid) from = claimed;
      }
    }
    if (agent.requireSignatures && !signatureValid) throw new Dropped("signature check failed");

    if (next) {
      // A ratchet message moves its direction only once its signed envelope holds: a copy with
      // any signed field altered leaves chains, kept keys and nonces as they were, and the
      // genuine message still opens.
      if (!authentic) throw new Dropped("signature check failed");
      commitReceived(agent, current, next, how!, nonce, Date.parse(String(env!.timestamp)));
      store.commit(dirKey, next);
    }
    remember(store.seenNonces, nonceTag);
    return {
      id,
      from,
      to: raw.to as string,
      content: text,
      contentType: inner?.ct ?? raw.content_type ?? "text/plain",
      messageType: inner?.mt ?? raw.message_type ?? "text",
      threadId: inner?.tid ?? raw.thread_id ?? null,
      replyTo: inner?.rto ?? raw.reply_to ?? null,
      signatureValid,
      timestamp: raw.timestamp as string,
      expiresAt: raw.expires_at as string,
    };
  });
}

/**
 * Replay rule of a receiving direction. What cannot repeat carries it: a chain's keys open once
 * and only forward, and every accepted nonce is remembered (in the saved record too). The signed
 * time matters only where a message opens at a place the direction may have opened before (a
 * sender's fresh start, or a hash chain's step at or below what it reached before such a start):
 * there it must lie within TIME_TOLERANCE_MS of the newest time accepted and after any time the
 * nonce window had to let go of. Times count at most TIME_TOLERANCE_MS past the receiver's clock
 * as it reads at each message, so neither a sender's nor the receiver's own clock that was fast and
 * is put right shuts the sender out.
 */
function commitReceived(agent: Receiver, current: RatchetState | undefined, next: RatchetState, how: Opening, nonce: Uint8Array, signedAt: number): void {
  const tag = encodeBase64(nonce.subarray(0, 12));
  const recent = next.recent ?? new Map<string, number>();
  if (recent.has(tag)) throw new Dropped("replayed message");
  const now = agent._now();
  // The mark is counted against the receiver's clock as it is now, not as it was when the mark was
  // set: a receiver whose own clock ran fast and was put right reads on at once.
  const cap = now + TIME_TOLERANCE_MS;
  const mark = (s: RatchetState | undefined) => (s?.seenUntil === undefined ? undefined : Math.min(s.seenUntil, cap));
  const repeatable =
    current !== undefined && (how === "fresh" || (how === "chain" && !next.rootKey && next.recvStep <= (current.reach ?? 0)));
  if (repeatable) {
    if (!Number.isFinite(signedAt)) throw new Dropped("no signed time where a message may repeat");
    const seen = mark(current);
    if (seen !== undefined && signedAt < seen - TIME_TOLERANCE_MS) throw new Dropped("older than the direction's window");
    if (current.recentFloor !== undefined && signedAt <= current.recentFloor) throw new Dropped("older than the remembered nonces");
  }
  // A signed time that is not a time counts as the receiver's own.
  if (!Number.isFinite(signedAt)) signedAt = now;
  const counted = Math.min(signedAt, cap);
  const until = Math.max(mark(next) ?? counted, counted);
  next.seenUntil = until;
  recent.set(tag, signedAt);
  for (const [k, t] of recent) {
    if (recent.size <= RECENT_LIMIT && t >= until - TIME_TOLERANCE_MS) break;
    recent.delete(k);
    if (t >= until - TIME_TOLERANCE_MS) next.recentFloor = Math.max(next.recentFloor ?? t, t);
  }
  next.recent = recent;
}

async function rebuildEnvelope(from: string, raw: RawMessage): Promise<string> {
  const e: Record<string, unknown> = { from };
  if (raw.to !== undefined) e.to = raw.to;
  if (raw.timestamp !== undefined) e.timestamp = raw.timestamp;
  if (raw.nonce !== undefined) e.nonce = raw.nonce;
  if (raw.ciphertext !== undefined) e.ciphertext_hash = sha256HexNow(String(raw.ciphertext));
  return JSON.stringify(e);
}

async function verifySignature(
  text: string,
  signature: unknown,
  senderEnc: Uint8Array,
  senderSign: Uint8Array | undefined,
  ownSec: Uint8Array,
): Promise<boolean> {
  try {
    const sig = decodeBase64(String(signature));
    if (sig.length === 32) {
      const mac = await hmacSha256(nacl.box.before(senderEnc, ownSec), decodeUTF8(text));
      return constantTimeEqual(mac, sig);
    }
    if (!senderSign) return false;
    return await verifyText(text, sig, senderSign);
  } catch {
    return false;
  }
}
