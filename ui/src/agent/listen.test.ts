// @vitest-environment node
// The listener: event-stream framing, fall-back to polling, reconnects and stopping.
import { afterAll, afterEach, beforeAll, describe, expect, test } from "vitest";
import { createServer, type Server } from "node:http";
import type { ReceivedMessage, ZiveveAgent } from "./agent";
import { agentOn, installStorage, relayOf, requestsOf, startRelay, until, type StandIn } from "./testkit";

let s: StandIn;
installStorage();
const live: ZiveveAgent[] = [];
beforeAll(async () => {
  s = await startRelay();
});
afterAll(() => s.close());
afterEach(() => {
  for (const a of live.splice(0)) a.stopAll();
  Object.assign(relayOf(s), { sse: [], sseLifetimeMs: 20000 });
  s.faults.clear();
});

async function pair() {
  const a = await agentOn(s);
  const b = await agentOn(s);
  live.push(a, b);
  return { a, b };
}

const streamGets = (did?: string) =>
  requestsOf(s, (r) => r.path.startsWith("/v1/agent/receive/sse")).filter((r) => !did || r.headers["x-agent-key"] === did);

describe("event stream", () => {
  test("an event whose lines arrive in separate writes is delivered once", async () => {
    const { a, b } = await pair();
    relayOf(s).sse = [{ split: true }];
    const got: ReceivedMessage[] = [];
    b.listen((m) => void got.push(m), { heartbeat: false });
    await until(() => streamGets(b.apiKey).length > 0);
    await a.send(b.did, "piecewise");
    await until(() => got.length === 1);
    await new Promise((r) => setTimeout(r, 100));
    expect(got.map((m) => m.content)).toEqual(["piecewise"]);
  });

  test("a stream that ends is opened again with Last-Event-ID", async () => {
    const { a, b } = await pair();
    await a.send(b.did, "backlog");
    relayOf(s).sse = [{ lifetimeMs: 150 }];
    const got: ReceivedMessage[] = [];
    b.listen((m) => void got.push(m), { heartbeat: false, autoMarkRead: false });
    await until(() => streamGets(b.apiKey).length >= 2, 3000);
    const [first, second] = streamGets(b.apiKey);
    expect(first.headers["last-event-id"]).toBeUndefined();
    expect(second.headers["last-event-id"]).toBe(got[0].id);
    expect(second.path).toBe("/v1/agent/receive/sse?since=" + encodeURIComponent(got[0].timestamp));
  });

  test("three broken streams switch to polling for good; a 404 keeps retrying the stream", async () => {
    const { a, b } = await pair();
    relayOf(s).sse = [{ cut: true }, { cut: true }, { cut: true }];
    const got: ReceivedMessage[] = [];
    b.listen((m) => void got.push(m), { heartbeat: false });
    await until(() => requestsOf(s, (r) => r.path.startsWith("/v1/agent/receive/raw") && r.headers["x-agent-key"] === b.apiKey).length > 0, 6000);
    const times = s.requests.filter((r) => r.url.startsWith("/v1/agent/receive/sse")).slice(-3).map((r) => r.at);
    expect(times[1] - times[0]).toBeGreaterThanOrEqual(950);
    expect(times[2] - times[1]).toBeGreaterThanOrEqual(1950);
    await a.send(b.did, "by polling");
    await until(() => got.length === 1);

    s.requests.length = 0;
    relayOf(s).sse = [{ status: 404 }, { status: 404 }, { status: 404 }, { status: 404 }];
    a.listen(() => undefined, { heartbeat: false });
    await until(() => streamGets(a.apiKey).length >= 5, 4000);
    expect(requestsOf(s, (r) => r.path.startsWith("/v1/agent/receive/raw") && r.headers["x-agent-key"] === a.apiKey)).toEqual([]);
    const gaps = s.requests.filter((r) => r.url.startsWith("/v1/agent/receive/sse")).map((r, i, all) => (i ? r.at - all[i - 1].at : 500));
    expect(Math.min(...gaps)).toBeGreaterThanOrEqual(450);
  }, 15000);
});

describe("framing", () => {
  let server: Server;
  let url = "";
  let body = "";
  beforeAll(async () => {
    server = createServer((req, res) => {
      if (req.url?.startsWith("/v1/agent/receive/sse")) {
        res.writeHead(200, { "Content-Type": "text/event-stream" });
        res.end(body);
      } else if (req.url?.startsWith("/v1/agent/identity/")) {
        res.writeHead(404).end("{}");
      } else {
        res.writeHead(200, { "Content-Type": "application/json" }).end('{"messages":[]}');
      }
    });
    await new Promise<void>((r) => server.listen(0, "127.0.0.1", () => r()));
    url = `http://127.0.0.1:${(server.address() as { port: number }).port}`;
  });
  afterAll(() => new Promise((r) => server.close(r)));

  test("only named message events are decrypted; nameless, CRLF and space-less fields are not", async () => {
    const { a, b } = await pair();
    await a.send(b.did, "real");
    const raw = JSON.stringify(relayOf(s).messages.filter((m) => m.to === b.did)[0]);
    body = [`data: ${raw}`, "", `event:message`, `data:${raw}`, "", `event: message\r`, `data: ${raw}\r`, "\r", `event: other`, `data: ${raw}`, "", ""].join("\n");
    const seen: string[] = [];
    const decrypt = b._decryptMessages.bind(b);
    b._decryptMessages = async (raws) => {
      seen.push("called");
      return decrypt(raws);
    };
    b.baseUrl = url;
    b._identityCache.set(a.did, { record: (await a.getIdentity(a.did))!, at: Date.now() });
    const h = b.listen(() => undefined, { heartbeat: false });
    await new Promise((r) => setTimeout(r, 300));
    h.stop();
    expect(seen).toEqual([]);
    body = `id: 7\nevent: message\ndata: ${raw}\n\n`;
    const got: string[] = [];
    const h2 = b.listen((m) => void got.push(m.content), { heartbeat: false, autoMarkRead: false });
    await until(() => got.length === 1);
    h2.stop();
    expect(got).toEqual(["real"]);
  });
});

describe("stopping", () => {
  test("stopAll ends listeners and fails waiting calls; a message sequence stops its listener", async () => {
    const { a, b } = await pair();
    a.listen(() => undefined, { heartbeat: false });
    const call = a.invoke(b.did, "never", {}, 60000);
    const it = a.messages({ heartbeat: false });
    expect(a._listeners.size).toBe(3);
    await it.return!();
    expect(a._listeners.size).toBe(2);
    a.stopAll();
    await expect(call).rejects.toThrow("Agent stopped");
    expect(a._listeners.size).toBe(0);
    expect(a._rpcListener).toBeUndefined();
  });
});
