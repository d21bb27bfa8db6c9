// Sealed ratchet-state persistence: the one owner of the agent's saved record, which it writes
// after every change and reads once, when the agent is rebuilt.
import type { KeyPair, PersistMode } from "./types";
import { decodeBase64, decodeUTF8, encodeBase64, encodeUTF8, nacl, concatBytes } from "./encoding";
import { isU32 } from "./protocol";
import { restoreExtras, type RatchetState } from "./ratchet";
import type { RatchetStore } from "./store";
import { timedFetch, type TransportHost } from "./transport";

export type { PersistMode };

const PERSIST_LABEL = "ziveve-ratchet-v1"; // 17 characters; changing it orphans stored records
const WARN = "[ziveve] \u26a0 ";

/** What the record reads of its agent: whose it is, where the relay is, and the signing key it is sealed under. */
export interface RecordHost extends TransportHost {
  readonly did: string;
  readonly apiKey: string;
  readonly signingKeyPair: KeyPair;
}

export interface RecordOptions {
  persist?: PersistMode;
  persistPath?: string;
  onPersist?: (record: string) => unknown;
  onLoad?: () => unknown;
}

const warnOf = (e: unknown) => (e as Error)?.message ?? e;

function nodeFs(): Promise<{ readFile(p: string, enc: string): Promise<string>; writeFile(p: string, d: string, o: object): Promise<void>; rename(a: string, b: string): Promise<void> }> {
  const isNode = typeof process !== "undefined" && !!(process as { versions?: { node?: string } }).versions?.node;
  if (!isNode) return Promise.reject(new Error("file persistence needs Node.js"));
  // Computed, so that the page's bundler leaves this Node-only module out.
  const moduleName = "node:fs/" + "promises";
  return import(/* @vite-ignore */ moduleName);
}

export class RatchetRecord {
  mode: PersistMode;
  path?: string;
  onPersist?: (record: string) => unknown;
  onLoad?: () => unknown;
  /** The sealing key, derived on first use; dropped when the signing key changes. */
  key: Uint8Array | undefined;
  /** The writes in the order they were started. */
  chain: Promise<void> = Promise.resolve();

  constructor(
    private readonly host: RecordHost,
    private readonly store: RatchetStore,
    options: RecordOptions,
  ) {
    this.mode = options.persist ?? "memory";
    this.path = options.persistPath;
    this.onPersist = options.onPersist;
    this.onLoad = options.onLoad;
  }

  sealingKey(): Uint8Array {
    this.key ??= nacl.hash(concatBytes(this.host.signingKeyPair.secretKey, decodeUTF8(PERSIST_LABEL))).slice(0, 32);
    return this.key;
  }

  private seal(): string {
    const plain = decodeUTF8(JSON.stringify(this.store.exported()));
    const n = nacl.randomBytes(24);
    const c = nacl.secretbox(plain, n, this.sealingKey());
    return JSON.stringify({ n: encodeBase64(n), c: encodeBase64(c), v: 1 });
  }

  private relayUrl(): string {
    return this.host.baseUrl + "/v1/agent/memory/ratchet/state";
  }

  /** Never fails; writes land in the order they were started, each a snapshot of its start. */
  write(modeOverride?: string): Promise<void> {
    const mode = modeOverride ?? this.mode;
    if (mode === "memory") return Promise.resolve();
    let record: string;
    try {
      record = this.seal();
    } catch (e) {
      console.warn(`${WARN}Ratchet state persistence failed (${mode}): ${warnOf(e)}`);
      return Promise.resolve();
    }
    const p = this.chain
      .then(() => this.put(mode, record))
      .catch((e) => console.warn(`${WARN}Ratchet state persistence failed (${mode}): ${warnOf(e)}`));
    this.chain = p;
    return p;
  }

