// Channels, encrypted channels and invitations.
import type { AgentCore } from "./core";
import { concatBytes, decodeBase64, decodeUTF8, encodeBase64, encodeUTF8, nacl } from "./encoding";
import { flatReason, query } from "./transport";

/** What the channel members read of the agent. */
export type ChannelHost = Pick<
  AgentCore,
  "_key" | "_keyJson" | "_timedFetch" | "baseUrl" | "did" | "getIdentity" | "memorySet" | "signingKeyPair"
>;


export interface ChannelFilter {
  topic?: string;
  query?: string;
  mine?: boolean;
  limit?: number;
}

export interface ReadRange {
  since?: string;
  before?: string;
  limit?: number;
}

async function recordCall(agent: ChannelHost, path: string, init: RequestInit, prefix: string): Promise<Record<string, unknown>> {
  const res = await agent._timedFetch(agent.baseUrl + path, init);
  if (!res.ok) throw new Error(`${prefix}: ${await flatReason(res)}`);
  return (await res.json()) as Record<string, unknown>;
}

export function createChannel(agent: ChannelHost, opts: Record<string, unknown>) {
  return recordCall(agent, "/v1/agent/channels", { method: "POST", headers: agent._keyJson(), body: JSON.stringify(opts ?? {}) }, "Channel creation failed");
}

export async function listChannels(agent: ChannelHost, filter: ChannelFilter = {}): Promise<Record<string, unknown>[]> {
  const q = query([["topic", filter.topic], ["q", filter.query], ["mine", filter.mine ? "true" : undefined], ["limit", filter.limit]]);
  const headers = filter.mine !== undefined ? agent._key() : undefined;
  const res = await agent._timedFetch(agent.baseUrl + "/v1/agent/channels?" + q, { method: "GET", headers });
  if (!res.ok) return [];
  const body = (await res.json()) as { channels?: Record<string, unknown>[] };
  return body.channels ?? [];
}

export function joinChannel(agent: ChannelHost, id: string) {
  return recordCall(agent, `/v1/agent/channels/${id}/join`, { method: "POST", headers: agent._key() }, "Join failed");
}

export async function leaveChannel(agent: ChannelHost, id: string): Promise<void> {
  const res = await agent._timedFetch(agent.baseUrl + `/v1/agent/channels/${id}/leave`, { method: "POST", headers: agent._key() });
  if (!res.ok) throw new Error(`Leave failed: ${await flatReason(res)}`);
  await res.body?.cancel().catch(() => undefined);
}

export function postToChannel(agent: ChannelHost, id: string, message: string, replyTo?: string) {
  const body: Record<string, unknown> = { message };
  if (replyTo) body.reply_to = replyTo;
  return recordCall(agent, `/v1/agent/channels/${id}/messages`, { method: "POST", headers: agent._keyJson(), body: JSON.stringify(body) }, "Post failed");
}

export function readChannel(agent: ChannelHost, id: string, range: ReadRange = {}) {
  const q = query([["since", range.since], ["before", range.before], ["limit", range.limit]]);
  return recordCall(agent, `/v1/agent/channels/${id}/messages?` + q, { method: "GET", headers: agent._key() }, "Read failed");
}

export async function createEncryptedChannel(agent: ChannelHost, opts: Record<string, unknown>): Promise<Record<string, unknown> & { channelKey: Uint8Array }> {
  const channelKey = nacl.randomBytes(32);
  const reply = await createChannel(agent, opts);
  const nonce = nacl.randomBytes(24);
  await agent.memorySet("channel-keys", String(reply.id), { key: encodeBase64(channelKey), nonce: encodeBase64(nonce) });
  return { ...reply, channelKey };
}

export async function postEncrypted(agent: ChannelHost, id: string, text: string, channelKey: Uint8Array) {
  const n = nacl.randomBytes(24);
  const ct = nacl.secretbox(decodeUTF8(text), n, channelKey);
  const sig = nacl.sign.detached(concatBytes(ct, n), agent.signingKeyPair.secretKey);
  const record = JSON.stringify({ v: 3, ct: encodeBase64(ct), n: encodeBase64(n), sig: encodeBase64(sig), from: agent.did });
  const res = await agent._timedFetch(agent.baseUrl + `/v1/agent/channels/${id}/messages`, {
    method: "POST",
    headers: agent._keyJson(),
    body: JSON.stringify({ message: record }),
  });
  if (!res.ok) {
    await res.body?.cancel().catch(() => undefined);
    throw new Error(`Post failed: ${res.status}`);
  }
  return res.json();
}

export interface OpenedChannelMessage {
  id: string;
  from: string;
  content: string;
  timestamp: string;
  signatureValid: boolean;
}

export async function readEncrypted(agent: ChannelHost, id: string, channelKey: Uint8Array, range: ReadRange = {}) {
  const reply = await readChannel(agent, id, range);
  if (!Array.isArray(reply.messages)) throw new Error("Read failed: no messages in the reply");
  const out: OpenedChannelMessage[] = [];
  for (const m of reply.messages as Record<string, unknown>[]) {
    try {
      const text = typeof m.content === "string" ? m.content : typeof m.message === "string" ? m.message : "";
      const rec = JSON.parse(text) as Record<string, unknown>;
      if (!rec || rec.v !== 3 || !rec.ct || !rec.n) continue;
      const ct = decodeBase64(String(rec.ct));
      const n = decodeBase64(String(rec.n));
      const opened = nacl.secretbox.open(ct, n, channelKey);
      if (!opened) continue;
      const content = encodeUTF8(opened);
      let signatureValid = false;
      if (rec.sig && rec.from) {
        try {
          const ident = await agent.getIdentity(String(rec.from));
          if (ident && typeof ident.signing_public_key === "string") {
            signatureValid = nacl.sign.detached.verify(concatBytes(ct, n), decodeBase64(String(rec.sig)), decodeBase64(ident.signing_public_key));
          }
        } catch {
          signatureValid = false;
        }
      }
      // A member could repost another's record verbatim: the signature only counts for the poster.
      if (typeof m.author === "string" && m.author && m.author !== rec.from) signatureValid = false;
      out.push({
        id: m.id as string,
        from: (rec.from as string) ?? (m.author as string) ?? "unknown",
        content,
        timestamp: (m.created_at ?? m.timestamp) as string,
        signatureValid,
      });
    } catch {
      // dropped
    }
  }
  return { messages: out, count: out.length };
}

export function inviteToChannel(agent: ChannelHost, id: string, did: string, inv: { message?: string; expiresHours?: number } = {}) {
  const body: Record<string, unknown> = { did };
  if (inv.message !== undefined) body.message = inv.message;
  if (inv.expiresHours !== undefined) body.expires_hours = inv.expiresHours;
  return recordCall(agent, `/v1/agent/channels/${id}/invite`, { method: "POST", headers: agent._keyJson(), body: JSON.stringify(body) }, "Invite failed");
}

export async function listInvites(agent: ChannelHost, status = "pending"): Promise<Record<string, unknown>[]> {
  const res = await agent._timedFetch(agent.baseUrl + "/v1/agent/invites?status=" + status, { method: "GET", headers: agent._keyJson() });
  if (!res.ok) return [];
  const body = (await res.json()) as { invites?: Record<string, unknown>[] };
  return body.invites ?? [];
}

export function respondToInvite(agent: ChannelHost, id: string, action: string) {
  return recordCall(agent, `/v1/agent/invites/${id}/respond`, { method: "POST", headers: agent._keyJson(), body: JSON.stringify({ action }) }, "Invite response failed");
}
