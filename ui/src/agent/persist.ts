// Sealed ratchet-state persistence.
import type { AgentCore } from "./core";
import type { PersistMode } from "./types";
import { decodeBase64, decodeUTF8, encodeBase64, encodeUTF8, nacl, concatBytes } from "./encoding";
import { isU32 } from "./protocol";
import { exportState, restoreExtras, type RatchetState } from "./ratchet";
import { timedFetch } from "./transport";

export type { PersistMode };

const PERSIST_LABEL = "ziveve-ratchet-v1"; // 17 characters; changing it orphans stored records
const WARN = "[ziveve] \u26a0 ";

export function derivePersistKey(agent: AgentCore): Uint8Array {
  agent._persistKey ??= nacl.hash(concatBytes(agent.signingKeyPair.secretKey, decodeUTF8(PERSIST_LABEL))).slice(0, 32);
  return agent._persistKey;
}

export function ratchetStatesRecord(agent: AgentCore): Record<string, unknown> {
  const out: Record<string, unknown> = {};
  for (const [k, s] of agent._ratchetStates) out[k] = exportState(s);
  return out;
}

function seal(agent: AgentCore): string {
  const plain = decodeUTF8(JSON.stringify(ratchetStatesRecord(agent)));
  const n = nacl.randomBytes(24);
  const c = nacl.secretbox(plain, n, derivePersistKey(agent));
  return JSON.stringify({ n: encodeBase64(n), c: encodeBase64(c), v: 1 });
}

function nodeFs(): Promise<{ readFile(p: string, enc: string): Promise<string>; writeFile(p: string, d: string, o: object): Promise<void>; rename(a: string, b: string): Promise<void> }> {
  const isNode = typeof process !== "undefined" && !!(process as { versions?: { node?: string } }).versions?.node;
  if (!isNode) return Promise.reject(new Error("file persistence needs Node.js"));
  // Computed, so that the page's bundler leaves this Node-only module out.
  const moduleName = "node:fs/" + "promises";
  return import(/* @vite-ignore */ moduleName);
}

async function write(agent: AgentCore, mode: string, record: string): Promise<void> {
  switch (mode) {
    case "localStorage": {
      const ls = (globalThis as { localStorage?: Storage }).localStorage;
      if (ls) ls.setItem("ziveve-ratchet-" + agent.did, record);
      return;
    }
    case "indexedDB":
      return agent._idbPut(record);
    case "file": {
      if (!agent._persistPath) return;
      const fs = await nodeFs();
      // Written beside the target and renamed, so a crash never leaves half a record.
      const tmp = agent._persistPath + ".tmp";
      await fs.writeFile(tmp, record, { encoding: "utf8", mode: 0o600 });
      await fs.rename(tmp, agent._persistPath);
      return;
    }
    case "relay":
      try {
        await timedFetch(agent, agent.baseUrl + "/v1/agent/memory/ratchet/state", {
          method: "PUT",
          headers: { "Content-Type": "application/json", "X-Agent-Key": agent.apiKey },
          body: JSON.stringify({ value: record }),
        });
      } catch (e) {
        console.warn(`${WARN}Relay ratchet persist failed: ${(e as Error)?.message ?? e}`);
      }
      return;
    case "custom":
      if (agent._onPersist) await agent._onPersist(record);
      return;
    default:
      return;
  }
}

/** Never fails; writes land in the order they were started, each a snapshot of its start. */
export function persistRatchetState(agent: AgentCore, modeOverride?: string): Promise<void> {
  const mode = modeOverride ?? agent._persistMode;
  if (mode === "memory") return Promise.resolve();
  let record: string;
  try {
    record = seal(agent);
  } catch (e) {
    console.warn(`${WARN}Ratchet state persistence failed (${mode}): ${(e as Error)?.message ?? e}`);
    return Promise.resolve();
  }
  const p = agent._persistChain
    .then(() => write(agent, mode, record))
    .catch((e) => console.warn(`${WARN}Ratchet state persistence failed (${mode}): ${(e as Error)?.message ?? e}`));
  agent._persistChain = p;
  return p;
}

