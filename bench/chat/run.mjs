// Direct-message throughput of the messaging client in Node, and the cost of a direction's
// first message (classical and hybrid). The client is bundled from ui/src/agent with the
// page's own esbuild; the relay is replaced by a function that hands the sent body straight
// to the receiver, so the figures are the client's own work.
//
//   node bench/chat/run.mjs [--messages N] [--rounds N] [--firsts N]
//
// The peer measured in the same run is the primitive floor of one message: the Ed25519
// signature and its check alone, through the same Web Crypto calls the client makes, one message
// after the other. The client and the floor run in alternating rounds; the figures are the
// medians of the rounds. Beside them, for comparison, every primitive of a message done one
// after the other (secretbox seal and open, six SHA-256 digests, the signature and its check),
// and the client's own work per message: its rounds again with the two signature calls answered
// at once.
import { createRequire } from "node:module";
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";
import { fileURLToPath, pathToFileURL } from "node:url";
import { performance } from "node:perf_hooks";

const here = fileURLToPath(new URL(".", import.meta.url));
const ui = resolve(here, "..", "..", "ui");
const require = createRequire(join(ui, "package.json"));
const { build } = require("esbuild");

const arg = (name, dflt) => {
  const i = process.argv.indexOf(name);
  return i >= 0 ? Number(process.argv[i + 1]) : dflt;
};
// Short rounds, many of them: the client and the floor alternate often enough that both meet the
// same load on a shared machine.
const MESSAGES = arg("--messages", 200);
const ROUNDS = arg("--rounds", 21);
const FIRSTS = arg("--firsts", 40);

const out = mkdtempSync(join(tmpdir(), "zz-chat-bench-"));
const file = join(out, "agent.mjs");
await build({ entryPoints: [join(ui, "src/agent/index.ts")], bundle: true, format: "esm", platform: "node", outfile: file, logLevel: "error",
  // tweetnacl asks for Node's crypto module through require.
  banner: { js: "import { createRequire as __cr } from 'node:module'; const require = __cr(import.meta.url);" } });
const { ZiveveAgent, nacl, decodeUTF8, encodeBase64 } = await import(pathToFileURL(file).href);
const { MlKem768 } = await import(pathToFileURL(require.resolve("mlkem")).href.replace(/script\/mod\.js$/, "esm/mod.js"));

const opts = { persist: "memory", padding: true, doubleRatchet: true, autoPin: false, baseUrl: "http://relay.invalid" };
let seq = 0;

async function makeAgent(name, pq) {
  const id = { did: `did:ziveve:${name}`, apiKey: `key-${name}-0000`, signingKeyPair: nacl.sign.keyPair(), encryptionKeyPair: nacl.box.keyPair() };
  if (pq) [id.mlkemPublicKey, id.mlkemSecretKey] = await new MlKem768().generateKeyPair();
  const a = new ZiveveAgent(id, opts);
  a.inbox = [];
  return a;
}

function record(a) {
  const r = { did: a.did, name: a.did, encryption_public_key: encodeBase64(a.encryptionKeyPair.publicKey), signing_public_key: encodeBase64(a.signingKeyPair.publicKey) };
  if (a.mlkemPublicKey) r.mlkem_public_key = encodeBase64(a.mlkemPublicKey);
  return r;
}

// The relay's answer carries no header the client reads: one object serves every answer.
const NO_HEADERS = new Headers();

