// The sending half of direct-message protection.
import type { AgentCore } from "./core";
import type { DrainResult, IdentityRecord, SendOptions, SendResult } from "./types";
import { concatBytes, decodeBase64, decodePublicKey, decodeUTF8, encodeBase64, nacl, randomBytes, randomInto } from "./encoding";
import { PLAIN_AT, sealAt } from "./box";
import {
  FLAG_DENIABLE,
  FLAG_DH_RATCHET,
  FLAG_PADDED,
  FLAG_PQ,
  FLAG_RATCHET,
  FLAG_SEALED,
  MAX_U32,
  chainStepNow,
  hmacSha256,
  jsonNumber,
  jsonString,
  writeHeader,
  padInto,
  paddedSize,
  sealPayload,
  sha256,
  sha256HexNow,
} from "./protocol";
import { newSendingState, type RatchetState } from "./ratchet";
import { RefusalError, fetchWithRetry } from "./transport";
import { mlkem768 } from "./pq";
import { signText } from "./ed25519";
import { giveRoom, takeRoom } from "./rooms";

/** What sending reads of the agent. */
export type Sender = Pick<
  AgentCore,
  "_autoPinKeys" | "_fetch" | "_now" | "_offlineQueue" | "_random" | "_sleep" | "apiKey" | "autoPin" | "baseUrl" | "defaultRetries" | "deniable" | "did" | "doubleRatchet" | "encryptionKeyPair" | "fallbackRelays" | "getIdentity" | "jitterMs" | "paddingEnabled" | "postQuantum" | "ratchets" | "record" | "sealedSender" | "signingKeyPair" | "timeout"
>;


export type { IdentityRecord };

/** S of a new direction: box precomputation, made hybrid when the peer published an ML-KEM key. */
export async function initialSendSecret(agent: Sender, ident: IdentityRecord, recipEnc: Uint8Array): Promise<{ S: Uint8Array; pqCiphertext?: string }> {
  const classical = nacl.box.before(recipEnc, agent.encryptionKeyPair.secretKey);
  if (!agent.postQuantum || typeof ident.mlkem_public_key !== "string") return { S: classical };
  try {
    const pk = decodeBase64(ident.mlkem_public_key);
    const [ct, ss] = await (await mlkem768()).encap(pk);
    return { S: await sha256(concatBytes(classical, ss)), pqCiphertext: encodeBase64(ct) };
  } catch {
    return { S: classical };
  }
}

// The base64 text of each sending ratchet key, by its bytes: the state's own key, never written,
// which every message of its chain carries.
const ratchetKeyTexts = new WeakMap<Uint8Array, string>();

function ratchetKeyText(key: Uint8Array): string {
  let t = ratchetKeyTexts.get(key);
  if (t === undefined) {
    t = encodeBase64(key);
    ratchetKeyTexts.set(key, t);
  }
  return t;
}

// The ISO text of the last time written: messages sent within one millisecond share it.
let isoAt = NaN;
let isoText = "";

function isoTime(ms: number): string {
  if (ms !== isoAt) {
    isoText = new Date(ms).toISOString();
    isoAt = ms;
  }
  return isoText;
}

/**
 * The text JSON.stringify gives of the envelope's record, keys in order, made at once: only the
 * two addresses may need escaping; the rest is base64, hexadecimal, an ISO time or a number.
 */
export function envelopeText(
  from: string,
  to: string,
  timestamp: string,
  nonce: string,
  ciphertextHash: string,
  step: number,
  pqCiphertext: string | undefined,
  dhKey: string | undefined,
  pn: number,
): string {
  if (typeof from !== "string" || typeof to !== "string" || typeof step !== "number" || typeof pn !== "number") {
    const env: Record<string, unknown> = { from, to, timestamp, nonce, ciphertext_hash: ciphertextHash, ratchet_step: step };
    if (pqCiphertext) env.pq_ciphertext = pqCiphertext;
    if (dhKey !== undefined) {
      env.dh_ratchet_key = dhKey;
      env.pn = pn;
    }
    return JSON.stringify(env);
  }
  let text =
    `{"from":${jsonString(from)},"to":${jsonString(to)},"timestamp":${jsonString(timestamp)},"nonce":${jsonString(nonce)},` +
    `"ciphertext_hash":${jsonString(ciphertextHash)},"ratchet_step":${jsonNumber(step)}`;
  if (pqCiphertext) text += `,"pq_ciphertext":${jsonString(pqCiphertext)}`;
  if (dhKey !== undefined) text += `,"dh_ratchet_key":${jsonString(dhKey)},"pn":${jsonNumber(pn)}`;
  return text + "}";
}

