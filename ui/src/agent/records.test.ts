// @vitest-environment node
// The service records through the relay stand-in: each member's request (method, path, query,
// headers, body keys) and what it makes of the answer; the error text of each reading; and the
// sealed values between two agents (task input and output, attestations and their check).
import { afterAll, afterEach, beforeAll, describe, expect, test } from "vitest";
import { ZiveveAgent } from "./agent";
import { encodeBase64 } from "./encoding";
import { agentOn, installStorage, requestsOf, startRelay, type SeenRequest, type StandIn } from "./testkit";

let s: StandIn;
installStorage();
let a: ZiveveAgent;
let b: ZiveveAgent;
beforeAll(async () => {
  s = await startRelay();
  a = await agentOn(s, "records-a", { postQuantum: false });
  b = await agentOn(s, "records-b", { postQuantum: false });
});
afterAll(() => s.close());
afterEach(() => s.faults.clear());

function last(): SeenRequest {
  return requestsOf(s).at(-1)!;
}

/** What a request carried: method, path with its query, the key, the JSON type and the body's keys. */
function shape(r: SeenRequest) {
  return {
    line: `${r.method} ${r.path}`,
    key: r.headers["x-agent-key"] === a.apiKey || r.headers["x-agent-key"] === b.apiKey,
    json: r.headers["content-type"] === "application/json",
    body: r.body ? Object.keys(JSON.parse(r.body)) : [],
  };
}

type Row = [string, () => Promise<unknown>, ReturnType<typeof shape>, (out: unknown) => void];

