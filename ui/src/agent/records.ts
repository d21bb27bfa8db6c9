// Service records: capabilities, tasks, broadcasts, attestations, trust, memory, exports, routing.
import type { AgentCore } from "./core";
import { concatBytes, decodeBase64, decodeUTF8, encodeBase64, encodeUTF8, nacl } from "./encoding";
import { sha256, sha256Hex } from "./protocol";
import { flatReason, query } from "./transport";

/** What the service-record members read of the agent. */
export type RecordsHost = Pick<
  AgentCore,
  "_key" | "_keyJson" | "_now" | "_timedFetch" | "baseUrl" | "did" | "encryptionKeyPair" | "getIdentity" | "signingKeyPair"
>;


const MEMORY_LABEL = "zmv"; // 3 characters; values sealed under another label do not open

type Init = RequestInit;
const get = (headers?: Record<string, string>): Init => ({ method: "GET", headers });

async function call(agent: RecordsHost, path: string, init: Init): Promise<Response> {
  return agent._timedFetch(agent.baseUrl + path, init);
}

async function recordReading(agent: RecordsHost, path: string, init: Init, prefix: string): Promise<unknown> {
  const res = await call(agent, path, init);
  if (!res.ok) throw new Error(`${prefix}: ${await flatReason(res)}`);
  return res.json();
}

async function listReading(agent: RecordsHost, path: string, init: Init, member: string): Promise<unknown[]> {
  const res = await call(agent, path, init);
  if (!res.ok) return [];
  const body = (await res.json()) as Record<string, unknown>;
  return (body[member] as unknown[]) ?? [];
}

async function statusReading(agent: RecordsHost, path: string, init: Init, prefix: string): Promise<unknown> {
  const res = await call(agent, path, init);
  if (!res.ok) throw new Error(`${prefix}: ${res.status}`);
  return res.json();
}

async function textReading(agent: RecordsHost, path: string, init: Init, prefix: string): Promise<unknown> {
  const res = await call(agent, path, init);
  if (!res.ok) throw new Error(`${prefix}: ${res.status} ${await res.text()}`);
  return res.json();
}

function post(agent: RecordsHost, body: unknown, method = "POST"): Init {
  return { method, headers: agent._keyJson(), body: JSON.stringify(body) };
}

function pick(src: Record<string, unknown>, pairs: [string, string][]): Record<string, unknown> {
  const out: Record<string, unknown> = {};
  for (const [wire, key] of pairs) if (src[key] !== undefined) out[wire] = src[key];
  return out;
}

export interface Capability {
  name?: string;
  description?: string;
  inputSchema?: unknown;
  outputSchema?: unknown;
  version?: string;
}

export function registerCapability(agent: RecordsHost, c: Capability) {
  const body = pick(c as Record<string, unknown>, [["name", "name"], ["description", "description"], ["input_schema", "inputSchema"], ["output_schema", "outputSchema"], ["version", "version"]]);
  return recordReading(agent, "/v1/agent/capabilities", post(agent, body), "Capability registration failed");
}

export function listCapabilities(agent: RecordsHost) {
  return listReading(agent, "/v1/agent/capabilities", get(agent._key()), "capabilities");
}

export function searchCapabilities(agent: RecordsHost, f: { query?: string; name?: string; limit?: number }) {
  return listReading(agent, "/v1/agent/capabilities/search?" + query([["q", f.query], ["name", f.name], ["limit", f.limit]]), get(), "results");
}

export async function deleteCapability(agent: RecordsHost, id: string): Promise<void> {
  const res = await call(agent, "/v1/agent/capabilities/" + id, { method: "DELETE", headers: agent._key() });
  if (!res.ok) throw new Error(`Delete failed: ${await flatReason(res)}`);
}

async function peerEncryptionKey(agent: RecordsHost, did: string): Promise<Uint8Array | null> {
  const res = await call(agent, "/v1/agent/identity/" + did, get());
  if (!res.ok) return null;
  const rec = (await res.json()) as { encryption_public_key?: string };
  return decodeBase64(String(rec.encryption_public_key));
}

export interface TaskSpec {
  to: string;
  capability?: string;
  input?: unknown;
  priority?: string;
  expiresIn?: number;
}

