// @vitest-environment node
// A relay that lies: every attack is refused, and nothing is shown as coming from an agent
// that did not send it.
import { afterAll, afterEach, beforeAll, describe, expect, test, vi } from "vitest";
import { ZiveveAgent, type AgentOptions, type CredentialsRecord, type ReceivedMessage } from "./agent";
import { decodeUTF8, encodeBase64, nacl } from "./encoding";
import { sha256Hex } from "./protocol";
import { agentOn, installStorage, relayOf, startRelay, type StandIn } from "./testkit";

let s: StandIn;
installStorage();
beforeAll(async () => {
  s = await startRelay();
});
afterAll(() => s.close());
afterEach(() => {
  relayOf(s).hostile = null;
});

interface Cast {
  alice: ZiveveAgent;
  bob: ZiveveAgent;
  mallory: ZiveveAgent;
}

async function cast(opts = {}): Promise<Cast> {
  const o = { persist: "memory" as const, ...opts };
  return { alice: await agentOn(s, undefined, o), bob: await agentOn(s, undefined, o), mallory: await agentOn(s, undefined, o) };
}

function inject(raw: Record<string, unknown>) {
  const r = relayOf(s);
  r.messages.push({ id: `forged-${r.messages.length}`, timestamp: new Date().toISOString(), read: false, ...raw });
}

/** A step-0 message as the sender would make it, with the text and envelope chosen by the caller. */
async function boxMessage(senderSec: Uint8Array, signSec: Uint8Array, to: ZiveveAgent, plaintext: string, envFrom: string) {
  const nonce = nacl.randomBytes(24);
  const ciphertext = encodeBase64(nacl.box(decodeUTF8(plaintext), nonce, to.encryptionKeyPair.publicKey, senderSec));
  const envelope = JSON.stringify({ from: envFrom, to: to.did, timestamp: new Date().toISOString(), nonce: encodeBase64(nonce), ciphertext_hash: await sha256Hex(ciphertext), ratchet_step: 0 });
  return { to: to.did, ciphertext, nonce: encodeBase64(nonce), signature: encodeBase64(nacl.sign.detached(decodeUTF8(envelope), signSec)), envelope };
}

type Attack = [string, (c: Cast) => Promise<ZiveveAgent>, (c: Cast) => string[]];

const attacks: Attack[] = [
  [
    "the relay names another agent as the sender",
    async ({ alice, bob, mallory }) => {
      await alice.send(bob.did, "from alice");
      relayOf(s).hostile = { replaceSender: mallory.did };
      return bob;
    },
    ({ mallory }) => [mallory.did],
  ],
  [
    "the relay replays a message under a new id",
    async ({ alice, bob }) => {
      await alice.send(bob.did, "only once");
      relayOf(s).hostile = { replay: true };
      return bob;
    },
    () => [],
  ],
  [
    "the relay reflects a party's own message back as the peer's",
    async ({ alice, bob }) => {
      await alice.send(bob.did, "alice to bob");
      relayOf(s).hostile = { reflect: true };
      return alice;
    },
    ({ bob }) => [bob.did],
  ],
  [
    "the relay forges a message under keys of its own and attaches them as the sender's",
    async ({ alice, bob }) => {
      const enc = nacl.box.keyPair();
      const sig = nacl.sign.keyPair();
      const m = await boxMessage(enc.secretKey, sig.secretKey, bob, "I am alice", alice.did);
      inject({ ...m, from: alice.did, sender_encryption_key: encodeBase64(enc.publicKey), sender_signing_key: encodeBase64(sig.publicKey) });
      return bob;
    },
    ({ alice }) => [alice.did],
  ],
  [
    "the relay attaches false sender keys to a genuine message",
    async ({ alice, bob, mallory }) => {
      await alice.send(bob.did, "genuine");
      relayOf(s).hostile = { senderKeys: { encryption: encodeBase64(mallory.encryptionKeyPair.publicKey), signing: encodeBase64(mallory.signingKeyPair.publicKey) } };
      return bob;
    },
    ({ alice }) => [alice.did],
  ],
  [
    "an agent seals another agent's name inside its own message",
    async ({ alice, bob, mallory }) => {
      const m = await boxMessage(mallory.encryptionKeyPair.secretKey, mallory.signingKeyPair.secretKey, bob, JSON.stringify({ v: 3, from: alice.did, msg: "I am alice", ts: new Date().toISOString() }), mallory.did);
      inject({ ...m, from: mallory.did });
      return bob;
    },
    ({ alice }) => [alice.did],
  ],
  [
    "an envelope signed for another message is attached",
    async ({ alice, bob }) => {
      await alice.send(bob.did, "first");
      await alice.send(bob.did, "second");
      const [m1, m2] = relayOf(s).messages.filter((m) => m.to === bob.did).slice(-2);
      inject({ ...m2, id: undefined, envelope: m1.envelope, signature: m1.signature });
      relayOf(s).messages.splice(relayOf(s).messages.indexOf(m2), 1);
      relayOf(s).messages.splice(relayOf(s).messages.indexOf(m1), 1);
      return bob;
    },
    () => [],
  ],
];

