// @vitest-environment node
// The HTTP layer against the stand-in's fault switches.
import { afterAll, afterEach, beforeAll, describe, expect, test } from "vitest";
import { createServer } from "node:net";
import type { ZiveveAgent } from "./agent";
import { agentOn, installStorage, requestsOf, startRelay, type StandIn } from "./testkit";
import { fetchWithRetry, timedFetch, type TransportHost } from "./transport";

let s: StandIn;
let dead: string; // an address where nothing listens
let a: ZiveveAgent;
let b: ZiveveAgent;
installStorage();

beforeAll(async () => {
  s = await startRelay();
  const probe = createServer();
  await new Promise<void>((r) => probe.listen(0, "127.0.0.1", () => r()));
  dead = `http://127.0.0.1:${(probe.address() as { port: number }).port}`;
  await new Promise((r) => probe.close(r));
  a = await agentOn(s);
  b = await agentOn(s);
});
afterAll(() => s.close());
afterEach(() => {
  s.faults.clear();
  s.requests.length = 0;
  a.baseUrl = s.url;
  a.fallbackRelays = [];
  a.timeout = 30000;
  a.defaultRetries = 3;
  a._offlineQueue = [];
  a._identityCache.clear();
});

function sleeps(agent: ZiveveAgent): number[] {
  const seen: number[] = [];
  agent._sleep = async (ms) => void seen.push(ms);
  return seen;
}

const identityPath = () => `/v1/agent/identity/${b.did}`;

describe("address-list requests", () => {
  test.each([
    ["missing", undefined, 1000],
    ["0", "0", 0],
    ["120", "120", 5000],
    ["2", "2", 2000],
    ["an HTTP date", "Wed, 21 Oct 2026 07:28:00 GMT", 0],
  ])("429 with Retry-After %s waits the right time, then all relays failed", async (_, value, wait) => {
    const waits = sleeps(a);
    s.faults.set(`GET ${identityPath()}`, [{ status: 429, headers: value === undefined ? {} : { "Retry-After": value } }]);
    await expect(a.getIdentity(b.did)).rejects.toThrow("All relays failed");
    expect(waits).toEqual(wait ? [wait] : []);
  });

  test("a network error at the first address and a 503 at the second reports the network error", async () => {
    a.baseUrl = dead;
    a.fallbackRelays = [s.url + "/a"];
    s.faults.set(`GET /a${identityPath()}`, [{ status: 503 }]);
    await expect(a.getIdentity(b.did)).rejects.toThrow("fetch failed");
  });

  test("a 404 ends the walk: no fallback is asked and nothing is cached", async () => {
    a.fallbackRelays = [s.url + "/a"];
    expect(await a.getIdentity("did:ziveve:nobody")).toBeNull();
    expect(requestsOf(s).map((r) => r.path)).toEqual(["/v1/agent/identity/did:ziveve:nobody"]);
    expect(a._identityCache.size).toBe(0);
  });

  test("a 503 moves on to the fallback; one ending in a slash gives two slashes", async () => {
    a.fallbackRelays = [s.url + "/"];
    s.faults.set(`GET ${identityPath()}`, [{ status: 503 }]);
    expect((await a.getIdentity(b.did))?.did).toBe(b.did);
    expect(requestsOf(s).map((r) => r.path)).toEqual([identityPath(), "/" + identityPath()]);
  });

  test("time-outs name the path at the first address and the whole URL at a fallback", async () => {
    a.timeout = 0;
    await expect(a.getIdentity(b.did)).rejects.toThrow(`Request timed out after 0ms: ${identityPath()}`);
    a.fallbackRelays = [s.url + "/a"];
    await expect(a.getIdentity(b.did)).rejects.toThrow(`Request timed out after 0ms: ${s.url}/a${identityPath()}`);
    a.timeout = 50;
    s.faults.set(`GET ${identityPath()}`, [{ delayMs: 400 }]);
    a.fallbackRelays = [];
    await expect(a.getIdentity(b.did)).rejects.toThrow(`Request timed out after 50ms: ${identityPath()}`);
  });
});