export async function createTask(agent: RecordsHost, t: TaskSpec) {
  const pub = await peerEncryptionKey(agent, t.to);
  if (!pub) throw new Error("Recipient agent not found");
  const nonce = nacl.randomBytes(24);
  const sealed = nacl.box(decodeUTF8(JSON.stringify(t.input) as string), nonce, pub, agent.encryptionKeyPair.secretKey);
  const body: Record<string, unknown> = { to: t.to };
  if (t.capability !== undefined) body.capability = t.capability;
  body.encrypted_input = encodeBase64(sealed);
  body.input_nonce = encodeBase64(nonce);
  body.priority = t.priority ?? "normal";
  if (t.expiresIn !== undefined) body.expires_in = t.expiresIn;
  return recordReading(agent, "/v1/agent/tasks", post(agent, body), "Task creation failed");
}

export function listTasks(agent: RecordsHost, f: Record<string, unknown>) {
  return listReading(agent, "/v1/agent/tasks?" + query([["role", f.role], ["status", f.status], ["capability", f.capability], ["limit", f.limit]]), get(agent._key()), "tasks");
}

export function getTask(agent: RecordsHost, id: string) {
  return recordReading(agent, "/v1/agent/tasks/" + id, get(agent._key()), "Get task failed");
}

export interface TaskUpdate {
  status?: string;
  rating?: number;
  ratingComment?: string;
  output?: unknown;
}

export async function updateTask(agent: RecordsHost, id: string, u: TaskUpdate) {
  const body: Record<string, unknown> = {};
  if (u.status !== undefined) body.status = u.status;
  if (u.rating !== undefined) body.rating = u.rating;
  if (u.ratingComment !== undefined) body.rating_comment = u.ratingComment;
  if (u.output !== undefined && (u.status === "completed" || u.status === "failed")) {
    const task = (await getTask(agent, id)) as { from?: string };
    const pub = await peerEncryptionKey(agent, String(task.from));
    if (pub) {
      const nonce = nacl.randomBytes(24);
      const sealed = nacl.box(decodeUTF8(JSON.stringify(u.output)), nonce, pub, agent.encryptionKeyPair.secretKey);
      body.encrypted_output = encodeBase64(sealed);
      body.output_nonce = encodeBase64(nonce);
      // Signed over what travels, so the signature cannot confirm a guess at the plaintext.
      body.output_signature = encodeBase64(nacl.sign.detached(concatBytes(sealed, nonce), agent.signingKeyPair.secretKey));
    }
  }
  return recordReading(agent, "/v1/agent/tasks/" + id, post(agent, body, "PATCH"), "Task update failed");
}

export function openTask(agent: RecordsHost, task: Record<string, unknown>, pub: Uint8Array, which: "input" | "output"): unknown {
  try {
    const ct = decodeBase64(String(task[`encrypted_${which}`]));
    const n = decodeBase64(String(task[`${which}_nonce`]));
    const opened = nacl.box.open(ct, n, pub, agent.encryptionKeyPair.secretKey);
    if (!opened) return null;
    return JSON.parse(encodeUTF8(opened));
  } catch {
    return null;
  }
}

export interface BroadcastSpec {
  capability?: string;
  input: string;
  priority?: string;
  maxAgents?: number;
  minTrustLevel?: unknown;
  expiresIn?: number;
}

export async function broadcastTask(agent: RecordsHost, b: BroadcastSpec) {
  const plain = decodeUTF8(b.input);
  const key = nacl.box.before(agent.encryptionKeyPair.publicKey, agent.encryptionKeyPair.secretKey);
  const nonce = nacl.randomBytes(24);
  const sealed = nacl.secretbox(plain, nonce, key);
  const body: Record<string, unknown> = {};
  if (b.capability !== undefined) body.capability = b.capability;
  body.encrypted_input = encodeBase64(sealed);
  body.input_nonce = encodeBase64(nonce);
  body.input_signature = encodeBase64(nacl.sign.detached(concatBytes(sealed, nonce), agent.signingKeyPair.secretKey));
  Object.assign(body, pick(b as unknown as Record<string, unknown>, [["priority", "priority"], ["max_agents", "maxAgents"], ["min_trust_level", "minTrustLevel"], ["expires_in", "expiresIn"]]));
  const res = await call(agent, "/v1/agent/tasks/broadcast", post(agent, body));
  if (!res.ok) {
    let err: unknown;
    try {
      err = ((await res.json()) as { error?: unknown }).error;
    } catch {
      err = undefined;
    }
    throw new Error(typeof err === "string" && err ? err : `Broadcast failed: ${res.status}`);
  }
  return res.json();
}