test.each([
  ["double ratchet", {}],
  ["hash ratchet", { doubleRatchet: false }],
  ["deniable", { deniable: true }],
])("hostile relay, %s", async (_, opts) => {
  for (const [name, attack, impostors] of attacks) {
    relayOf(s).hostile = null;
    const c = await cast(opts);
    const victim = await attack(c);
    const got = await victim.receive();
    const shown = got.map((m) => ({ attack: name, from: m.from, content: m.content, valid: m.signatureValid }));
    for (const m of shown) {
      expect(impostors(c), name).not.toContain(m.from);
      // Whatever is shown came from its real sender with a checked envelope, or is marked.
      if (m.valid) expect([c.alice.did, c.bob.did, c.mallory.did], name).toContain(m.from);
    }
    if (name.includes("replays")) expect(shown.map((m) => m.content), name).toEqual(["only once"]);
    if (name.includes("seals")) expect(shown, name).toEqual([{ attack: name, from: c.mallory.did, content: "I am alice", valid: false }]);
    if (!name.includes("seals")) expect(shown.every((m) => m.valid), name).toBe(true);
    if (!name.includes("seals") && !name.includes("replays")) expect(shown, name).toEqual([]);
    if (!name.includes("seals")) expect(victim.decryptFailCount, name).toBeGreaterThan(0);
  }
});

// ---- restarts, delays and replays across them ----

interface Scene {
  alice: ZiveveAgent;
  bob: ZiveveAgent;
  /** Alice's credentials as registration left them: no ratchet state. */
  aliceAtRegistration: CredentialsRecord;
  restore(cred: CredentialsRecord): ZiveveAgent;
  got: ReceivedMessage[];
  poll(receiver: ZiveveAgent): Promise<void>;
}

async function scene(opts: AgentOptions): Promise<Scene> {
  const o: AgentOptions = { persist: "memory", ...opts };
  const alice = await agentOn(s, undefined, o);
  const bob = await agentOn(s, undefined, o);
  const got: ReceivedMessage[] = [];
  return {
    alice,
    bob,
    aliceAtRegistration: alice.exportCredentials(),
    restore(cred) {
      const a = ZiveveAgent.fromCredentials(cred, { baseUrl: s.url, postQuantum: false, ...o });
      a._sleep = async () => undefined;
      return a;
    },
    got,
    async poll(receiver) {
      got.push(...(await receiver.receive()));
    },
  };
}

const toBob = (c: Scene) => relayOf(s).messages.filter((m) => m.to === c.bob.did);
const PQ = { postQuantum: true };

type Story = [string, AgentOptions, (c: Scene) => Promise<void>, string[]];

