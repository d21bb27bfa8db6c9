// Agent calls over encrypted messages, direct webhook delivery and cover traffic.
import type { AgentCore } from "./core";
import type { PendingCall, ReceivedMessage, RpcHandler, SendOptions, SendResult } from "./types";
import { decodeBase64, decodeUTF8, encodeBase64, nacl } from "./encoding";

/** What calls and cover traffic read of the agent. */
export type CallsHost = Pick<
  AgentCore,
  "_coverTrafficOn" | "_coverTrafficTimer" | "_key" | "_now" | "_random" | "_rpcHandlers" | "_rpcListener" | "_rpcPending" | "_timedFetch" | "baseUrl" | "did" | "encryptionKeyPair" | "getIdentity" | "listen" | "send" | "signingKeyPair"
>;


export type { PendingCall, RpcHandler };

export function makeId(prefix: string, n: number): string {
  return prefix + Date.now() + "-" + Math.random().toString(36).slice(2, 2 + n);
}

export function invoke(agent: CallsHost, did: string, method: string, params: unknown, timeoutMs: number): Promise<unknown> {
  const id = makeId("rpc-", 8);
  // Answers arrive through the call listener, so a caller that serves nothing still gets them.
  ensureRpcListener(agent);
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => {
      agent._rpcPending.delete(id);
      reject(new Error(`RPC timeout: ${method}@${did} after ${timeoutMs}ms`));
    }, timeoutMs);
    agent._rpcPending.set(id, { resolve, reject, timer, callee: did });
    const text = JSON.stringify({ jsonrpc: "2.0", method, params: params ?? {}, id });
    agent.send(did, text, { messageType: "rpc-request", threadId: id }).catch((e) => {
      clearTimeout(timer);
      agent._rpcPending.delete(id);
      reject(e);
    });
  });
}

export function onInvoke(agent: CallsHost, method: string, handler: RpcHandler): void {
  agent._rpcHandlers.set(method, handler);
  ensureRpcListener(agent);
}

export function offInvoke(agent: CallsHost, method: string): void {
  agent._rpcHandlers.delete(method);
  if (agent._rpcHandlers.size === 0 && agent._rpcPending.size === 0 && agent._rpcListener) {
    agent._rpcListener.stop();
    agent._rpcListener = undefined;
  }
}

async function handleRpc(agent: CallsHost, m: ReceivedMessage): Promise<void> {
  let msg: Record<string, unknown>;
  try {
    msg = JSON.parse(m.content);
  } catch {
    return;
  }
  if (!msg || typeof msg !== "object" || msg.jsonrpc !== "2.0") return;
  if (msg.id !== undefined && ("result" in msg || "error" in msg)) {
    const pending = agent._rpcPending.get(String(msg.id));
    // Only the agent that was called may answer the call.
    if (!pending || pending.callee !== m.from) return;
    clearTimeout(pending.timer);
    agent._rpcPending.delete(String(msg.id));
    if ("error" in msg && msg.error) {
      const text = (msg.error as { message?: unknown }).message;
      pending.reject(new Error(typeof text === "string" && text ? text : "RPC error"));
    } else {
      pending.resolve(msg.result);
    }
    return;
  }
  if (typeof msg.method !== "string" || msg.id === undefined) return;
  const reply = (body: Record<string, unknown>) =>
    agent.send(m.from, JSON.stringify({ jsonrpc: "2.0", id: msg.id, ...body }), { messageType: "rpc-response", threadId: String(msg.id) }).catch(() => undefined);
  const handler = agent._rpcHandlers.get(msg.method);
  if (!handler) {
    await reply({ error: { code: -32601, message: `Method not found: ${msg.method}` } });
    return;
  }
  let result: unknown;
  try {
    result = await handler(msg.params ?? {}, m.from);
  } catch (e) {
    const text = (e as { message?: unknown })?.message;
    await reply({ error: { code: -32000, message: typeof text === "string" && text ? text : "Handler error" } });
    return;
  }
  await reply({ result });
}

export function ensureRpcListener(agent: CallsHost): void {
  if (agent._rpcListener?.active) return;
  agent._rpcListener = agent.listen((m) => handleRpc(agent, m), { interval: 500, adaptive: false, heartbeat: false });
}

export async function sendDirect(agent: CallsHost, did: string, message: string, options: SendOptions): Promise<SendResult> {
  try {
    const ident = await agent.getIdentity(did);
    if (ident) {
      const res = await agent._timedFetch(agent.baseUrl + "/v1/agent/identity/" + did, { method: "GET", headers: agent._key() });
      const rec = res.ok ? ((await res.json()) as { webhook_url?: unknown }) : {};
      if (typeof rec.webhook_url === "string" && rec.webhook_url) {
        const nonce = nacl.randomBytes(24);
        const ct = nacl.box(decodeUTF8(message), nonce, decodeBase64(String(ident.encryption_public_key)), agent.encryptionKeyPair.secretKey);
        const body: Record<string, unknown> = {
          from: agent.did,
          to: did,
          ciphertext: encodeBase64(ct),
          nonce: encodeBase64(nonce),
          timestamp: new Date(agent._now()).toISOString(),
          message_type: options.messageType || "text",
        };
        if (options.threadId) body.thread_id = options.threadId;
        const text = JSON.stringify(body);
        const sig = nacl.sign.detached(decodeUTF8(text), agent.signingKeyPair.secretKey);
        // The peer's own address: it gets the signature and the sender, never the API key.
        const hook = await agent._timedFetch(rec.webhook_url, {
          method: "POST",
          headers: { "Content-Type": "application/json", "X-Ziveve-Signature": "sha256=" + encodeBase64(sig), "X-Ziveve-Sender": agent.did },
          body: text,
        });
        await hook.body?.cancel().catch(() => undefined);
        if (hook.status >= 200 && hook.status <= 299) {
          const at = agent._now();
          return {
            id: makeId("direct-", 6),
            from: agent.did,
            to: did,
            timestamp: new Date(at).toISOString(),
            expiresAt: new Date(at + 86400000).toISOString(),
            encrypted: true,
            clientSide: true,
            direct: true,
          };
        }
      }
    }
  } catch {
    // falls back to the relay
  }
  const r = await agent.send(did, message, options);
  return { ...r, direct: false };
}

function coverDelay(agent: CallsHost, mean: number): number {
  return mean * (0.5 + agent._random());
}

export function enableCoverTraffic(agent: CallsHost, o: { intervalMs?: number }): void {
  disableCoverTraffic(agent);
  const mean = o?.intervalMs || 30000;
  agent._coverTrafficOn = true;
  const schedule = () => {
    agent._coverTrafficTimer = setTimeout(async () => {
      agent._coverTrafficTimer = undefined;
      const n = 128 + Math.floor(agent._random() * 384);
      await agent.send(agent.did, encodeBase64(nacl.randomBytes(n)), { messageType: "ping", ttl: 60 }).catch(() => undefined);
      if (agent._coverTrafficOn && agent._coverTrafficTimer === undefined) schedule();
    }, coverDelay(agent, mean));
  };
  schedule();
}

export function disableCoverTraffic(agent: CallsHost): void {
  if (agent._coverTrafficTimer !== undefined) clearTimeout(agent._coverTrafficTimer);
  agent._coverTrafficTimer = undefined;
  agent._coverTrafficOn = false;
}