async function read(agent: AgentCore, mode: string): Promise<string | undefined> {
  switch (mode) {
    case "localStorage": {
      const ls = (globalThis as { localStorage?: Storage }).localStorage;
      return ls?.getItem("ziveve-ratchet-" + agent.did) ?? undefined;
    }
    case "indexedDB":
      return (await agent._idbGet()) ?? undefined;
    case "file": {
      if (!agent._persistPath) return undefined;
      const fs = await nodeFs();
      try {
        return await fs.readFile(agent._persistPath, "utf8");
      } catch {
        return undefined;
      }
    }
    case "relay": {
      let res: Response;
      try {
        res = await timedFetch(agent, agent.baseUrl + "/v1/agent/memory/ratchet/state", {
          method: "GET",
          headers: { "X-Agent-Key": agent.apiKey },
        });
      } catch (e) {
        console.warn(`${WARN}Relay ratchet load failed: ${(e as Error)?.message ?? e}`);
        return undefined;
      }
      if (!res.ok) return undefined;
      const body = (await res.json()) as { value?: unknown };
      return typeof body?.value === "string" ? body.value : undefined;
    }
    case "custom": {
      if (!agent._onLoad) return undefined;
      const v = await agent._onLoad();
      return typeof v === "string" ? v : undefined;
    }
    default:
      return undefined;
  }
}

export async function loadPersistedRatchetState(agent: AgentCore): Promise<void> {
  const mode = agent._persistMode;
  if (mode === "memory") return;
  let text: string | undefined;
  try {
    text = await read(agent, mode);
  } catch (e) {
    console.warn(`${WARN}Ratchet state load failed (${mode}): ${(e as Error)?.message ?? e}`);
    return;
  }
  if (!text) return;
  try {
    const rec = JSON.parse(text) as { n?: unknown; c?: unknown };
    const opened = nacl.secretbox.open(decodeBase64(String(rec.c)), decodeBase64(String(rec.n)), derivePersistKey(agent));
    if (!opened) return;
    const entries = JSON.parse(encodeUTF8(opened)) as Record<string, Record<string, unknown>>;
    for (const [key, e] of Object.entries(entries ?? {})) {
      if (agent._ratchetStates.has(key) || !e || typeof e !== "object" || Object.keys(e).length === 0) continue;
      if (!isU32(e.sendStep) || !isU32(e.recvStep)) continue;
      if (typeof e.sendChainKey !== "string" || typeof e.recvChainKey !== "string") continue;
      const s: RatchetState = {
        sendChainKey: decodeBase64(e.sendChainKey),
        sendStep: e.sendStep,
        recvChainKey: decodeBase64(e.recvChainKey),
        recvStep: e.recvStep,
        skippedKeys: new Map(),
      };
      if (typeof e.rootKey === "string" && e.rootKey) s.rootKey = decodeBase64(e.rootKey);
      if (typeof e.dhSendSecretKey === "string" && typeof e.dhSendPublicKey === "string") {
        s.dhSendKeyPair = { secretKey: decodeBase64(e.dhSendSecretKey), publicKey: decodeBase64(e.dhSendPublicKey) };
      }
      if (typeof e.dhRecvPubKey === "string") s.dhRecvPubKey = decodeBase64(e.dhRecvPubKey);
      if (typeof e.prevSendStep === "number" && e.prevSendStep >= 0) s.prevSendStep = e.prevSendStep;
      restoreExtras(s, e);
      if (s.sendChainKey.length === 32 && s.recvChainKey.length === 32) agent._ratchetStates.set(key, s);
    }
  } catch (e) {
    console.warn(`${WARN}Ratchet state restore failed (corrupt data, starting fresh): ${(e as Error)?.message ?? e}`);
  }
}

function openDb(): Promise<IDBDatabase> {
  return new Promise((resolve, reject) => {
    const idb = (globalThis as { indexedDB?: IDBFactory }).indexedDB;
    if (!idb) return reject(new Error("IndexedDB is not available"));
    const req = idb.open("ziveve-agent", 1);
    req.onupgradeneeded = () => {
      if (!req.result.objectStoreNames.contains("ratchet")) req.result.createObjectStore("ratchet");
    };
    req.onsuccess = () => resolve(req.result);
    req.onerror = () => reject(req.error);
  });
}

export async function idbPut(agent: AgentCore, record: string): Promise<void> {
  if (!(globalThis as { indexedDB?: IDBFactory }).indexedDB) return;
  const db = await openDb();
  try {
    await new Promise<void>((resolve, reject) => {
      const tx = db.transaction("ratchet", "readwrite");
      tx.objectStore("ratchet").put(record, agent.did);
      tx.oncomplete = () => resolve();
      tx.onerror = () => reject(tx.error);
      tx.onabort = () => reject(tx.error);
    });
  } finally {
    db.close();
  }
}

export async function idbGet(agent: AgentCore): Promise<string | undefined> {
  if (!(globalThis as { indexedDB?: IDBFactory }).indexedDB) return undefined;
  const db = await openDb();
  try {
    return await new Promise<string | undefined>((resolve, reject) => {
      const req = db.transaction("ratchet", "readonly").objectStore("ratchet").get(agent.did);
      req.onsuccess = () => resolve(req.result as string | undefined);
      req.onerror = () => reject(req.error);
    });
  } finally {
    db.close();
  }
}