interface Taken {
  state: RatchetState;
  step: number;
  messageKey: Uint8Array;
  pqCiphertext: string | undefined;
  created: boolean;
}

/** Takes the next message key of the sending chain. */
function takeStep(state: RatchetState, pqCiphertext: string | undefined, created: boolean): Taken {
  const { nextChainKey, messageKey } = chainStepNow(state.sendChainKey);
  state.sendChainKey = nextChainKey;
  state.sendStep += 1;
  return { state, step: state.sendStep, messageKey, pqCiphertext, created };
}

export async function sendMessage(agent: Sender, recipientDid: string, text: string, options: SendOptions, isResend: boolean): Promise<SendResult> {
  const retries = options.retries ?? agent.defaultRetries;
  const pad = agent.paddingEnabled && !options.noPadding;
  const sealed = options.sealedSender !== undefined ? !!options.sealedSender : agent.sealedSender;

  const ident = await agent.getIdentity(recipientDid);
  if (!ident) throw new Error(`Recipient ${recipientDid} not found`);
  if (agent.autoPin && !options.skipPin) await agent._autoPinKeys(recipientDid);
  const recipEnc = decodePublicKey(String(ident.encryption_public_key ?? ""));

  const contentText = sealed
    ? sealPayload(agent.did, text, options, new Date(agent._now()))
    : text;
  const content = decodeUTF8(contentText);
  // Sized (and refused when too long) before a step is taken.
  const contentSize = pad ? paddedSize(content.length) : content.length;

  const dirKey = `${agent.did}:${recipientDid}`;
  const existing = agent.ratchets.get(dirKey);
  // A direction in use whose lock nobody holds takes its step at once: the look-up and the write
  // below run without a wait between them, so no other section can come between.
  const taken =
    existing && existing.sendStep < MAX_U32 && agent.ratchets.lock.idle(dirKey)
      ? takeStep(existing, undefined, false)
      : await agent.ratchets.lock.run(dirKey, async () => {
          let state = agent.ratchets.get(dirKey);
          let pqCiphertext: string | undefined;
          let created = false;
          // A chain that has used every step of the envelope's counter starts over; the receiver
          // takes the new ratchet key as a fresh start.
          if (!state || state.sendStep >= MAX_U32) {
            const init = await initialSendSecret(agent, ident, recipEnc);
            state = await newSendingState(init.S, recipEnc, agent.doubleRatchet);
            pqCiphertext = init.pqCiphertext;
            agent.ratchets.commit(dirKey, state);
            created = true;
          }
          return takeStep(state, pqCiphertext, created);
        });
  const st: RatchetState = taken.state;
  const dhPair = st.rootKey && st.dhSendKeyPair ? st.dhSendKeyPair : undefined;

  let flags = FLAG_RATCHET;
  if (pad) flags |= FLAG_PADDED;
  if (sealed) flags |= FLAG_SEALED;
  if (taken.pqCiphertext) flags |= FLAG_PQ;
  if (dhPair) flags |= FLAG_DH_RATCHET;
  if (agent.deniable) flags |= FLAG_DENIABLE;

  // The plaintext, inner header and content, is laid out where the sealing reads it; both it and
  // the sealed bytes live in reused rooms until the ciphertext's text is made.
  const nonce = randomBytes(24);
  const room = takeRoom(PLAIN_AT + 4 + contentSize);
  const sealedRoom = takeRoom(room.length);
  let ciphertext: string;
  try {
    writeHeader(room, PLAIN_AT, flags, taken.step);
    if (pad) padInto(room, PLAIN_AT + 4, content, randomInto);
    else room.set(content, PLAIN_AT + 4);
    const box = sealAt(room, nonce, taken.messageKey, sealedRoom);
    if (!box) throw new Error("Encryption failed");
    ciphertext = encodeBase64(box);
  } finally {
    taken.messageKey.fill(0);
    giveRoom(room);
    giveRoom(sealedRoom);
  }

  if (agent.jitterMs > 0) await agent._sleep(agent._random() * agent.jitterMs);

  const nonceText = encodeBase64(nonce);
  const envelope = envelopeText(
    agent.did,
    recipientDid,
    isoTime(agent._now()),
    nonceText,
    sha256HexNow(ciphertext),
    taken.step,
    taken.pqCiphertext,
    dhPair ? ratchetKeyText(dhPair.publicKey) : undefined,
    st.prevSendStep ?? 0,
  );
  const signing = agent.deniable
    ? hmacSha256(nacl.box.before(recipEnc, agent.encryptionKeyPair.secretKey), decodeUTF8(envelope))
    : signText(envelope, agent.signingKeyPair.secretKey);

  // While the platform signs: the body around the signature, and the state's persistence (its
  // step is spent whatever becomes of this message).
  const rest: Record<string, unknown> = { envelope };
  if (options.ttl !== undefined) rest.ttl = options.ttl;
  if (!sealed) {
    rest.content_type = options.contentType || "text/plain";
    rest.message_type = options.messageType || "text";
    if (options.threadId) rest.thread_id = options.threadId;
    if (options.replyTo) rest.reply_to = options.replyTo;
  }
  // The body's opening as JSON.stringify writes it (the ciphertext and nonce are base64).
  const headText =
    typeof recipientDid === "string"
      ? `{"to":${jsonString(recipientDid)},"ciphertext":"${ciphertext}","nonce":"${nonceText}"`
      : JSON.stringify({ to: recipientDid, ciphertext, nonce: nonceText }).slice(0, -1);
  let tailText: string | undefined;
  try {
    tailText = JSON.stringify(rest);
  } catch {
    // left to the delivery below, which reports it
  }
  const persisted = agent.record.write();
  const signature = encodeBase64(await signing);
  // The spent step is written before the message leaves (the write never fails; a store that is
  // slower than the signature is waited for).
  await persisted;

  let reply: Record<string, unknown>;
  try {
    // The text JSON.stringify gives of the whole body, keys in order: the signature (base64, which
    // needs no escaping) goes between the parts made during the signing.
    const bodyText =
      tailText !== undefined
        ? `${headText},"signature":"${signature}",${tailText.slice(1)}`
        : JSON.stringify({ to: recipientDid, ciphertext, nonce: nonceText, signature, ...rest });
    reply = (await deliver(agent, bodyText, retries)) as Record<string, unknown>;
  } catch (e) {
    // The first message of a state carries what the receiver needs to create it (the
    // ML-KEM ciphertext above all); if it never left, the state is dropped so that the
    // next send starts a direction the receiver can open.
    if (taken.created && st.sendStep === 1 && agent.ratchets.forget(dirKey, st)) void agent.record.write();
    if (!(e instanceof RefusalError) && !isResend) {
      agent._offlineQueue.push({ recipientDid, message: text, options, timestamp: agent._now() });
    }
    throw e;
  }
  reply = reply && typeof reply === "object" ? reply : {};
  return {
    id: reply.id as string,
    from: reply.from as string,
    to: reply.to as string,
    timestamp: reply.timestamp as string,
    encrypted: reply.encrypted as boolean,
    expiresAt: (reply.expires_at ?? reply.expiresAt) as string,
    clientSide: (reply.client_side ?? reply.clientSide) as boolean,
  };
}