/** Wires `from` so that what it sends lands, as the relay would store it, in the recipient's inbox. */
function connect(from, peers) {
  for (const p of peers) from._identityCache.set(p.did, { record: record(p), at: Date.now() + 1e12 });
  const byDid = new Map(peers.map((p) => [p.did, p]));
  from._fetch = async (url, init) => {
    const body = JSON.parse(init.body);
    const id = `m-${++seq}`;
    const timestamp = new Date().toISOString();
    // The parsed body is the stand-in's own: it becomes the stored record as it is, with the
    // relay's fields added after the sent ones (the record a copy with those fields would be).
    body.id = id;
    body.from = from.did;
    body.timestamp = timestamp;
    byDid.get(body.to).inbox.push(body);
    const text = JSON.stringify({ id, from: from.did, to: body.to, timestamp, encrypted: true, client_side: true });
    // Only what the client reads of a reply; building full responses would be measured too.
    return { status: 201, ok: true, statusText: "Created", headers: NO_HEADERS, body: null, text: async () => text, json: async () => JSON.parse(text) };
  };
}

async function pair() {
  const a = await makeAgent("alice");
  const b = await makeAgent("bob");
  connect(a, [b]);
  connect(b, [a]);
  const text = "The blocking list for AS12345 changed at 14:05 UTC; twitter.com now resets.";
  const run = async (n) => {
    const t0 = performance.now();
    let got = 0;
    for (let i = 0; i < n; i++) {
      await a.send(b.did, text);
      got += (await b._decryptMessages(b.inbox.splice(0))).length;
    }
    const secs = (performance.now() - t0) / 1000;
    if (got !== n || b.decryptFailCount !== 0) throw new Error(`only ${got} of ${n} messages opened`);
    return n / secs;
  };
  await run(50);
  return run;
}

const ENVELOPE = decodeUTF8(JSON.stringify({ from: "did:ziveve:alice", to: "did:ziveve:bob", timestamp: new Date().toISOString(), nonce: "x".repeat(32), ciphertext_hash: "0".repeat(64), ratchet_step: 1, dh_ratchet_key: "y".repeat(44), pn: 0 }));

async function signFloor() {
  // What no client can avoid per message: signing the envelope and checking the signature.
  const kp = await crypto.subtle.generateKey({ name: "Ed25519" }, false, ["sign", "verify"]);
  return async (n) => {
    const t0 = performance.now();
    for (let i = 0; i < n; i++) {
      const sig = await crypto.subtle.sign("Ed25519", kp.privateKey, ENVELOPE);
      if (!(await crypto.subtle.verify("Ed25519", kp.publicKey, sig, ENVELOPE))) throw new Error("floor broke");
    }
    return n / ((performance.now() - t0) / 1000);
  };
}

async function serialPrimitives() {
  // Every primitive of a message, one after the other: a secretbox seal and open, six SHA-256
  // (two chain steps and two ciphertext hashes) and an Ed25519 signature and check.
  const kp = await crypto.subtle.generateKey({ name: "Ed25519" }, false, ["sign", "verify"]);
  const key = nacl.randomBytes(32);
  const msg = decodeUTF8("x".repeat(260));
  const sha = (d) => crypto.subtle.digest("SHA-256", d);
  return async (n) => {
    const t0 = performance.now();
    for (let i = 0; i < n; i++) {
      const nonce = nacl.randomBytes(24);
      await Promise.all([sha(key), sha(key)]);
      const box = nacl.secretbox(msg, nonce, key);
      await sha(box);
      const sig = await crypto.subtle.sign("Ed25519", kp.privateKey, box);
      await Promise.all([sha(key), sha(key)]);
      await sha(box);
      if (!(await crypto.subtle.verify("Ed25519", kp.publicKey, sig, box)) || !nacl.secretbox.open(box, nonce, key)) throw new Error("floor broke");
    }
    return n / ((performance.now() - t0) / 1000);
  };
}

async function firstMessage(pq) {
  let send = 0;
  let recv = 0;
  for (let i = 0; i < FIRSTS; i++) {
    const a = await makeAgent(`a${i}${pq}`, false);
    const b = await makeAgent(`b${i}${pq}`, pq);
    a.postQuantum = pq;
    connect(a, [b]);
    b._identityCache.set(a.did, { record: record(a), at: Date.now() + 1e12 });
    const t0 = performance.now();
    await a.send(b.did, "first");
    const t1 = performance.now();
    const got = await b._decryptMessages(b.inbox.splice(0));
    const t2 = performance.now();
    if (got.length !== 1) throw new Error("first message did not open");
    send += t1 - t0;
    recv += t2 - t1;
  }
  return { send: send / FIRSTS, recv: recv / FIRSTS };
}