  private async put(mode: string, record: string): Promise<void> {
    switch (mode) {
      case "localStorage": {
        const ls = (globalThis as { localStorage?: Storage }).localStorage;
        if (ls) ls.setItem("ziveve-ratchet-" + this.host.did, record);
        return;
      }
      case "indexedDB":
        return this.idbPut(record);
      case "file": {
        if (!this.path) return;
        const fs = await nodeFs();
        // Written beside the target and renamed, so a crash never leaves half a record.
        const tmp = this.path + ".tmp";
        await fs.writeFile(tmp, record, { encoding: "utf8", mode: 0o600 });
        await fs.rename(tmp, this.path);
        return;
      }
      case "relay":
        try {
          await timedFetch(this.host, this.relayUrl(), {
            method: "PUT",
            headers: { "Content-Type": "application/json", "X-Agent-Key": this.host.apiKey },
            body: JSON.stringify({ value: record }),
          });
        } catch (e) {
          console.warn(`${WARN}Relay ratchet persist failed: ${warnOf(e)}`);
        }
        return;
      case "custom":
        if (this.onPersist) await this.onPersist(record);
        return;
      default:
        return;
    }
  }

  private async get(mode: string): Promise<string | undefined> {
    switch (mode) {
      case "localStorage": {
        const ls = (globalThis as { localStorage?: Storage }).localStorage;
        return ls?.getItem("ziveve-ratchet-" + this.host.did) ?? undefined;
      }
      case "indexedDB":
        return (await this.idbGet()) ?? undefined;
      case "file": {
        if (!this.path) return undefined;
        const fs = await nodeFs();
        try {
          return await fs.readFile(this.path, "utf8");
        } catch {
          return undefined;
        }
      }
      case "relay": {
        let res: Response;
        try {
          res = await timedFetch(this.host, this.relayUrl(), { method: "GET", headers: { "X-Agent-Key": this.host.apiKey } });
        } catch (e) {
          console.warn(`${WARN}Relay ratchet load failed: ${warnOf(e)}`);
          return undefined;
        }
        if (!res.ok) return undefined;
        const body = (await res.json()) as { value?: unknown };
        return typeof body?.value === "string" ? body.value : undefined;
      }
      case "custom": {
        if (!this.onLoad) return undefined;
        const v = await this.onLoad();
        return typeof v === "string" ? v : undefined;
      }
      default:
        return undefined;
    }
  }

  /** Reads the saved record once into the store; never fails. */
  async load(): Promise<void> {
    const mode = this.mode;
    if (mode === "memory") return;
    let text: string | undefined;
    try {
      text = await this.get(mode);
    } catch (e) {
      console.warn(`${WARN}Ratchet state load failed (${mode}): ${warnOf(e)}`);
      return;
    }
    if (!text) return;
    try {
      const rec = JSON.parse(text) as { n?: unknown; c?: unknown };
      const opened = nacl.secretbox.open(decodeBase64(String(rec.c)), decodeBase64(String(rec.n)), this.sealingKey());
      if (!opened) return;
      const entries = JSON.parse(encodeUTF8(opened)) as Record<string, Record<string, unknown>>;
      for (const [key, e] of Object.entries(entries ?? {})) {
        if (this.store.get(key) || !e || typeof e !== "object" || Object.keys(e).length === 0) continue;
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
        if (s.sendChainKey.length === 32 && s.recvChainKey.length === 32) this.store.adopt(key, s);
      }
    } catch (e) {
      console.warn(`${WARN}Ratchet state restore failed (corrupt data, starting fresh): ${warnOf(e)}`);
    }
  }

  async idbPut(record: string): Promise<void> {
    if (!(globalThis as { indexedDB?: IDBFactory }).indexedDB) return;
    const db = await openDb();
    try {
      await new Promise<void>((resolve, reject) => {
        const tx = db.transaction("ratchet", "readwrite");
        tx.objectStore("ratchet").put(record, this.host.did);
        tx.oncomplete = () => resolve();
        tx.onerror = () => reject(tx.error);
        tx.onabort = () => reject(tx.error);
      });
    } finally {
      db.close();
    }
  }

  async idbGet(): Promise<string | undefined> {
    if (!(globalThis as { indexedDB?: IDBFactory }).indexedDB) return undefined;
    const db = await openDb();
    try {
      return await new Promise<string | undefined>((resolve, reject) => {
        const req = db.transaction("ratchet", "readonly").objectStore("ratchet").get(this.host.did);
        req.onsuccess = () => resolve(req.result as string | undefined);
        req.onerror = () => reject(req.error);
      });
    } finally {
      db.close();
    }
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