/** Posts the body to each address in turn; a refusal ends the walk. */
function deliver(agent: Sender, body: string, retries: number): Promise<unknown> {
  // A single address: its answer, or its error (never empty), is what the walk gives.
  if (agent.fallbackRelays.length === 0) return post(agent, agent.baseUrl, body, retries, agent.baseUrl);
  return deliverToEach(agent, body, retries);
}

function post(agent: Sender, base: string, body: string, retries: number, address: string): Promise<unknown> {
  return fetchWithRetry(
    agent,
    base + "/v1/agent/send/encrypted",
    { method: "POST", headers: { "Content-Type": "application/json", "X-Agent-Key": agent.apiKey }, body },
    { maxRetries: retries, baseDelay: 500, maxDelay: 10000 },
    address,
  );
}

async function deliverToEach(agent: Sender, body: string, retries: number): Promise<unknown> {
  let last: unknown;
  const list = [agent.baseUrl, ...agent.fallbackRelays];
  for (let i = 0; i < list.length; i++) {
    try {
      return await post(agent, list[i], body, retries, i === 0 ? agent.baseUrl : "");
    } catch (e) {
      if (e instanceof RefusalError) throw e;
      last = e;
    }
  }
  throw last ?? new Error("Send failed after retries");
}

export async function drainQueue(agent: Sender): Promise<DrainResult> {
  let sent = 0;
  let failed = 0;
  const survivors: typeof agent._offlineQueue = [];
  const queue = agent._offlineQueue;
  for (let i = 0; i < queue.length; i++) {
    const e = queue[i];
    if (agent._now() - e.timestamp > 86400000) {
      failed++;
      continue;
    }
    try {
      await sendMessage(agent, e.recipientDid, e.message, e.options, true);
      sent++;
    } catch {
      failed++;
      survivors.push(e);
    }
  }
  agent._offlineQueue = survivors;
  return { sent, failed, remaining: survivors.length };
}
