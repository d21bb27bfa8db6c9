// @vitest-environment node
// Credentials, keys, identity cache and the message formats of one agent.
import { afterAll, beforeAll, describe, expect, test, vi } from "vitest";
import { ZiveveAgent, type CredentialsRecord } from "./agent";
import { decodeBase64, encodeBase64, nacl } from "./encoding";
import { chainStep, padMessage, parseHeader, unpadMessage, unsealPayload, makeHeader } from "./protocol";
import { agentOn, installStorage, relayOf, requestsOf, startRelay, type StandIn } from "./testkit";

let s: StandIn;
installStorage();
beforeAll(async () => {
  s = await startRelay();
});
afterAll(() => s.close());

describe("padding and the inner header", () => {
  test.each([
    [0, 256],
    [254, 256],
    [255, 512],
    [510, 512],
    [511, 1024],
  ])("%i bytes pad to %i and unpad back", (n, size) => {
    const content = nacl.randomBytes(n);
    const block = padMessage(content);
    expect(block.length).toBe(size);
    expect([block[0], block[1]]).toEqual([n >> 8, n & 0xff]);
    expect(encodeBase64(unpadMessage(block))).toBe(encodeBase64(content));
  });

  test("content of 65,536 bytes is refused rather than cut", () => {
    expect(() => padMessage(new Uint8Array(65536))).toThrow("Message too long to pad: 65536 bytes");
  });

  test("unpad leaves short or inconsistent input alone; the header keeps the step mod 65536", () => {
    expect(unpadMessage(new Uint8Array([5]))).toEqual(new Uint8Array([5]));
    expect(unpadMessage(new Uint8Array([0, 9, 1]))).toEqual(new Uint8Array([0, 9, 1]));
    expect([...makeHeader(0x15, 65537)]).toEqual([0x56, 0x15, 0x00, 0x01]);
    expect(parseHeader(new Uint8Array([0x55, 1, 2, 3]))).toBeNull();
    expect(parseHeader(new Uint8Array([0x56, 1, 2]))).toBeNull();
  });
});

function creds(over: Partial<Record<keyof CredentialsRecord, unknown>> = {}): CredentialsRecord {
  const sign = nacl.sign.keyPair();
  const enc = nacl.box.keyPair();
  return { did: "did:ziveve:abc", apiKey: "12345678", signingSecretKey: encodeBase64(sign.secretKey), encryptionSecretKey: encodeBase64(enc.secretKey), ...over } as CredentialsRecord;
}

describe("restoring from credentials", () => {
  test.each([
    ["DID:ziveve:x", {}, 'Invalid credentials: did must start with "did:"'],
    ["did:ziveve:x", { apiKey: "1234567" }, "Invalid credentials: apiKey is missing or too short"],
    ["did:ziveve:x", { signingSecretKey: "" }, "Invalid credentials: secret keys are required"],
    ["did:ziveve:x", { encryptionSecretKey: "###" }, "Invalid credentials: secret keys must be valid base64"],
    ["did:ziveve:x", { signingSecretKey: encodeBase64(new Uint8Array(63)) }, "Invalid credentials: signing key must be 64 bytes, got 63"],
    ["did:ziveve:x", { encryptionSecretKey: encodeBase64(new Uint8Array(31)) }, "Invalid credentials: encryption key must be 32 bytes, got 31"],
  ])("%s %j is refused", (did, over, text) => {
    expect(() => ZiveveAgent.fromCredentials(creds({ did, ...over }))).toThrow(text);
  });

  test("an 8-character API key is accepted; broken optional parts are dropped silently", () => {
    const good = encodeBase64(nacl.randomBytes(32));
    const a = ZiveveAgent.fromCredentials(
      creds({
        mlkemPublicKey: encodeBase64(new Uint8Array(1183)),
        mlkemSecretKey: encodeBase64(new Uint8Array(2400)),
        ratchetStates: {
          "x:y": { sendChainKey: encodeBase64(new Uint8Array(31)), sendStep: 1, recvChainKey: good, recvStep: 0 },
          "y:x": { sendChainKey: good, sendStep: 4, recvChainKey: good, recvStep: 2, rootKey: "@@", dhRecvPubKey: encodeBase64(new Uint8Array(5)) },
        },
        signedPrekeySecret: good,
      }),
    );
    expect(a.mlkemPublicKey).toBeUndefined();
    expect([...a._ratchetStates.keys()]).toEqual(["y:x"]);
    const st = a._ratchetStates.get("y:x")!;
    expect([st.sendStep, st.recvStep, st.rootKey, st.dhRecvPubKey]).toEqual([4, 2, undefined, undefined]);
    expect(a._signedPrekey).toBeUndefined();
  });

  test("export then restore keeps keys, values and order, public keys recomputed", () => {
    const sp = nacl.box.keyPair();
    const c = creds({ signedPrekeySecret: encodeBase64(sp.secretKey), signedPrekeyPublic: encodeBase64(sp.publicKey), signedPrekeyId: 7 });
    const a = ZiveveAgent.fromCredentials(c);
    const out = a.exportCredentials();
    expect(Object.keys(out)).toEqual(["did", "apiKey", "signingSecretKey", "encryptionSecretKey", "signingPublicKey", "encryptionPublicKey", "signedPrekeySecret", "signedPrekeyPublic", "signedPrekeyId"]);
    expect(out.signingPublicKey).toBe(encodeBase64(decodeBase64(c.signingSecretKey).slice(32)));
    expect(out.encryptionPublicKey).toBe(encodeBase64(nacl.scalarMult.base(decodeBase64(c.encryptionSecretKey))));
    expect(ZiveveAgent.fromCredentials(out).exportCredentials()).toEqual(out);
  });

  test("didKey has the Ed25519 multicodec form", () => {
    const k = ZiveveAgent.fromCredentials(creds()).didKey;
    expect(k.startsWith("did:key:z6Mk")).toBe(true);
    expect(k.length - "did:key:z".length).toBe(47);
  });
});

