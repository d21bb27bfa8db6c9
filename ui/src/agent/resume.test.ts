// @vitest-environment node
// What a rebuilt agent resumes from (the record it saved, kept keys included), copies that fail
// their signature check, and senders whose clock is put right, through the relay stand-in.
import { afterAll, beforeAll, describe, expect, test } from "vitest";
import { ZiveveAgent, type AgentOptions, type CredentialsRecord, type ReceivedMessage } from "./agent";
import { decodeBase64, encodeBase64 } from "./encoding";
import { RESTORE_OPTIONS } from "../tabs/chat/useChatAgent";
import { agentOn, installStorage, relayOf, startRelay, type StandIn } from "./testkit";

let s: StandIn;
const storage = installStorage();
beforeAll(async () => {
  s = await startRelay();
});
afterAll(() => s.close());

const MODES: [string, AgentOptions][] = [
  ["double ratchet", {}],
  ["hash chain", { doubleRatchet: false }],
];

/** One side of a conversation as the chat tab keeps it: credentials from registration, state in local storage. */
interface Side {
  agent: ZiveveAgent;
  cred: CredentialsRecord;
  opts: AgentOptions;
  fails: number;
  /** Rebuilds the agent from its credentials and the ratchet record it saved, as a remounted tab does. */
  remount(): Promise<void>;
  /** Reads what is unread and marks it read, as the tab's listener does. */
  read(): Promise<ReceivedMessage[]>;
}

async function side(mode: AgentOptions): Promise<Side> {
  const opts: AgentOptions = { ...RESTORE_OPTIONS, postQuantum: false, ...mode, baseUrl: s.url };
  const agent = await agentOn(s, undefined, opts);
  const me: Side = {
    agent,
    cred: agent.exportCredentials(),
    opts,
    fails: 0,
    async remount() {
      await me.agent._persistChain;
      me.fails += me.agent.decryptFailCount;
      me.agent.stopAll();
      me.agent = await ZiveveAgent.fromCredentialsAsync(me.cred, me.opts);
      me.agent._sleep = async () => undefined;
    },
    async read() {
      const got = await me.agent.receive({ unreadOnly: true, limit: 1000 });
      if (got.length) await me.agent.markReadBatch(got.map((m) => m.id));
      return got;
    },
  };
  return me;
}

const texts = (n: number, p: string) => Array.from({ length: n }, (_, i) => `${p}${i + 1}`);
const toOf = (did: string) => relayOf(s).messages.filter((m) => m.to === did) as Record<string, string>[];

describe.each(MODES)("resuming from what was saved, %s", (_, mode) => {
  test.each([
    ["the receiver", "receiver"],
    ["the sender", "sender"],
  ])("300 messages with %s rebuilt every 50 (and after 250, 3 more), then replies: each delivered once, in order", async (_n, who) => {
    const a = await side(mode);
    const b = await side(mode);
    const sent = texts(303, "m");
    const got: ReceivedMessage[] = [];
    for (let i = 0; i < sent.length; i++) {
      await a.agent.send(b.agent.did, sent[i]);
      if ((i + 1) % 50 === 0 || i + 1 === sent.length) {
        got.push(...(await b.read()));
        await (who === "receiver" ? b : a).remount();
      }
    }
    expect(got.map((m) => m.content)).toEqual(sent);
    expect(got.every((m) => m.signatureValid && m.from === a.agent.did)).toBe(true);
    const replies = texts(3, "r");
    for (const t of replies) await b.agent.send(a.agent.did, t);
    expect((await a.read()).map((m) => m.content)).toEqual(replies);
    expect(a.fails + a.agent.decryptFailCount + b.fails + b.agent.decryptFailCount).toBe(0);
  }, 120_000);

  test("a message held back across the sender's fresh start opens after the receiver is rebuilt", async () => {
    const a = await side(mode);
    const b = await side(mode);
    for (const t of ["a1", "a2", "a3"]) await a.agent.send(b.agent.did, t);
    const held = toOf(b.agent.did)[1];
    relayOf(s).messages.splice(relayOf(s).messages.indexOf(held), 1);
    const got = await b.read();
    // The sender lost what it saved and starts from its registration credentials.
    storage.delete("ziveve-ratchet-" + a.agent.did);
    await a.remount();
    await a.agent.send(b.agent.did, "a4");
    got.push(...(await b.read()));
    await b.remount();
    expect(b.agent._ratchetStates.get(`${a.agent.did}:${b.agent.did}`)!.dhSkippedKeys?.size ?? 0).toBeGreaterThan(0);
    relayOf(s).messages.push(held);
    got.push(...(await b.read()));
    expect(got.map((m) => [m.content, m.signatureValid])).toEqual([
      ["a1", true],
      ["a3", true],
      ["a4", true],
      ["a2", true],
    ]);
    expect(b.agent.decryptFailCount + b.fails).toBe(0);
  });

  test("every earlier message handed again, under new ids, to a receiver rebuilt from its record is refused; the next one opens", async () => {
    const a = await side(mode);
    const b = await side(mode);
    for (const t of ["a1", "a2"]) await a.agent.send(b.agent.did, t);
    const got = await b.read();
    // The sender starts afresh (so old chains could be derived again), then the receiver is rebuilt.
    storage.delete("ziveve-ratchet-" + a.agent.did);
    await a.remount();
    await a.agent.send(b.agent.did, "a3");
    got.push(...(await b.read()));
    await b.remount();
    const again = toOf(b.agent.did).map((m) => ({ ...m, id: `${m.id}-again`, read: false }));
    relayOf(s).messages.push(...again);
    expect(await b.read()).toEqual([]);
    expect(b.agent.decryptFailCount).toBe(again.length);
    await a.agent.send(b.agent.did, "a4");
    got.push(...(await b.read()));
    expect(got.map((m) => m.content)).toEqual(["a1", "a2", "a3", "a4"]);
  });

  test("a sender whose clock was 10 minutes fast and is put right is read on, by a rebuilt receiver and after a fresh start", async () => {
    const a = await side(mode);
    const b = await side(mode);
    const fast = () => Date.now() + 10 * 60_000;
    a.agent._now = fast;
    await a.agent.send(b.agent.did, "fast 1");
    await a.agent.send(b.agent.did, "fast 2");
    const got = await b.read();
    a.agent._now = () => Date.now();
    await a.agent.send(b.agent.did, "right 1");
    got.push(...(await b.read()));
    await b.remount();
    await a.agent.send(b.agent.did, "right 2");
    got.push(...(await b.read()));
    storage.delete("ziveve-ratchet-" + a.agent.did);
    await a.remount();
    await a.agent.send(b.agent.did, "after a fresh start");
    got.push(...(await b.read()));
    expect(got.map((m) => [m.content, m.signatureValid])).toEqual([
      ["fast 1", true],
      ["fast 2", true],
      ["right 1", true],
      ["right 2", true],
      ["after a fresh start", true],
    ]);
    expect(b.agent.decryptFailCount + b.fails).toBe(0);
  });
});