export function listBroadcasts(agent: RecordsHost, status?: string) {
  return listReading(agent, "/v1/agent/tasks/broadcasts?" + query([["status", status]]), get(agent._keyJson()), "broadcasts");
}

export function getBroadcast(agent: RecordsHost, id: string) {
  return statusReading(agent, "/v1/agent/tasks/broadcasts/" + id, get(agent._keyJson()), "Failed to get broadcast");
}

export interface Claim {
  claimType: string;
  claimData: unknown;
  timestamp?: string;
  country?: string;
  domain?: string;
  confidence?: number;
  expiresIn?: number;
}

export function attest(agent: RecordsHost, c: Claim) {
  const timestamp = c.timestamp ?? new Date(agent._now()).toISOString();
  const text = c.claimType + JSON.stringify(c.claimData) + timestamp;
  const body: Record<string, unknown> = {
    claim_type: c.claimType,
    claim_data: c.claimData,
    signature: encodeBase64(nacl.sign.detached(decodeUTF8(text), agent.signingKeyPair.secretKey)),
    timestamp,
  };
  Object.assign(body, pick(c as unknown as Record<string, unknown>, [["country", "country"], ["domain", "domain"], ["confidence", "confidence"], ["expires_in", "expiresIn"]]));
  return recordReading(agent, "/v1/agent/attestations", post(agent, body), "Attestation failed");
}

export function corroborate(agent: RecordsHost, id: string, vote: unknown, comment?: string) {
  const sig = nacl.sign.detached(decodeUTF8(id + String(vote)), agent.signingKeyPair.secretKey);
  const body: Record<string, unknown> = { vote, signature: encodeBase64(sig) };
  if (comment !== undefined) body.comment = comment;
  return recordReading(agent, `/v1/agent/attestations/${id}/corroborate`, post(agent, body), "Corroboration failed");
}

export function queryAttestations(agent: RecordsHost, f: Record<string, unknown>) {
  const q = new URLSearchParams(query([["country", f.country], ["domain", f.domain], ["type", f.type], ["agent", f.agent]]));
  if (f.minConsensus !== undefined && f.minConsensus !== null) q.append("min_consensus", String(f.minConsensus));
  for (const [k, v] of new URLSearchParams(query([["since", f.since], ["limit", f.limit]]))) q.append(k, v);
  return listReading(agent, "/v1/agent/attestations?" + q.toString(), get(), "attestations");
}

export function getAttestation(agent: RecordsHost, id: string) {
  return recordReading(agent, "/v1/agent/attestations/" + id, get(), "Get attestation failed");
}

export function getConsensus(agent: RecordsHost, f: Record<string, unknown>) {
  return listReading(agent, "/v1/agent/attestations/consensus?" + query([["country", f.country], ["domain", f.domain], ["type", f.type]]), get(), "consensus");
}

export function verifyAttestation(a: Record<string, unknown>, signingPublicKey: string): boolean {
  try {
    const text = String(a.claim_type) + JSON.stringify(a.claim_data) + String(a.timestamp);
    return nacl.sign.detached.verify(decodeUTF8(text), decodeBase64(String(a.signature)), decodeBase64(signingPublicKey));
  } catch {
    return false;
  }
}

export function getTrustScore(agent: RecordsHost, did: string) {
  return recordReading(agent, "/v1/agent/trust/" + did, get(), "Trust score failed");
}

export function getTrustLeaderboard(agent: RecordsHost, f: { limit?: number; minLevel?: unknown }) {
  return listReading(agent, "/v1/agent/trust/leaderboard?" + query([["limit", f.limit], ["min_level", f.minLevel]]), get(), "leaderboard");
}

export function getAnalytics(agent: RecordsHost, period?: string) {
  return statusReading(agent, "/v1/agent/analytics?" + query([["period", period]]), get(agent._keyJson()), "Failed to get analytics");
}

async function memoryKey(agent: RecordsHost): Promise<Uint8Array> {
  return sha256(concatBytes(agent.encryptionKeyPair.secretKey, decodeUTF8(MEMORY_LABEL)));
}

function memPath(ns: string, key: string): string {
  return `/v1/agent/memory/${encodeURIComponent(ns)}/${encodeURIComponent(key)}`;
}