describe("identity cache", () => {
  test("an entry is fresh for less than five minutes; the 501st leaves the newest 400", async () => {
    const a = await agentOn(s);
    const b = await agentOn(s);
    let t = 1_000_000;
    a._now = () => t;
    await a.getIdentity(b.did);
    t += 299999;
    await a.getIdentity(b.did);
    const lookups = () => requestsOf(s, (r) => r.path === `/v1/agent/identity/${b.did}`).length;
    const before = lookups();
    t += 1;
    await a.getIdentity(b.did);
    expect(lookups()).toBe(before + 1);
    for (let i = 0; i < 500; i++) a._identityCache.set(`did:x:${i}`, { record: {}, at: t });
    a._identityCache.delete(b.did);
    await a.getIdentity(b.did);
    expect(a._identityCache.size).toBe(400);
    expect(a._identityCache.has("did:x:100")).toBe(false);
    expect(a._identityCache.has("did:x:101")).toBe(true);
  });

  test("keys are pinned once per peer, and a changed key is reported", async () => {
    const a = await agentOn(s);
    const b = await agentOn(s);
    const warn = vi.spyOn(console, "warn").mockImplementation(() => undefined);
    await a.pinKeys(b.did);
    await b.rotateKeys();
    await a.send(b.did, "1");
    await a.send(b.did, "2");
    expect(requestsOf(s, (r) => r.path === "/v1/agent/keys/pin").filter((r) => JSON.parse(r.body).did === b.did).length).toBe(2);
    expect(warn).toHaveBeenCalledWith(`[ziveve] \u26a0 Key change detected for ${b.did}: Keys changed since they were pinned`);
  });
});

describe("keys", () => {
  test("rotation raises the prekey id by two and sends no ML-KEM key without post-quantum", async () => {
    const a = await agentOn(s);
    const oldSign = encodeBase64(a.signingKeyPair.publicKey);
    a._persistKey = new Uint8Array(32);
    await a.rotateKeys();
    expect(a._signedPrekeyId).toBe(3);
    expect(encodeBase64(a.signingKeyPair.publicKey)).not.toBe(oldSign);
    expect(a._persistKey).toBeUndefined();
    const rot = requestsOf(s, (r) => r.path === "/v1/agent/rotate-keys").at(-1)!;
    expect(Object.keys(JSON.parse(rot.body))).toEqual(["signing_public_key", "encryption_public_key", "signed_prekey_public", "signed_prekey_signature", "signed_prekey_id"]);
    expect(relayOf(s).agents.get(a.did)!.signing_public_key).toBe(encodeBase64(a.signingKeyPair.publicKey));
  });

  test("a refused rotation keeps every key; uploadPrekeys(0) sends an empty list and a new signed prekey", async () => {
    const a = await agentOn(s);
    const keep = a.exportCredentials();
    s.faults.set("POST /v1/agent/rotate-keys", [{ status: 500 }]);
    await expect(a.rotateKeys()).rejects.toThrow("Key rotation failed");
    expect(a.exportCredentials()).toEqual(keep);
    await a.uploadPrekeys(0);
    const up = JSON.parse(requestsOf(s, (r) => r.path === "/v1/agent/prekeys").at(-1)!.body);
    expect(up.prekeys).toEqual([]);
    expect(up.signed_prekey.id).toBe(2);
  });

  test("webhook signatures: lowercase hex only", async () => {
    const mac = "sha256=" + "0".repeat(64);
    expect(await ZiveveAgent.verifyWebhookSignature("p", mac, "k")).toBe(false);
    const key = await crypto.subtle.importKey("raw", new TextEncoder().encode("k"), { name: "HMAC", hash: "SHA-256" }, false, ["sign"]);
    const hex = [...new Uint8Array(await crypto.subtle.sign("HMAC", key, new TextEncoder().encode("p")))].map((x) => x.toString(16).padStart(2, "0")).join("");
    expect(await ZiveveAgent.verifyWebhookSignature("p", "sha256=" + hex, "k")).toBe(true);
    expect(await ZiveveAgent.verifyWebhookSignature("p", "sha256=" + hex.toUpperCase(), "k")).toBe(false);
  });
});