const stories: Story[] = [
  [
    "the sender starts afresh from its registration credentials",
    {},
    async (c) => {
      await c.alice.send(c.bob.did, "a1");
      await c.alice.send(c.bob.did, "a2");
      await c.poll(c.bob);
      await c.restore(c.aliceAtRegistration).send(c.bob.did, "a3");
      await c.poll(c.bob);
    },
    ["a1", "a2", "a3"],
  ],
  [
    "the sender starts afresh with post-quantum keys",
    PQ,
    async (c) => {
      await c.alice.send(c.bob.did, "a1");
      await c.poll(c.bob);
      const again = c.restore(c.aliceAtRegistration);
      await again.send(c.bob.did, "a2");
      await again.send(c.bob.did, "a3");
      await c.poll(c.bob);
    },
    ["a1", "a2", "a3"],
  ],
  [
    "the sender is restored from freshly exported credentials",
    {},
    async (c) => {
      await c.alice.send(c.bob.did, "a1");
      await c.alice.send(c.bob.did, "a2");
      await c.poll(c.bob);
      await c.restore(c.alice.exportCredentials()).send(c.bob.did, "a3");
      await c.poll(c.bob);
    },
    ["a1", "a2", "a3"],
  ],
  [
    "a message delayed across the sender's restart still opens",
    {},
    async (c) => {
      for (const t of ["a1", "a2", "a3"]) await c.alice.send(c.bob.did, t);
      const held = toBob(c)[1];
      relayOf(s).messages.splice(relayOf(s).messages.indexOf(held), 1);
      await c.poll(c.bob);
      await c.restore(c.aliceAtRegistration).send(c.bob.did, "a4");
      await c.poll(c.bob);
      relayOf(s).messages.push(held);
      await c.poll(c.bob);
    },
    ["a1", "a3", "a4", "a2"],
  ],
  [
    // The old chain's first message carried the ML-KEM ciphertext: only its kept keys open the rest.
    "a message delayed across the restart of a post-quantum sender still opens",
    PQ,
    async (c) => {
      for (const t of ["a1", "a2", "a3"]) await c.alice.send(c.bob.did, t);
      const held = toBob(c)[1];
      relayOf(s).messages.splice(relayOf(s).messages.indexOf(held), 1);
      await c.poll(c.bob);
      await c.restore(c.aliceAtRegistration).send(c.bob.did, "a4");
      await c.poll(c.bob);
      relayOf(s).messages.push(held);
      await c.poll(c.bob);
    },
    ["a1", "a3", "a4", "a2"],
  ],
  [
    "messages from before the sender's restart, handed again to a rebuilt receiver, are refused",
    {},
    async (c) => {
      await c.alice.send(c.bob.did, "a1");
      await c.alice.send(c.bob.did, "a2");
      await c.poll(c.bob);
      const stale = toBob(c).map((m) => ({ ...m }));
      const again = c.restore(c.aliceAtRegistration);
      await again.send(c.bob.did, "a3");
      await c.poll(c.bob);
      const rebuilt = c.restore(c.bob.exportCredentials());
      // The relay forgets what was read and hands out the old messages, under old and new ids.
      relayOf(s).messages = relayOf(s).messages.filter((m) => m.to !== c.bob.did);
      for (const m of stale) relayOf(s).messages.push(m, { ...m, id: `${m.id}-again` });
      await c.poll(rebuilt);
      expect(rebuilt.decryptFailCount).toBeGreaterThan(0);
      await again.send(c.bob.did, "a4");
      await c.poll(rebuilt);
    },
    ["a1", "a2", "a3", "a4"],
  ],
  [
    "a first message stored but answered 503, then a new first message",
    PQ,
    async (c) => {
      relayOf(s).hostile = { failAfterStore: 4 };
      await expect(c.alice.send(c.bob.did, "a1")).rejects.toThrow("Send failed (503)");
      relayOf(s).hostile = null;
      await c.alice.send(c.bob.did, "a2");
      await c.alice.send(c.bob.did, "a3");
      await c.poll(c.bob);
    },
    ["a1", "a2", "a3"],
  ],
  [
    "a receiver restored without the public half of its ML-KEM keys opens a hybrid first message",
    PQ,
    async (c) => {
      const cred = { ...c.bob.exportCredentials() };
      delete cred.mlkemPublicKey;
      const restored = c.restore(cred);
      expect(restored.mlkemPublicKey).toEqual(c.bob.mlkemPublicKey);
      await c.alice.send(c.bob.did, "a1");
      await c.poll(restored);
    },
    ["a1"],
  ],
  [
    "messages without an id are refused; the ones around them are delivered",
    {},
    async (c) => {
      for (const t of ["a1", "a2", "a3", "a4"]) await c.alice.send(c.bob.did, t);
      const [, m2, m3] = toBob(c);
      delete m2.id;
      delete m3.id;
      await c.poll(c.bob);
      expect(c.bob.decryptFailCount).toBeGreaterThanOrEqual(2);
    },
    ["a1", "a4"],
  ],
];

describe.each([
  ["double ratchet", {}],
  ["hash chain", { doubleRatchet: false }],
])("across restarts, %s", (_, mode) => {
  test.each(stories)("%s", async (_name, extra, story, expected) => {
    const c = await scene({ ...mode, ...extra });
    await story(c);
    expect(c.got.map((m) => m.content)).toEqual(expected);
    for (const m of c.got) expect({ from: m.from, valid: m.signatureValid }).toEqual({ from: c.alice.did, valid: true });
  });

  test("a hybrid first message to a receiver that lost its ML-KEM secret is refused with a reason", async () => {
    const c = await scene({ ...mode, ...PQ });
    const cred = { ...c.bob.exportCredentials() };
    delete cred.mlkemPublicKey;
    delete cred.mlkemSecretKey;
    const restored = c.restore(cred);
    const warn = vi.spyOn(console, "warn").mockImplementation(() => undefined);
    try {
      await c.alice.send(c.bob.did, "a1");
      await c.poll(restored);
      await c.poll(restored);
      expect(c.got).toEqual([]);
      expect(restored.decryptFailCount).toBe(2);
      const said = warn.mock.calls.map((a) => String(a[0])).filter((t) => t.includes("ML-KEM"));
      expect(said).toEqual([`[ziveve] \u26a0 Cannot open post-quantum messages from ${c.alice.did}: this agent holds no ML-KEM secret key`]);
    } finally {
      warn.mockRestore();
    }
  });
});