describe("time-outs of requests in flight together", () => {
  const hanging = (timeout: number): TransportHost => ({
    baseUrl: "http://relay.invalid",
    fallbackRelays: [],
    timeout,
    _sleep: async () => undefined,
    _random: () => 0,
    // Answers only by failing when the request is aborted.
    _fetch: (_url, init) => new Promise((_, reject) => init.signal!.addEventListener("abort", () => reject(new Error("aborted")))),
  });

  test("a short time-out started after a long one still ends first; the long one does not end early", async () => {
    const t0 = performance.now();
    const long = timedFetch(hanging(1500), "http://relay.invalid/long").catch((e: Error) => ({ e, at: performance.now() - t0 }));
    await expect(timedFetch(hanging(40), "http://relay.invalid/short")).rejects.toThrow("Request timed out after 40ms: /short");
    expect(performance.now() - t0).toBeLessThan(1400);
    const { e, at } = (await long) as { e: Error; at: number };
    expect(e.message).toBe("Request timed out after 1500ms: /long");
    expect(at).toBeGreaterThanOrEqual(1499);
  });

  test("a request answered in time is not aborted afterwards, and a later one still times out", async () => {
    let signal: AbortSignal | undefined;
    const quick: TransportHost = { ...hanging(30), _fetch: async (_url, init) => ((signal = init.signal!), new Response("ok")) };
    expect(await (await timedFetch(quick, "http://relay.invalid/q")).text()).toBe("ok");
    await expect(timedFetch(hanging(60), "http://relay.invalid/after")).rejects.toThrow("Request timed out after 60ms: /after");
    expect(signal!.aborted).toBe(false);
  });
});

describe("abort controllers kept between deliveries", () => {
  test("a delivery after one that timed out starts unaborted; a controller serves at most 16 deliveries", async () => {
    const signals: AbortSignal[] = [];
    let hang = false;
    const host: TransportHost = {
      baseUrl: "http://relay.invalid",
      fallbackRelays: [],
      timeout: 40,
      _sleep: async () => undefined,
      _random: () => 0,
      _fetch: (_url, init) => {
        const signal = init.signal!;
        signals.push(signal);
        if (signal.aborted) return Promise.reject(new Error("started aborted"));
        if (!hang) return Promise.resolve(new Response('{"id":"m"}', { status: 201 }));
        return new Promise((_, reject) => signal.addEventListener("abort", () => reject(new Error("aborted"))));
      },
    };
    const post = () => fetchWithRetry(host, "http://relay.invalid/v1/agent/send/encrypted", { method: "POST" }, { maxRetries: 0 });
    for (let i = 0; i < 3; i++) expect(await post()).toEqual({ id: "m" });
    hang = true;
    await expect(post()).rejects.toThrow("Request timed out after 40ms");
    hang = false;
    for (let i = 0; i < 40; i++) expect(await post()).toEqual({ id: "m" });
    const uses = new Map<AbortSignal, number>();
    for (const sig of signals) uses.set(sig, (uses.get(sig) ?? 0) + 1);
    expect(Math.max(...uses.values())).toBeLessThanOrEqual(16);
    expect(signals.slice(4).every((sig) => sig !== signals[3])).toBe(true);
  });
});