const client = await pair();
const floor = await signFloor();
const serial = await serialPrimitives();
const rounds = { client: [], floor: [], serial: [], ratio: [] };
for (let r = 0; r < ROUNDS; r++) {
  const c = await client(MESSAGES);
  const f = await floor(MESSAGES);
  rounds.client.push(c);
  rounds.floor.push(f);
  rounds.ratio.push(c / f);
  rounds.serial.push(await serial(MESSAGES));
}
const median = (xs) => {
  const s = [...xs].sort((x, y) => x - y);
  return s.length % 2 ? s[(s.length - 1) / 2] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2;
};
const ours = median(rounds.client);
const peer = median(rounds.floor);
// The client's own work: the same rounds with the two signature calls answered at once (a
// fixed signature, every check passing), so that only what the client adds is left.
const ownCost = [];
{
  const subtle = Object.getPrototypeOf(crypto.subtle);
  const { sign, verify } = subtle;
  const fixed = new Uint8Array(64).buffer;
  subtle.sign = async () => fixed;
  subtle.verify = async () => true;
  for (let r = 0; r < ROUNDS; r++) {
    const cpu = process.cpuUsage();
    const wall = 1000 / (await client(MESSAGES));
    const used = process.cpuUsage(cpu);
    ownCost.push({ wall, cpu: (used.user + used.system) / 1000 / MESSAGES });
  }
  Object.assign(subtle, { sign, verify });
}
const classical = await firstMessage(false);
const hybrid = await firstMessage(true);
rmSync(out, { recursive: true, force: true });

const f = (n) => n.toFixed(2);
const os = await import("node:os");
console.log(`chat direct messages, encrypt + decrypt (Node ${process.versions.node}, ${ROUNDS} rounds of ${MESSAGES} messages, padding and double ratchet on, load average ${os.loadavg()[0].toFixed(1)}, ${os.cpus().length} cores)`);
const spread = (xs) => { const s = [...xs].sort((x, y) => x - y); return `rounds from ${Math.round(s[0])} to ${Math.round(s[s.length - 1])}`; };
console.log(`  client                        ${Math.round(ours)} messages/s   (${spread(rounds.client)})`);
console.log(`  floor: Ed25519 sign + verify  ${Math.round(peer)} messages/s   (${spread(rounds.floor)})`);
console.log(`  ratio client/floor            ${f(median(rounds.ratio))} (median of the rounds' ratios; of the medians ${f(ours / peer)})   target >= 0.90`);
console.log(`  every primitive, serially     ${Math.round(median(rounds.serial))} messages/s   (for comparison)`);
console.log(`  target                        >= 1000 messages/s: ${ours >= 1000 ? "met" : "NOT met"}`);
console.log(`  client's own work             ${median(ownCost.map((c) => c.wall)).toFixed(3)} ms per message, ${median(ownCost.map((c) => c.cpu)).toFixed(3)} ms of CPU, with the signature calls answered at once (floor ${(1000 / peer).toFixed(3)} ms)`);
console.log(`first message of a direction (mean of ${FIRSTS})`);
console.log(`  classical  send ${f(classical.send)} ms  receive ${f(classical.recv)} ms`);
console.log(`  hybrid     send ${f(hybrid.send)} ms  receive ${f(hybrid.recv)} ms  (ML-KEM-768 encapsulation / decapsulation added)`);
console.log(`  hybrid cost over classical: send +${f(hybrid.send - classical.send)} ms, receive +${f(hybrid.recv - classical.recv)} ms`);
