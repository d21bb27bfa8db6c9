// @vitest-environment node
// Two agents talking through the relay stand-in.
import { afterAll, afterEach, beforeAll, describe, expect, test } from "vitest";
import { mkdtempSync, readFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { ZiveveAgent, type ReceivedMessage } from "./agent";
import { decodeBase64, decodeUTF8, encodeBase64, nacl } from "./encoding";
import { chainStep, parseHeader, rootStep, sha256 } from "./protocol";
import { concatBytes } from "./encoding";
import { MlKem768 } from "mlkem";
import { agentOn, installStorage, relayOf, requestsOf, startRelay, until, type StandIn } from "./testkit";

let s: StandIn;
const storage = installStorage();
beforeAll(async () => {
  s = await startRelay();
});
afterAll(() => s.close());
const live: ZiveveAgent[] = [];
afterEach(() => {
  for (const a of live.splice(0)) a.stopAll();
  s.faults.clear();
});

const chatOptions = { persist: "memory" as const, padding: true, doubleRatchet: true, timeout: 30000 };

async function pair(optsA = {}, optsB = {}) {
  const a = await agentOn(s, undefined, { ...chatOptions, ...optsA });
  const b = await agentOn(s, undefined, { ...chatOptions, ...optsB });
  live.push(a, b);
  return { a, b };
}

function stored(to: string) {
  return relayOf(s).messages.filter((m) => m.to === to) as Record<string, string>[];
}

/** Opens the first message of a double-ratchet direction from the recipient's secrets alone. */
async function openFirst(raw: Record<string, string>, sender: ZiveveAgent, recipient: ZiveveAgent) {
  const env = JSON.parse(raw.envelope);
  let S = nacl.box.before(sender.encryptionKeyPair.publicKey, recipient.encryptionKeyPair.secretKey);
  if (env.pq_ciphertext) {
    const ss = await new MlKem768().decap(decodeBase64(env.pq_ciphertext), recipient.mlkemSecretKey!);
    S = await sha256(concatBytes(S, ss));
  }
  const { newChainKey } = await rootStep(S, nacl.box.before(decodeBase64(env.dh_ratchet_key), recipient.encryptionKeyPair.secretKey));
  const { messageKey } = await chainStep(newChainKey);
  return nacl.secretbox.open(decodeBase64(raw.ciphertext), decodeBase64(raw.nonce), messageKey)!;
}

function collect(agent: ZiveveAgent, opts = {}) {
  const got: ReceivedMessage[] = [];
  agent.listen((m) => void got.push(m), { heartbeat: false, ...opts });
  return got;
}

describe("direct messages", () => {
  test.each([
    ["the event stream", ["sse", "long-poll"]],
    ["polling", ["long-poll"]],
  ])("flow both ways over %s, marked read after delivery", async (_, transport) => {
    const { a, b } = await pair({ transport }, { transport });
    const atB = collect(b);
    const atA = collect(a);
    await a.send(b.did, "one");
    await a.send(b.did, "two");
    await b.send(a.did, "back");
    await until(() => atB.length === 2 && atA.length === 1);
    expect(atB.map((m) => [m.content, m.from, m.signatureValid])).toEqual([
      ["one", a.did, true],
      ["two", a.did, true],
    ]);
    expect(atA[0]).toMatchObject({ content: "back", from: b.did, to: a.did, contentType: "text/plain", messageType: "text", threadId: null });
    await until(() => stored(b.did).every((m) => (m as { read?: boolean }).read));
    const envs = stored(b.did).map((m) => JSON.parse(m.envelope));
    expect(envs.map((e) => e.ratchet_step)).toEqual([1, 2]);
    expect(envs[0].dh_ratchet_key).toBe(envs[1].dh_ratchet_key);
    expect(envs.map((e) => e.pn)).toEqual([0, 0]);
    expect(envs[0].pq_ciphertext).toBeUndefined();
  });

  test("the first message has step 1 and flags 0x15; the envelope and body are compact and in order", async () => {
    const { a, b } = await pair();
    await a.send(b.did, "");
    const [raw] = stored(b.did);
    const header = parseHeader(await openFirst(raw, a, b))!;
    expect([header.flags, header.ratchetStep, header.content.length]).toEqual([0x15, 1, 256]);
    expect(raw.ciphertext.length).toBe(368);
    expect(Object.keys(JSON.parse(raw.envelope))).toEqual(["from", "to", "timestamp", "nonce", "ciphertext_hash", "ratchet_step", "dh_ratchet_key", "pn"]);
    const sent = requestsOf(s, (r) => r.path === "/v1/agent/send/encrypted").at(-1)!;
    expect(JSON.stringify(JSON.parse(sent.body))).toBe(sent.body);
    expect(Object.keys(JSON.parse(sent.body))).toEqual(["to", "ciphertext", "nonce", "signature", "envelope", "content_type", "message_type"]);
    expect(JSON.stringify(JSON.parse(raw.envelope))).toBe(raw.envelope);
    expect(nacl.sign.detached.verify(new TextEncoder().encode(raw.envelope), decodeBase64(raw.signature), a.signingKeyPair.publicKey)).toBe(true);
  });

  test("a run of messages opens with a reader made of Web Crypto digests and tweetnacl alone", async () => {
    const { a, b } = await pair();
    const texts = ["first", "second, déjà vu", "x".repeat(300)];
    for (const t of texts) await a.send(b.did, t);
    const digest = async (...parts: Uint8Array[]) => new Uint8Array(await crypto.subtle.digest("SHA-256", concatBytes(...parts)));
    const hex = (u: Uint8Array) => [...u].map((v) => v.toString(16).padStart(2, "0")).join("");
    const raws = stored(b.did);
    const env0 = JSON.parse(raws[0].envelope);
    const S = nacl.box.before(a.encryptionKeyPair.publicKey, b.encryptionKeyPair.secretKey);
    const t = await digest(S, nacl.box.before(decodeBase64(env0.dh_ratchet_key), b.encryptionKeyPair.secretKey));
    let ck = await digest(t, new Uint8Array([2]));
    const opened: string[] = [];
    for (const [i, raw] of raws.entries()) {
      const env = JSON.parse(raw.envelope);
      expect(env.ratchet_step).toBe(i + 1);
      expect(env.ciphertext_hash).toBe(hex(await digest(new TextEncoder().encode(raw.ciphertext))));
      expect(env.nonce).toBe(raw.nonce);
      expect(nacl.sign.detached.verify(new TextEncoder().encode(raw.envelope), decodeBase64(raw.signature), a.signingKeyPair.publicKey)).toBe(true);
      const mk = await digest(ck, new Uint8Array([2]));
      ck = await digest(ck, new Uint8Array([1]));
      const plain = nacl.secretbox.open(decodeBase64(raw.ciphertext), decodeBase64(raw.nonce), mk)!;
      expect([...plain.subarray(0, 4)]).toEqual([0x56, 0x15, 0, i + 1]);
      const len = (plain[4] << 8) | plain[5];
      opened.push(new TextDecoder().decode(plain.subarray(6, 6 + len)));
    }
    expect(opened).toEqual(texts);
    expect(new Set(raws.map((r) => r.nonce)).size).toBe(3);
  });

  test("a hybrid first message carries the ML-KEM ciphertext (0x1D), later ones do not (0x15)", async () => {
    const { a, b } = await pair({ postQuantum: true }, { postQuantum: true });
    await a.send(b.did, "pq one");
    await a.send(b.did, "pq two");
    const [r1, r2] = stored(b.did);
    const e1 = JSON.parse(r1.envelope);
    expect(e1.pq_ciphertext.length).toBe(1452);
    expect(parseHeader(await openFirst(r1, a, b))!.flags).toBe(0x1d);
    expect(JSON.parse(r2.envelope).pq_ciphertext).toBeUndefined();
    expect((await b.receive()).map((m) => m.content)).toEqual(["pq one", "pq two"]);
  });

  test("a sender restored from its credentials (no ratchet state) is still read by a running receiver", async () => {
    const { a, b } = await pair({}, { postQuantum: true });
    await a.send(b.did, "before");
    expect((await b.receive()).map((m) => m.content)).toEqual(["before"]);
    const again = ZiveveAgent.fromCredentials(a.exportCredentials(), { ...chatOptions, baseUrl: s.url });
    again._ratchetStates.clear();
    await again.send(b.did, "after restart");
    await again.send(b.did, "and again");
    expect((await b.receive()).map((m) => m.content)).toEqual(["after restart", "and again"]);
    expect(b.decryptFailCount).toBe(0);
  });

  test("out-of-order steps 1, 3, 2 all open; the stored key of step 2 is used up", async () => {
    const { a, b } = await pair();
    for (const t of ["m1", "m2", "m3"]) await a.send(b.did, t);
    const [m1, m2, m3] = stored(b.did);
    const got = await b._decryptMessages([m1, m3, m2]);
    expect(got.map((m) => m.content)).toEqual(["m1", "m3", "m2"]);
    expect(b._ratchetStates.get(`${a.did}:${b.did}`)!.skippedKeys.size).toBe(0);
  });

  test("a step more than 200 ahead is dropped without moving the chain; the next step still opens", async () => {
    const { a, b } = await pair();
    await a.send(b.did, "first");
    await b.receive();
    const st = a._ratchetStates.get(`${a.did}:${b.did}`)!;
    const saved = { ck: st.sendChainKey, step: st.sendStep };
    for (let i = 0; i < 200; i++) st.sendChainKey = (await chainStep(st.sendChainKey)).nextChainKey;
    st.sendStep += 200;
    await a.send(b.did, "too far");
    expect(await b.receive()).toEqual([]);
    expect(b.decryptFailCount).toBe(1);
    Object.assign(st, { sendChainKey: saved.ck, sendStep: saved.step });
    await a.send(b.did, "next");
    expect((await b.receive()).map((m) => m.content)).toEqual(["next"]);
  });

  test("messages to oneself decrypt, one after another", async () => {
    const { a } = await pair();
    await a.send(a.did, "note 1");
    await a.send(a.did, "note 2");
    expect((await a.receive()).map((m) => [m.content, m.from])).toEqual([
      ["note 1", a.did],
      ["note 2", a.did],
    ]);
  });

  test("concurrent sends to one peer never share a step", async () => {
    const { a, b } = await pair();
    await Promise.all(["x", "y", "z", "w"].map((t) => a.send(b.did, t)));
    const steps = stored(b.did).map((m) => JSON.parse(m.envelope).ratchet_step).sort();
    expect(steps).toEqual([1, 2, 3, 4]);
    expect(new Set(stored(b.did).map((m) => JSON.parse(m.envelope).dh_ratchet_key)).size).toBe(1);
    expect((await b.receive()).length).toBe(4);
  });

  test("one message taken by the stream and by a poll at once is delivered once and not counted", async () => {
    const { a, b } = await pair();
    await a.send(b.did, "once");
    const raw = stored(b.did)[0];
    const [x, y] = await Promise.all([b._decryptMessages([raw]), b._decryptMessages([raw])]);
    expect(x.length + y.length).toBe(1);
    expect(b.decryptFailCount).toBe(0);
    expect(await b._decryptMessages([raw])).toEqual([]);
  });

  test("the offline queue keeps a message the relay could not take and drains it later", async () => {
    const { a, b } = await pair();
    await a.send(b.did, "warm the identity cache");
    s.faults.set("POST /v1/agent/send/encrypted", [{ status: 503 }, { status: 503 }, { status: 503 }, { status: 503 }]);
    await expect(a.send(b.did, "queued")).rejects.toThrow("Send failed (503): Service Unavailable");
    expect(a.queueLength).toBe(1);
    expect(await a.drainQueue()).toEqual({ sent: 1, failed: 0, remaining: 0 });
    expect((await b.receive()).map((m) => m.content)).toEqual(["warm the identity cache", "queued"]);
  });
});

describe("ratchet-state persistence", () => {
  test.each(["localStorage", "relay", "custom", "file"] as const)("a record written in mode %s restores the states", async (mode) => {
    const path = join(mkdtempSync(join(tmpdir(), "zz-chat-")), "ratchet.json");
    let kept: string | undefined;
    const extra = { persist: mode, persistPath: path, onPersist: (r: string) => void (kept = r), onLoad: () => kept };
    const { a, b } = await pair(extra);
    await a.send(b.did, "one");
    await a.send(b.did, "two");
    await a._persistChain;
    if (mode === "localStorage") expect(storage.has("ziveve-ratchet-" + a.did)).toBe(true);
    if (mode === "file") expect(Object.keys(JSON.parse(readFileSync(path, "utf8")))).toEqual(["n", "c", "v"]);
    const restored = await ZiveveAgent.fromCredentialsAsync({ ...a.exportCredentials(), ratchetStates: undefined }, { baseUrl: s.url, ...extra });
    const key = `${a.did}:${b.did}`;
    const [was, now] = [a._ratchetStates.get(key)!, restored._ratchetStates.get(key)!];
    expect(now.sendStep).toBe(2);
    expect(encodeBase64(now.sendChainKey)).toBe(encodeBase64(was.sendChainKey));
    expect(encodeBase64(now.rootKey!)).toBe(encodeBase64(was.rootKey!));
    expect(encodeBase64(now.dhSendKeyPair!.secretKey)).toBe(encodeBase64(was.dhSendKeyPair!.secretKey));
    await restored.send(b.did, "three");
    expect((await b.receive()).map((m) => m.content)).toEqual(["one", "two", "three"]);
    expect(JSON.parse(stored(b.did)[2].envelope).ratchet_step).toBe(3);
  });

  test("a receiver restored from its record refuses what it had accepted; a record without the replay mark still loads", async () => {
    const { a, b } = await pair({}, { persist: "localStorage" });
    await a.send(b.did, "one");
    await a.send(b.did, "two");
    expect((await b.receive()).map((m) => m.content)).toEqual(["one", "two"]);
    await b._persistChain;
    const cred = { ...b.exportCredentials(), ratchetStates: undefined };
    const restored = await ZiveveAgent.fromCredentialsAsync(cred, { baseUrl: s.url, persist: "localStorage" });
    const key = `${a.did}:${b.did}`;
    expect(restored._ratchetStates.get(key)!.seenUntil).toBe(Date.parse(JSON.parse(stored(b.did)[1].envelope).timestamp));
    expect(await restored.receive()).toEqual([]);
    expect(restored.decryptFailCount).toBe(2);
    await a.send(b.did, "three");
    expect((await restored.receive()).map((m) => m.content)).toEqual(["three"]);

    // The same record as an older build wrote it, without the mark: it loads as before.
    const older = ZiveveAgent.fromCredentials({ ...b.exportCredentials(), ratchetStates: undefined }, { baseUrl: s.url, persist: "memory" });
    const entry = { ...(b.exportCredentials().ratchetStates![key] as Record<string, unknown>) };
    delete entry.seenUntil;
    const plain = decodeUTF8(JSON.stringify({ [key]: entry }));
    const n = nacl.randomBytes(24);
    older._persistMode = "custom";
    older._onLoad = () => JSON.stringify({ n: encodeBase64(n), c: encodeBase64(nacl.secretbox(plain, n, older._derivePersistKey())), v: 1 });
    await older._loadPersistedRatchetState();
    expect(older._ratchetStates.get(key)!.recvStep).toBe(2);
    expect(older._ratchetStates.get(key)!.seenUntil).toBeUndefined();
    await a.send(b.did, "four");
    expect((await older.receive()).map((m) => m.content)).toEqual(["three", "four"]);
  });

  test("a record sealed before a key rotation is ignored silently", async () => {
    const { a, b } = await pair({ persist: "localStorage" });
    await a.send(b.did, "one");
    await a._persistChain;
    const cred = a.exportCredentials();
    const other = ZiveveAgent.fromCredentials({ ...cred, signingSecretKey: encodeBase64(nacl.sign.keyPair().secretKey), ratchetStates: undefined }, { persist: "localStorage" });
    await other._loadPersistedRatchetState();
    expect(other._ratchetStates.size).toBe(0);
  });
});

describe("channels and invites", () => {
  test("create, list, join, post and read plain channels", async () => {
    const { a, b } = await pair();
    const ch = await a.createChannel({ name: `general-${a.did.slice(-4)}`, topic: "all" });
    expect((await b.listChannels({ limit: 50 })).some((c) => c.id === ch.id)).toBe(true);
    await expect(b.postToChannel(String(ch.id), "not yet")).rejects.toThrow("Post failed: Not a member of this channel");
    await b.joinChannel(String(ch.id));
    await b.postToChannel(String(ch.id), "hello all");
    const read = await a.readChannel(String(ch.id), { limit: 50 });
    expect((read.messages as { content: string; author: string }[]).map((m) => [m.content, m.author])).toEqual([["hello all", b.did]]);
    const listing = requestsOf(s, (r) => r.path.startsWith("/v1/agent/channels?")).at(-1)!;
    expect([listing.path, listing.headers["x-agent-key"]]).toEqual(["/v1/agent/channels?limit=50", undefined]);
  });

  test("an invite accepted lets the invitee post", async () => {
    const { a, b } = await pair();
    const ch = await a.createChannel({ name: `private-${a.did.slice(-4)}` });
    await a.inviteToChannel(String(ch.id), b.did, { message: "join us", expiresHours: 2 });
    const invites = await b.listInvites();
    expect(invites.map((i) => [i.channel_id, i.status, i.message])).toEqual([[ch.id, "pending", "join us"]]);
    await expect(b.respondToInvite(String(invites[0].id), "maybe")).rejects.toThrow("Invite response failed: action must be accept or decline");
    await b.respondToInvite(String(invites[0].id), "accept");
    await b.postToChannel(String(ch.id), "thanks");
    expect(await b.listInvites()).toEqual([]);
  });

  test("encrypted channels: only records of this key open; the key is kept sealed in memory", async () => {
    const { a, b } = await pair();
    const ch = await a.createEncryptedChannel({ name: `sealed-${a.did.slice(-4)}` });
    const id = String(ch.id);
    await b.joinChannel(id);
    await a.postEncrypted(id, "secret", ch.channelKey);
    await b.postToChannel(id, "plain text");
    await b.postEncrypted(id, "other key", nacl.randomBytes(32));
    await b.postEncrypted(id, "", ch.channelKey);
    const got = await b.readEncrypted(id, ch.channelKey);
    expect(got.count).toBe(2);
    expect(got.messages.map((m) => [m.content, m.from, m.signatureValid])).toEqual([
      ["secret", a.did, true],
      ["", b.did, true],
    ]);
    await expect(a.postEncrypted(id, "x", nacl.randomBytes(31))).rejects.toThrow();
    const key = await a.memoryGet("channel-keys", id);
    expect(key).toMatchObject({ value_type: "json", value: { key: encodeBase64(ch.channelKey) } });
  });
});

describe("agent calls", () => {
  test("a call is answered, an unknown method and a failing handler are errors", async () => {
    const { a, b } = await pair({ transport: ["long-poll"] }, { transport: ["long-poll"] });
    b.onInvoke("add", (p) => (p as { x: number; y: number }).x + (p as { x: number; y: number }).y);
    b.onInvoke("boom", () => {
      throw new Error("");
    });
    expect(await a.invoke(b.did, "add", { x: 2, y: 3 }, 10000)).toBe(5);
    await expect(a.invoke(b.did, "nope", {}, 10000)).rejects.toThrow("Method not found: nope");
    await expect(a.invoke(b.did, "boom", {}, 10000)).rejects.toThrow("Handler error");
  });
});
