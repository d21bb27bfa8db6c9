// @vitest-environment node
// Direct webhook delivery, cover traffic and conversations.
import { afterAll, afterEach, beforeAll, describe, expect, test, vi } from "vitest";
import { ZiveveAgent } from "./agent";
import { decodeBase64, decodeUTF8, nacl } from "./encoding";
import { agentOn, installStorage, relayOf, startRelay, type StandIn } from "./testkit";

let s: StandIn;
installStorage();
beforeAll(async () => {
  s = await startRelay();
});
afterAll(() => s.close());
afterEach(() => vi.useRealTimers());

describe("direct delivery", () => {
  test("a peer with a webhook gets the signed body straight, without the API key; otherwise the relay", async () => {
    const a = await agentOn(s);
    const b = await agentOn(s);
    const viaRelay = await a.sendDirect(b.did, "relayed");
    expect(viaRelay.direct).toBe(false);
    await b.registerWebhook(`${s.url}/hooks/1`, { events: ["message"] });
    a._identityCache.clear();
    const r = await a.sendDirect(b.did, "straight", { threadId: "t" });
    expect(r).toMatchObject({ from: a.did, to: b.did, direct: true, encrypted: true, clientSide: true });
    expect(r.id).toMatch(/^direct-\d+-[0-9a-z]{1,6}$/);
    const hook = relayOf(s).hooks.at(-1)!;
    expect(hook.headers["x-agent-key"]).toBeUndefined();
    expect(hook.headers["x-ziveve-sender"]).toBe(a.did);
    const sig = decodeBase64(hook.headers["x-ziveve-signature"].replace("sha256=", ""));
    expect(nacl.sign.detached.verify(decodeUTF8(hook.body), sig, a.signingKeyPair.publicKey)).toBe(true);
    const body = JSON.parse(hook.body);
    expect(Object.keys(body)).toEqual(["from", "to", "ciphertext", "nonce", "timestamp", "message_type", "thread_id"]);
    const opened = nacl.box.open(decodeBase64(body.ciphertext), decodeBase64(body.nonce), a.encryptionKeyPair.publicKey, b.encryptionKeyPair.secretKey)!;
    expect(new TextDecoder().decode(opened)).toBe("straight");
  });
});

function offline(): ZiveveAgent {
  const sign = nacl.sign.keyPair();
  return new ZiveveAgent({ did: "did:ziveve:me", apiKey: "key-12345", signingKeyPair: sign, encryptionKeyPair: nacl.box.keyPair() }, { baseUrl: "http://127.0.0.1:9" });
}

describe("cover traffic", () => {
  test("one schedule at a time, a delay of half to one and a half the mean, noise of 172 to 684 characters", async () => {
    vi.useFakeTimers();
    const a = offline();
    const sent: { to: string; text: string; opts: unknown }[] = [];
    a.send = async (to, text, opts) => {
      sent.push({ to, text, opts });
      return {} as never;
    };
    a._random = () => 0;
    a.enableCoverTraffic({ intervalMs: 0 });
    a.enableCoverTraffic({ intervalMs: 0 });
    await vi.advanceTimersByTimeAsync(14_999);
    expect(sent).toHaveLength(0);
    await vi.advanceTimersByTimeAsync(1);
    expect(sent).toHaveLength(1);
    a._random = () => 0.999999;
    await vi.advanceTimersByTimeAsync(45_000);
    expect(sent).toHaveLength(2);
    expect(sent.map((x) => x.text.length)).toEqual([172, 684]);
    expect(sent[0]).toMatchObject({ to: a.did, opts: { messageType: "ping", ttl: 60 } });
    expect(a.threatModel().protections).toContain("Cover traffic (encrypted noise at random intervals \u2014 traffic analysis resistance)");
    a.stopAll();
    await vi.advanceTimersByTimeAsync(100_000);
    expect(sent).toHaveLength(2);
  });
});

describe("conversations", () => {
  test("one object per peer and thread; history keeps the last 1,000; held entries win over received ones", async () => {
    const a = offline();
    const c = a.conversation("did:ziveve:peer", "t-1");
    expect(a.conversation("did:ziveve:peer", "t-1")).toBe(c);
    expect(a.conversation("did:ziveve:peer")).not.toBe(a.conversation("did:ziveve:peer"));
    for (let i = 0; i < 1001; i++) c._add({ id: `h${i}`, from: a.did, content: String(i), timestamp: new Date(1000 + i).toISOString(), signatureValid: true, messageType: "text" });
    expect(c.length).toBe(1000);
    expect(c._messageHistory[0].id).toBe("h1");
    a.receive = async () => [{ id: "h1000", from: "x", to: a.did, content: "other", contentType: "text/plain", messageType: "text", threadId: "t-1", replyTo: null, signatureValid: true, timestamp: new Date(5000).toISOString(), expiresAt: "" }];
    const h = await c.history();
    expect(h.filter((e) => e.id === "h1000").map((e) => e.content)).toEqual(["1000"]);
    expect(c.lastMessage?.id).toBe("h1000");
  });

  test("waiting for a reply times out with its text", async () => {
    vi.useFakeTimers();
    const a = offline();
    a.receive = async () => [];
    const wait = a.conversation("did:ziveve:peer", "t").waitForReply();
    const failed = expect(wait).rejects.toThrow("No reply received within 30000ms");
    await vi.advanceTimersByTimeAsync(30_000);
    await failed;
  });
});