describe("delivery", () => {
  const SEND = "POST /v1/agent/send/encrypted";
  const sends = () => requestsOf(s, (r) => r.method === "POST" && r.path.endsWith("/v1/agent/send/encrypted")).map((r) => r.path);

  test("503 on every attempt of every address queues once and fails with the last failure", async () => {
    a.fallbackRelays = [s.url + "/a"];
    const waits = sleeps(a);
    a._random = () => 0.999999;
    s.faults.set(SEND, Array(4).fill({ status: 503 }));
    s.faults.set(`POST /a/v1/agent/send/encrypted`, Array(4).fill({ status: 503, body: '{"error":{"message":"down for now"}}' }));
    await expect(a.send(b.did, "hi")).rejects.toThrow("Send failed (503): down for now");
    expect(sends().length).toBe(8);
    expect(a.queueLength).toBe(1);
    expect(a._offlineQueue[0]).toMatchObject({ recipientDid: b.did, message: "hi", options: {} });
    // Between half and all of min(500·2^n, 10000), per address.
    expect(waits.map(Math.round)).toEqual([500, 1000, 2000, 500, 1000, 2000]);
  });

  test("the backoff waits stay within half of the capped delay at r = 0", async () => {
    const waits = sleeps(a);
    a._random = () => 0;
    s.faults.set(SEND, Array(7).fill({ status: 500 }));
    await expect(a.send(b.did, "x", { retries: 6 })).rejects.toThrow("Send failed (500)");
    expect(waits).toEqual([250, 500, 1000, 2000, 4000, 5000]);
  });

  test.each([
    [400, '{"error":"bad"}', "Send failed (400): bad"],
    [404, '{"error":{"message":"Recipient not found"}}', "Send failed (404): Recipient not found"],
    [429, "", "Send failed (429): Too Many Requests"],
  ])("%i is a refusal: one attempt, no fallback, nothing queued", async (status, body, text) => {
    a.fallbackRelays = [s.url + "/a"];
    s.faults.set(SEND, [{ status, body }]);
    await expect(a.send(b.did, "no")).rejects.toThrow(text);
    expect(sends()).toEqual(["/v1/agent/send/encrypted"]);
    expect(a.queueLength).toBe(0);
  });

  test("a success status with a body that is not JSON is retried, so the relay may get it twice", async () => {
    s.faults.set(SEND, [{ status: 200, body: "<html>ok</html>", contentType: "text/html" }]);
    const r = await a.send(b.did, "dup");
    expect(r.id).toMatch(/^msg-/);
    expect(sends().length).toBe(2);
  });

  test("retries 0 makes one attempt per address", async () => {
    a.fallbackRelays = [s.url + "/a"];
    a.defaultRetries = 0;
    s.faults.set(SEND, [{ status: 502 }]);
    s.faults.set(`POST /a/v1/agent/send/encrypted`, [{ status: 502 }]);
    await expect(a.send(b.did, "once")).rejects.toThrow("Send failed (502)");
    expect(sends()).toEqual(["/v1/agent/send/encrypted", "/a/v1/agent/send/encrypted"]);
  });

  test("a retry count below zero makes no attempt and fails as the loop always did", async () => {
    await expect(a.send(b.did, "never", { retries: -1 })).rejects.toThrow("Send failed after retries");
    expect(sends()).toEqual([]);
  });

  test("a 503, then a success, is one retry after one backoff wait", async () => {
    const waits = sleeps(a);
    s.faults.set(SEND, [{ status: 503 }]);
    const r = await a.send(b.did, "second time");
    expect(r.id).toMatch(/^msg-/);
    expect(sends().length).toBe(2);
    expect(waits.length).toBe(1);
  });

  test("an unknown recipient is not queued and makes no state", async () => {
    await expect(a.send("did:ziveve:nobody", "x")).rejects.toThrow("Recipient did:ziveve:nobody not found");
    expect(a.queueLength).toBe(0);
    expect(a._ratchetStates.has(`${a.did}:did:ziveve:nobody`)).toBe(false);
  });

  test("drain: exactly 24 h is re-sent, a millisecond more is dropped, an entry added meanwhile is walked", async () => {
    const now = Date.now();
    a._now = () => now;
    a._offlineQueue = [
      { recipientDid: b.did, message: "day old", options: {}, timestamp: now - 86400000 },
      { recipientDid: b.did, message: "too old", options: {}, timestamp: now - 86400001 },
    ];
    s.faults.set(SEND, [{ delayMs: 60 }]);
    const first = a.drainQueue();
    expect(a.drainQueue()).toBe(first);
    await new Promise((r) => setTimeout(r, 20));
    a._offlineQueue.push({ recipientDid: b.did, message: "added", options: {}, timestamp: now });
    expect(await first).toEqual({ sent: 2, failed: 1, remaining: 0 });
    expect(a.queueLength).toBe(0);
    a._now = () => Date.now();
  });

  test("drain with the network still down keeps every entry once", async () => {
    a.baseUrl = dead;
    a._offlineQueue = [
      { recipientDid: b.did, message: "1", options: {}, timestamp: Date.now() },
      { recipientDid: b.did, message: "2", options: {}, timestamp: Date.now() },
    ];
    await a.getIdentity(b.did).catch(() => undefined);
    a._identityCache.set(b.did, { record: (await b.getIdentity(b.did))!, at: Date.now() });
    expect(await a.drainQueue()).toEqual({ sent: 0, failed: 2, remaining: 2 });
    expect(a.queueLength).toBe(2);
  });
});