describe("each member's request and answer", () => {
  // One after the other: later rows use what earlier ones made.
  const made: Record<string, string> = {};
  const rows: Row[] = [
    [
      "registerCapability",
      () => a.registerCapability({ name: "probe", description: "runs probes", version: "1" }),
      { line: "POST /v1/agent/capabilities", key: true, json: true, body: ["name", "description", "version"] },
      (out) => {
        made.cap = (out as { id: string }).id;
        expect(out).toMatchObject({ name: "probe", agent: a.did });
      },
    ],
    ["listCapabilities", () => a.listCapabilities(), { line: "GET /v1/agent/capabilities", key: true, json: false, body: [] }, (out) => expect((out as { name: string }[]).map((c) => c.name)).toEqual(["probe"])],
    [
      "searchCapabilities sends no key",
      () => b.searchCapabilities({ query: "probes", limit: 5 }),
      { line: "GET /v1/agent/capabilities/search?q=probes&limit=5", key: false, json: false, body: [] },
      (out) => expect((out as { id: string }[]).map((c) => c.id)).toEqual([made.cap]),
    ],
    ["deleteCapability", () => a.deleteCapability(made.cap), { line: `DELETE /v1/agent/capabilities/${"cap-"}`, key: true, json: false, body: [] }, (out) => expect(out).toBeUndefined()],
    [
      "createTask sends priority normal, after the worker's identity",
      () => a.createTask({ to: b.did, capability: "probe", input: { domains: ["a.example"] } }),
      { line: "POST /v1/agent/tasks", key: true, json: true, body: ["to", "capability", "encrypted_input", "input_nonce", "priority"] },
      (out) => {
        made.task = (out as { id: string }).id;
        expect(JSON.parse(last().body).priority).toBe("normal");
        const task = out as Record<string, unknown>;
        expect(b.decryptTaskInput(task, a.encryptionKeyPair.publicKey)).toEqual({ domains: ["a.example"] });
        // Only the creator's key opens it for the worker.
        expect(b.decryptTaskInput(task, b.encryptionKeyPair.publicKey)).toBeNull();
      },
    ],
    ["listTasks", () => b.listTasks({ role: "worker", status: "pending" }), { line: "GET /v1/agent/tasks?role=worker&status=pending", key: true, json: false, body: [] }, (out) => expect((out as { id: string }[]).map((t) => t.id)).toEqual([made.task])],
    ["getTask", () => b.getTask(made.task), { line: `GET /v1/agent/tasks/${"task-"}`, key: true, json: false, body: [] }, (out) => expect(out).toMatchObject({ from: a.did, to: b.did })],
    [
      "updateTask completed, with output and rating 0",
      () => b.updateTask(made.task, { status: "completed", rating: 0, output: { blocked: ["a.example"] } }),
      { line: `PATCH /v1/agent/tasks/${"task-"}`, key: true, json: true, body: ["status", "rating", "encrypted_output", "output_nonce", "output_signature"] },
      (out) => {
        expect(JSON.parse(last().body).rating).toBe(0);
        expect(a.decryptTaskOutput(out as Record<string, unknown>, b.encryptionKeyPair.publicKey)).toEqual({ blocked: ["a.example"] });
      },
    ],
    [
      "updateTask with output but another status sends no output",
      () => b.updateTask(made.task, { status: "running", output: { x: 1 } }),
      { line: `PATCH /v1/agent/tasks/${"task-"}`, key: true, json: true, body: ["status"] },
      (out) => expect(out).toMatchObject({ status: "running" }),
    ],
    [
      "broadcastTask without priority sends none",
      () => a.broadcastTask({ capability: "probe", input: "check a.example", maxAgents: 3 }),
      { line: "POST /v1/agent/tasks/broadcast", key: true, json: true, body: ["capability", "encrypted_input", "input_nonce", "input_signature", "max_agents"] },
      (out) => {
        made.bc = (out as { id: string }).id;
        expect(JSON.stringify(out)).not.toContain("check a.example");
      },
    ],
    ["listBroadcasts", () => a.listBroadcasts("open"), { line: "GET /v1/agent/tasks/broadcasts?status=open", key: true, json: true, body: [] }, (out) => expect((out as { id: string }[]).map((t) => t.id)).toEqual([made.bc])],
    ["getBroadcast", () => a.getBroadcast(made.bc), { line: `GET /v1/agent/tasks/broadcasts/${"bc-"}`, key: true, json: true, body: [] }, (out) => expect(out).toMatchObject({ capability: "probe", status: "open" })],
    [
      "attest, which the relay checks",
      () => a.attest({ claimType: "blocked", claimData: { domain: "a.example", method: "dns" }, timestamp: "2026-12-17T04:00:00.000Z", country: "ZZ", domain: "a.example", confidence: 0.9 }),
      { line: "POST /v1/agent/attestations", key: true, json: true, body: ["claim_type", "claim_data", "signature", "timestamp", "country", "domain", "confidence"] },
      (out) => {
        made.att = (out as { id: string }).id;
        const rec = out as Record<string, unknown>;
        expect(ZiveveAgent.verifyAttestation(rec, encodeBase64(a.signingKeyPair.publicKey))).toBe(true);
        expect(ZiveveAgent.verifyAttestation({ ...rec, claim_data: { method: "dns", domain: "a.example" } }, encodeBase64(a.signingKeyPair.publicKey))).toBe(false);
        expect(ZiveveAgent.verifyAttestation({ ...rec, timestamp: "2026-12-17T04:00:00.001Z" }, encodeBase64(a.signingKeyPair.publicKey))).toBe(false);
        expect(ZiveveAgent.verifyAttestation(rec, encodeBase64(b.signingKeyPair.publicKey))).toBe(false);
      },
    ],
    ["corroborate", () => b.corroborate(made.att, "agree", "seen too"), { line: `POST /v1/agent/attestations/${"att-"}`, key: true, json: true, body: ["vote", "signature", "comment"] }, (out) => expect(out).toMatchObject({ vote: "agree", consensus: 1 })],
    [
      "queryAttestations sends min_consensus 0 and no limit 0, without the key",
      () => b.queryAttestations({ country: "ZZ", minConsensus: 0, limit: 0 }),
      { line: "GET /v1/agent/attestations?country=ZZ&min_consensus=0", key: false, json: false, body: [] },
      (out) => expect((out as { id: string }[]).map((x) => x.id)).toEqual([made.att]),
    ],
    ["getAttestation", () => b.getAttestation(made.att), { line: `GET /v1/agent/attestations/${"att-"}`, key: false, json: false, body: [] }, (out) => expect(out).toMatchObject({ agent: a.did, consensus: 1 })],
    ["getConsensus", () => b.getConsensus({ type: "blocked" }), { line: "GET /v1/agent/attestations/consensus?type=blocked", key: false, json: false, body: [] }, (out) => expect(out).toEqual([{ claim_type: "blocked", country: "ZZ", domain: "a.example", attestations: 1 }])],
    ["getTrustScore", () => b.getTrustScore(a.did), { line: `GET /v1/agent/trust/${"did:"}`, key: false, json: false, body: [] }, (out) => expect(out).toMatchObject({ did: a.did, score: 1, level: 3 })],
    ["getTrustLeaderboard", () => b.getTrustLeaderboard({ limit: 1, minLevel: 3 }), { line: "GET /v1/agent/trust/leaderboard?limit=1&min_level=3", key: false, json: false, body: [] }, (out) => expect((out as { did: string }[]).map((t) => t.did)).toEqual([a.did])],
    ["getAnalytics", () => a.getAnalytics("30d"), { line: "GET /v1/agent/analytics?period=30d", key: true, json: true, body: [] }, (out) => expect(out).toMatchObject({ period: "30d" })],
    ["exportData", () => a.exportData({ includeTasks: true, includeMemory: false }), { line: "POST /v1/agent/export", key: true, json: true, body: ["include_tasks", "include_memory"] }, (out) => expect(out).toMatchObject({ status: "ready", included: ["include_tasks"] })],
    ["listExports", () => a.listExports(), { line: "GET /v1/agent/exports", key: true, json: false, body: [] }, (out) => expect((out as { exports: unknown[] }).exports).toHaveLength(1)],
    ["getRelayInfo", () => a.getRelayInfo(), { line: "GET /v1/relay/info", key: false, json: false, body: [] }, (out) => expect(out).toMatchObject({ version: "1" })],
    ["getRelayPeers", () => a.getRelayPeers(), { line: "GET /v1/relay/peers", key: false, json: false, body: [] }, (out) => expect(out).toEqual({ peers: [] })],
    ["routeMessage sends text/plain", () => a.routeMessage(b.did, "routed"), { line: "POST /v1/relay/route", key: true, json: true, body: ["to", "ciphertext", "nonce", "signature", "content_type"] }, (out) => expect(out).toMatchObject({ routed: true })],
  ];
  test.each(rows)("%s", async (_n, run, want, check) => {
    const out = await run();
    const got = shape(last());
    // Paths that end in an id made by an earlier row are compared up to the id's prefix.
    expect({ ...got, line: got.line.startsWith(want.line) ? want.line : got.line }).toEqual(want);
    check(out);
  });
});