// ---- late messages across fresh starts, and clocks put right ----

const DAY = 24 * 3600_000;

describe.each([
  ["double ratchet", {}],
  ["hash chain", { doubleRatchet: false }],
  ["double ratchet, post-quantum", { postQuantum: true }],
  ["hash chain, post-quantum", { doubleRatchet: false, postQuantum: true }],
] as [string, AgentOptions][])("late messages, %s", (_, mode) => {
  // Each turn of the sender sends 8 and 3 of them are held back; between turns the sender loses
  // what it saved and starts afresh. The held ones reach a rebuilt receiver at the end, newest first.
  test.each([1, 2, 5])("held back across %i fresh starts of the sender: every one opens, once", async (starts) => {
    const a = await side(mode);
    const b = await side(mode);
    const held: Record<string, string>[] = [];
    const got: string[] = [];
    for (let turn = 0; turn <= starts; turn++) {
      for (let i = 1; i <= 8; i++) await a.agent.send(b.agent.did, `t${turn}-${i}`);
      const mine = toOf(b.agent.did).slice(-8);
      for (const i of [1, 4, 6]) {
        held.push(mine[i]);
        relayOf(s).messages.splice(relayOf(s).messages.indexOf(mine[i]), 1);
      }
      got.push(...(await b.read()).map((m) => m.content));
      if (turn < starts) {
        storage.delete("ziveve-ratchet-" + a.agent.did);
        await a.remount();
      }
    }
    await b.remount();
    relayOf(s).messages.push(...held.reverse());
    got.push(...(await b.read()).map((m) => m.content));
    const sent = Array.from({ length: starts + 1 }, (_t, turn) => texts(8, `t${turn}-`)).flat();
    expect([...got].sort()).toEqual([...sent].sort());
    expect(b.agent.decryptFailCount + b.fails).toBe(0);
  }, 60_000);
});

describe.each(MODES)("a clock two days fast and put right, %s", (_, mode) => {
  test.each([
    ["the sender's", ["sender"]],
    ["the receiver's", ["receiver"]],
    ["both sides'", ["sender", "receiver"]],
  ])("%s: after the correction the sender is read on, across a fresh start, and old copies stay refused", async (_n, fast) => {
    const a = await side(mode);
    const b = await side(mode);
    const clock = (who: string, off: number) => ((who === "sender" ? a : b).agent._now = () => Date.now() + off);
    for (const who of fast) clock(who, 2 * DAY);
    for (const t of ["fast 1", "fast 2"]) await a.agent.send(b.agent.did, t);
    const got = (await b.read()).map((m) => m.content);
    await b.remount();
    for (const who of fast) clock(who, 0);
    for (const t of ["right 1"]) await a.agent.send(b.agent.did, t);
    got.push(...(await b.read()).map((m) => m.content));
    storage.delete("ziveve-ratchet-" + a.agent.did);
    await a.remount();
    await a.agent.send(b.agent.did, "after a fresh start");
    await a.agent.send(b.agent.did, "and on");
    got.push(...(await b.read()).map((m) => m.content));
    expect(got).toEqual(["fast 1", "fast 2", "right 1", "after a fresh start", "and on"]);
    expect(b.agent.decryptFailCount + b.fails).toBe(0);
    // What was accepted, handed again under new ids to a rebuilt receiver, is still refused.
    await b.remount();
    const again = toOf(b.agent.did).map((m) => ({ ...m, id: `${m.id}-again`, read: false }));
    relayOf(s).messages.push(...again);
    expect(await b.read()).toEqual([]);
    expect(b.agent.decryptFailCount).toBe(again.length);
  });
});