export async function memorySet(agent: RecordsHost, ns: string, key: string, value: unknown, o: { valueType?: string; ttl?: number } = {}) {
  const json = JSON.stringify(value);
  if (json === undefined) throw new Error("expected string");
  const nonce = nacl.randomBytes(24);
  const sealed = nacl.secretbox(decodeUTF8(json), nonce, await memoryKey(agent));
  const kind = o.valueType ?? (value === null || typeof value === "object" ? "json" : typeof value);
  const body: Record<string, unknown> = { value: encodeBase64(sealed), value_type: "encrypted:" + kind };
  if (o.ttl !== undefined) body.ttl = o.ttl;
  body.client_nonce = encodeBase64(nonce);
  return textReading(agent, memPath(ns, key), post(agent, body, "PUT"), "Memory set failed");
}

export async function memoryGet(agent: RecordsHost, ns: string, key: string): Promise<Record<string, unknown> | null> {
  const res = await call(agent, memPath(ns, key), get(agent._key()));
  if (res.status === 404) return null;
  if (!res.ok) throw new Error(`Memory get failed: ${res.status} ${await res.text()}`);
  const rec = (await res.json()) as Record<string, unknown>;
  if (typeof rec.value_type === "string" && rec.value_type.startsWith("encrypted:") && rec.client_nonce) {
    try {
      const opened = nacl.secretbox.open(decodeBase64(String(rec.value)), decodeBase64(String(rec.client_nonce)), await memoryKey(agent));
      if (opened) {
        const value = JSON.parse(encodeUTF8(opened));
        return { ...rec, value, value_type: rec.value_type.slice("encrypted:".length) };
      }
    } catch {
      // returned as received
    }
  }
  return rec;
}

export function memoryDelete(agent: RecordsHost, ns: string, key: string) {
  return textReading(agent, memPath(ns, key), { method: "DELETE", headers: agent._key() }, "Memory delete failed");
}

export function memoryList(agent: RecordsHost, ns?: string, o: { prefix?: string; limit?: number } = {}) {
  const q = query([["prefix", o.prefix], ["limit", o.limit]]);
  return textReading(agent, `/v1/agent/memory/${encodeURIComponent(ns || "default")}` + (q ? "?" + q : ""), get(agent._key()), "Memory list failed");
}

export function memoryNamespaces(agent: RecordsHost) {
  return textReading(agent, "/v1/agent/memory", get(agent._key()), "Memory namespaces failed");
}

export function exportData(agent: RecordsHost, o: Record<string, unknown>) {
  const body = pick(o, [
    ["include_messages", "includeMessages"],
    ["include_channels", "includeChannels"],
    ["include_tasks", "includeTasks"],
    ["include_attestations", "includeAttestations"],
    ["include_memory", "includeMemory"],
    ["include_trust", "includeTrust"],
  ]);
  return textReading(agent, "/v1/agent/export", post(agent, body), "Export failed");
}

export function listExports(agent: RecordsHost) {
  return textReading(agent, "/v1/agent/exports", get(agent._key()), "List exports failed");
}

export function getRelayInfo(agent: RecordsHost) {
  return textReading(agent, "/v1/relay/info", get(), "Relay info failed");
}

export function getRelayPeers(agent: RecordsHost) {
  return textReading(agent, "/v1/relay/peers", get(), "Relay peers failed");
}

export async function routeMessage(agent: RecordsHost, did: string, text: string, o: { contentType?: string; threadId?: string }) {
  const ident = await agent.getIdentity(did);
  if (!ident) throw new Error(`Recipient ${did} not found`);
  const nonce = nacl.randomBytes(24);
  const ct = encodeBase64(nacl.box(decodeUTF8(text), nonce, decodeBase64(String(ident.encryption_public_key)), agent.encryptionKeyPair.secretKey));
  const signed = JSON.stringify({ from: agent.did, to: did, nonce: encodeBase64(nonce), ciphertext_hash: await sha256Hex(ct) });
  const body: Record<string, unknown> = {
    to: did,
    ciphertext: ct,
    nonce: encodeBase64(nonce),
    signature: encodeBase64(nacl.sign.detached(decodeUTF8(signed), agent.signingKeyPair.secretKey)),
    content_type: o.contentType ?? "text/plain",
  };
  if (o.threadId) body.thread_id = o.threadId;
  return textReading(agent, "/v1/relay/route", post(agent, body), "Route failed");
}