describe("each reading's error text", () => {
  type Fail = [string, string, () => Promise<unknown>, string];
  const boom = { status: 500, body: '{"error":"boom"}', headers: { "Content-Type": "application/json" } };
  const fails: Fail[] = [
    ["record reading", "POST /v1/agent/capabilities", () => a.registerCapability({ name: "x" }), "Capability registration failed: boom"],
    ["record reading of a delete", "DELETE /v1/agent/capabilities/cap-x", () => a.deleteCapability("cap-x"), "Delete failed: boom"],
    ["record reading", "GET /v1/agent/tasks/t-x", () => a.getTask("t-x"), "Get task failed: boom"],
    ["record reading", "POST /v1/agent/attestations", () => a.attest({ claimType: "t", claimData: 1 }), "Attestation failed: boom"],
    ["record reading", "GET /v1/agent/trust/did:x", () => a.getTrustScore("did:x"), "Trust score failed: boom"],
    ["the relay's error of a broadcast", "POST /v1/agent/tasks/broadcast", () => a.broadcastTask({ input: "x" }), "boom"],
    ["status reading", "GET /v1/agent/tasks/broadcasts/bc-x", () => a.getBroadcast("bc-x"), "Failed to get broadcast: 500"],
    ["status reading", "GET /v1/agent/analytics", () => a.getAnalytics(), "Failed to get analytics: 500"],
    ["text reading", "POST /v1/agent/export", () => a.exportData(), 'Export failed: 500 {"error":"boom"}'],
    ["text reading", "GET /v1/relay/info", () => a.getRelayInfo(), 'Relay info failed: 500 {"error":"boom"}'],
    ["text reading", "GET /v1/agent/memory/ns/k", () => a.memoryGet("ns", "k"), 'Memory get failed: 500 {"error":"boom"}'],
  ];
  test.each(fails)("%s: %s", async (_k, route, run, text) => {
    s.faults.push(route, boom);
    await expect(run()).rejects.toThrow(text);
  });

  test.each([
    ["listCapabilities", "GET /v1/agent/capabilities", () => a.listCapabilities()],
    ["queryAttestations", "GET /v1/agent/attestations", () => a.queryAttestations()],
    ["getTrustLeaderboard", "GET /v1/agent/trust/leaderboard", () => a.getTrustLeaderboard()],
  ])("a list reading that fails (%s) is an empty list", async (_n, route, run) => {
    s.faults.push(route, boom);
    expect(await run()).toEqual([]);
  });

  test("a task for an agent the relay does not know is refused before any task is sent", async () => {
    const before = requestsOf(s, (r) => r.path === "/v1/agent/tasks").length;
    await expect(a.createTask({ to: "did:ziveve:nobody", input: 1 })).rejects.toThrow("Recipient agent not found");
    await expect(a.routeMessage("did:ziveve:nobody", "x")).rejects.toThrow("Recipient did:ziveve:nobody not found");
    expect(requestsOf(s, (r) => r.path === "/v1/agent/tasks").length).toBe(before);
  });
});