describe("message options", () => {
  test("sealed: no metadata outside, defaults left out inside, metadata back at the receiver", async () => {
    const a = await agentOn(s, undefined, { sealedSender: true });
    const b = await agentOn(s);
    await a.send(b.did, "hidden", { messageType: "note", threadId: "t-1" });
    const body = JSON.parse(requestsOf(s, (r) => r.path === "/v1/agent/send/encrypted").at(-1)!.body);
    expect(Object.keys(body)).toEqual(["to", "ciphertext", "nonce", "signature", "envelope"]);
    const [m] = await b.receive();
    expect(m).toMatchObject({ content: "hidden", from: a.did, messageType: "note", threadId: "t-1", contentType: "text/plain", signatureValid: true });
    expect(unsealPayload('{"v":1,"from":"x","msg":"y"}')).toBeNull();
  });

  test("deniable: a 32-byte MAC that the receiver checks", async () => {
    const a = await agentOn(s, undefined, { deniable: true });
    const b = await agentOn(s);
    await a.send(b.did, "either of us");
    const body = JSON.parse(requestsOf(s, (r) => r.path === "/v1/agent/send/encrypted").at(-1)!.body);
    expect(decodeBase64(body.signature).length).toBe(32);
    expect((await b.receive())[0]).toMatchObject({ content: "either of us", signatureValid: true });
  });

  test("without the double ratchet there is no ratchet key; requireSignatures drops a bad signature", async () => {
    const a = await agentOn(s, undefined, { doubleRatchet: false });
    const b = await agentOn(s, undefined, { requireSignatures: true });
    await a.send(b.did, "plain chain", { noPadding: true });
    const raw = relayOf(s).messages.filter((m) => m.to === b.did).at(-1) as Record<string, string>;
    const env = JSON.parse(raw.envelope);
    expect(env.dh_ratchet_key).toBeUndefined();
    const st = a._ratchetStates.get(`${a.did}:${b.did}`)!;
    expect(st.rootKey).toBeUndefined();
    // The first message key of a hash chain is chainStep(S).
    const S = nacl.box.before(b.encryptionKeyPair.publicKey, a.encryptionKeyPair.secretKey);
    const opened = nacl.secretbox.open(decodeBase64(raw.ciphertext), decodeBase64(raw.nonce), (await chainStep(S)).messageKey)!;
    expect(parseHeader(opened)!.flags).toBe(0x04);
    const forged = { ...raw, id: "x-" + raw.id, signature: encodeBase64(new Uint8Array(64)) };
    expect(await b._decryptMessages([forged])).toEqual([]);
    expect(b.decryptFailCount).toBe(1);
    expect((await b._decryptMessages([raw])).map((m) => m.content)).toEqual(["plain chain"]);
  });
});

describe("service records", () => {
  test("memory values are sealed, typed and opened again", async () => {
    const a = await agentOn(s);
    await a.memorySet("notes", "a/b", "text value");
    await a.memorySet("notes", "list", [1, 2]);
    await a.memorySet("notes", "typed", 5, { valueType: "count" });
    const put = requestsOf(s, (r) => r.method === "PUT" && r.path.startsWith("/v1/agent/memory/notes/"));
    expect(put[0].path).toBe("/v1/agent/memory/notes/a%2Fb");
    expect(put.map((r) => JSON.parse(r.body).value_type)).toEqual(["encrypted:string", "encrypted:json", "encrypted:count"]);
    expect(await a.memoryGet("notes", "a/b")).toMatchObject({ value: "text value", value_type: "string" });
    expect(await a.memoryGet("notes", "missing")).toBeNull();
    await a.memoryList();
    expect(requestsOf(s).at(-1)!.path).toBe("/v1/agent/memory/default");
  });

  test("the threat report counts its rows by the options", async () => {
    const a = await agentOn(s);
    const counts = (t: ReturnType<ZiveveAgent["threatModel"]>) => [t.relayCanSee.length, t.relayCannotSee.length, t.protections.length, t.gaps.length];
    expect(counts(a.threatModel())).toEqual([7, 6, 21, 8]);
    a.mlkemPublicKey = new Uint8Array(1184);
    a.postQuantum = true;
    expect(counts(a.threatModel())).toEqual([7, 6, 22, 7]);
    a.sealedSender = true;
    expect(a.threatModel().relayCannotSee).toContain('Sender identity (sealed inside ciphertext \u2014 relay stores "sealed" not your DID)');
  });
});