// ---- forged copies ----

function flipBit(b64: string, at = 5): string {
  const bytes = decodeBase64(b64);
  bytes[at] ^= 0x01;
  return encodeBase64(bytes);
}

function withEnvelope(raw: Record<string, string>, change: (e: Record<string, unknown>) => void): Record<string, string> {
  const e = JSON.parse(raw.envelope) as Record<string, unknown>;
  change(e);
  return { ...raw, envelope: JSON.stringify(e) };
}

type Forgery = [string, AgentOptions, (raw: Record<string, string>) => Record<string, string>];

const forgeries: Forgery[] = [
  ["one signature bit flipped", {}, (r) => ({ ...r, signature: flipBit(r.signature) })],
  ["the last signature bit flipped", {}, (r) => ({ ...r, signature: flipBit(r.signature, 63) })],
  ["a signature that is not base64", {}, (r) => ({ ...r, signature: "not*base64" })],
  ["an empty signature", {}, (r) => ({ ...r, signature: "" })],
  ["a signature of the wrong length", {}, (r) => ({ ...r, signature: encodeBase64(decodeBase64(r.signature).subarray(0, 48)) })],
  ["the signed time altered", {}, (r) => withEnvelope(r, (e) => (e.timestamp = new Date(Date.parse(String(e.timestamp)) + 1000).toISOString()))],
  ["the signed time not a time", {}, (r) => withEnvelope(r, (e) => (e.timestamp = "soon"))],
  ["the ratchet step altered", {}, (r) => withEnvelope(r, (e) => (e.ratchet_step = Number(e.ratchet_step) + 1))],
  ["the previous-chain length altered", {}, (r) => withEnvelope(r, (e) => (e.pn = 7))],
  ["a ratchet key added or altered", {}, (r) => withEnvelope(r, (e) => (e.dh_ratchet_key = e.dh_ratchet_key ? flipBit(String(e.dh_ratchet_key), 3) : encodeBase64(new Uint8Array(32).fill(9))))],
  ["a broken ML-KEM ciphertext on a first message", { postQuantum: true }, (r) => withEnvelope(r, (e) => (e.pq_ciphertext = flipBit(String(e.pq_ciphertext), 40)))],
  ["an ML-KEM ciphertext added to a later message", { postQuantum: true }, (r) => withEnvelope(r, (e) => (e.pq_ciphertext = encodeBase64(new Uint8Array(1088).fill(1))))],
  ["an envelope that is not JSON", {}, (r) => ({ ...r, envelope: r.envelope.slice(0, -2) })],
  ["a deniable signature flipped", { deniable: true }, (r) => ({ ...r, signature: flipBit(r.signature, 0) })],
];

describe.each(MODES)("a forged copy ahead of the genuine message changes nothing, %s", (_, mode) => {
  test.each(forgeries)("%s", async (_n, extra, forge) => {
    const a = await side({ ...mode, ...extra });
    const b = await side({ ...mode, ...extra });
    const key = `${a.agent.did}:${b.agent.did}`;
    // The case's message is the first of its direction (pq) or the second (the chain exists).
    const first = String(_n).includes("first message");
    if (!first) {
      await a.agent.send(b.agent.did, "before");
      expect((await b.read()).map((m) => m.content)).toEqual(["before"]);
    }
    await a.agent.send(b.agent.did, "genuine");
    const genuine = toOf(b.agent.did).at(-1)!;
    const before = JSON.stringify(b.agent._ratchetStates.has(key) ? b.agent.exportCredentials().ratchetStates : null);
    const nonces = b.agent._seenNonces.size;
    relayOf(s).messages.splice(relayOf(s).messages.indexOf(genuine), 1);
    relayOf(s).messages.push({ ...forge({ ...genuine }), id: `${genuine.id}-forged` }, genuine);
    const copy = await b.agent._decryptMessages([{ ...forge({ ...genuine }), id: `${genuine.id}-forged` }]);
    expect(copy).toEqual([]);
    expect(JSON.stringify(b.agent._ratchetStates.has(key) ? b.agent.exportCredentials().ratchetStates : null)).toBe(before);
    expect(b.agent._seenNonces.size).toBe(nonces);
    const got = await b.read();
    expect(got.map((m) => [m.content, m.signatureValid, m.from])).toEqual([["genuine", true, a.agent.did]]);
  });
});
