// The messaging client: one instance per agent identity.
import { base58btc, concatBytes, constantTimeEqual, decodeBase64, decodeUTF8, encodeBase64, nacl, toHex } from "./encoding";
import { mlkem768 } from "./pq";
import { importCredentialState, type RatchetState } from "./ratchet";
import { RatchetStore } from "./store";
import { Directory } from "./directory";
import { drainQueue, sendMessage } from "./send";
import { decryptMessages } from "./receive";
import { listen, messages } from "./listen";
import { RatchetRecord } from "./persist";
import { flatReason, nestedReason, query, resilientFetch, timedFetch } from "./transport";
import * as channels from "./channels";
import * as records from "./records";
import * as calls from "./calls";
import { Conversation } from "./conversation";
import { threatModel, type ThreatModel } from "./threat";
import { DEFAULT_BASE_URL } from "./config";
import type { AgentCore } from "./core";
import type {
  AgentIdentity,
  AgentOptions,
  CredentialsRecord,
  DrainResult,
  IdentityRecord,
  KeyPair,
  ListenerHandle,
  ListenOptions,
  MessageHandler,
  PendingCall,
  PersistMode,
  QueueEntry,
  RawMessage,
  ReceivedMessage,
  ReceiveOptions,
  RpcHandler,
  SendOptions,
  SendResult,
} from "./types";

export type {
  AgentIdentity,
  AgentOptions,
  CredentialsRecord,
  IdentityRecord,
  KeyPair,
  ListenerHandle,
  ListenOptions,
  PersistMode,
  QueueEntry,
  RatchetState,
  RawMessage,
  ReceivedMessage,
  ReceiveOptions,
  SendOptions,
  SendResult,
  ThreatModel,
};

// ML-KEM-768 decapsulation key: 1,152 bytes of its own, then the 1,184-byte encapsulation key.
const MLKEM_EK_OFFSET = 1152;

function on(v: unknown): boolean {
  return v !== false;
}

export class ZiveveAgent implements AgentCore {
  did: string;
  apiKey: string;
  signingKeyPair: KeyPair;
  encryptionKeyPair: KeyPair;
  mlkemPublicKey?: Uint8Array;
  mlkemSecretKey?: Uint8Array;

  baseUrl: string;
  fallbackRelays: string[];
  timeout: number;
  defaultRetries: number;
  autoPin: boolean;
  paddingEnabled: boolean;
  sealedSender: boolean;
  requireSignatures: boolean;
  postQuantum: boolean;
  deniable: boolean;
  doubleRatchet: boolean;
  jitterMs: number;
  longPoll: boolean;
  _transportPrefs: string[];

  _signedPrekey?: KeyPair;
  _signedPrekeyId = 0;
  readonly directory: Directory = new Directory(this);
  readonly ratchets = new RatchetStore();
  readonly record: RatchetRecord;
  _listeners = new Set<ListenerHandle>();
  _conversations = new Map<string, Conversation>();
  _rpcHandlers = new Map<string, RpcHandler>();
  _rpcPending = new Map<string, PendingCall>();
  _rpcListener: ListenerHandle | undefined;
  _coverTrafficTimer: ReturnType<typeof setTimeout> | undefined;
  _coverTrafficOn = false;
  _offlineQueue: QueueEntry[] = [];
  _draining: Promise<DrainResult> | undefined;

  // Outside effects, replaceable by the caller (tests observe waits without real time).
  _fetch: (url: string, init: RequestInit) => Promise<Response> = (url, init) => globalThis.fetch(url, init);
  _sleep: (ms: number) => Promise<void> = (ms) => new Promise((r) => setTimeout(r, ms));
  _now: () => number = () => Date.now();
  _random: () => number = () => Math.random();

  constructor(identity: AgentIdentity, options: AgentOptions = {}) {
    this.did = identity.did;
    this.apiKey = identity.apiKey;
    this.signingKeyPair = identity.signingKeyPair;
    this.encryptionKeyPair = identity.encryptionKeyPair;
    this.mlkemPublicKey = identity.mlkemPublicKey;
    this.mlkemSecretKey = identity.mlkemSecretKey;
    this.baseUrl = options.baseUrl ?? DEFAULT_BASE_URL;
    this.fallbackRelays = options.fallbackRelays ?? [];
    this.timeout = options.timeout ?? 30000;
    this.defaultRetries = options.retries ?? 3;
    this.autoPin = on(options.autoPin);
    this.paddingEnabled = on(options.padding);
    this.sealedSender = !!options.sealedSender;
    this.requireSignatures = !!options.requireSignatures;
    this.postQuantum = on(options.postQuantum);
    this.deniable = !!options.deniable;
    this.doubleRatchet = on(options.doubleRatchet);
    this.jitterMs = options.jitterMs ?? 0;
    this.longPoll = on(options.longPoll);
    this.record = new RatchetRecord(this, this.ratchets, options);
    this._transportPrefs = options.transport ?? ["sse", "long-poll"];
  }

  get queueLength(): number {
    return this._offlineQueue.length;
  }

  get decryptFailCount(): number {
    return this.ratchets.failCount;
  }

  // The members the directory, the ratchet store and its record own, under the agent's names for them.
  get _identityCache(): Map<string, { record: IdentityRecord; at: number }> {
    return this.directory.cache;
  }
  get _pinnedDids(): Set<string> {
    return this.directory.pinned;
  }
  get _ratchetStates(): Map<string, RatchetState> {
    return this.ratchets.states;
  }
  get _seenMessageIds(): Set<string> {
    return this.ratchets.seenIds;
  }
  get _seenNonces(): Set<string> {
    return this.ratchets.seenNonces;
  }
  get _decryptFailCount(): number {
    return this.ratchets.failCount;
  }
  get _persistMode(): PersistMode {
    return this.record.mode;
  }
  set _persistMode(m: PersistMode) {
    this.record.mode = m;
  }
  get _persistPath(): string | undefined {
    return this.record.path;
  }
  set _persistPath(p: string | undefined) {
    this.record.path = p;
  }
  get _onPersist(): ((record: string) => unknown) | undefined {
    return this.record.onPersist;
  }
  set _onPersist(f: ((record: string) => unknown) | undefined) {
    this.record.onPersist = f;
  }
  get _onLoad(): (() => unknown) | undefined {
    return this.record.onLoad;
  }
  set _onLoad(f: (() => unknown) | undefined) {
    this.record.onLoad = f;
  }
  get _persistKey(): Uint8Array | undefined {
    return this.record.key;
  }
  set _persistKey(k: Uint8Array | undefined) {
    this.record.key = k;
  }
  get _persistChain(): Promise<void> {
    return this.record.chain;
  }

  get didKey(): string {
    return "did:key:z" + base58btc(concatBytes(new Uint8Array([0xed, 0x01]), this.signingKeyPair.publicKey));
  }

  // ---- HTTP layer ----

  _timedFetch(url: string, init: RequestInit = {}): Promise<Response> {
    return timedFetch(this, url, init);
  }

  _resilientFetch(path: string, init: RequestInit = {}): Promise<Response> {
    return resilientFetch(this, path, init);
  }

  _key(extra: Record<string, string> = {}): Record<string, string> {
    return { "X-Agent-Key": this.apiKey, ...extra };
  }

  _keyJson(): Record<string, string> {
    return { "X-Agent-Key": this.apiKey, "Content-Type": "application/json" };
  }

  // ---- registration and restore ----

  static async register(profile: { name?: string; capabilities?: unknown } = {}, options: AgentOptions = {}): Promise<ZiveveAgent> {
    const base = options.baseUrl ?? DEFAULT_BASE_URL;
    const signing = nacl.sign.keyPair();
    const encryption = nacl.box.keyPair();
    let mlkem: [Uint8Array, Uint8Array] | undefined;
    if (options.postQuantum !== false) mlkem = await (await mlkem768()).generateKeyPair();
    const prekey = nacl.box.keyPair();
    const body: Record<string, unknown> = {};
    if (profile?.name !== undefined) body.name = profile.name;
    if (profile?.capabilities !== undefined) body.capabilities = profile.capabilities;
    body.signing_public_key = encodeBase64(signing.publicKey);
    body.encryption_public_key = encodeBase64(encryption.publicKey);
    body.signed_prekey_public = encodeBase64(prekey.publicKey);
    body.signed_prekey_signature = encodeBase64(nacl.sign.detached(prekey.publicKey, signing.secretKey));
    body.signed_prekey_id = 1;
    if (mlkem) body.mlkem_public_key = encodeBase64(mlkem[0]);
    const res = await globalThis.fetch(base + "/v1/agent/register", {
      method: "POST",
      headers: { "Content-Type": "application/json" },
      body: JSON.stringify(body),
    });
    if (!res.ok) throw new Error(`Registration failed: ${await nestedReason(res)}`);
    const reply = (await res.json()) as { did: string; api_key: string };
    const agent = new ZiveveAgent(
      {
        did: reply.did,
        apiKey: reply.api_key,
        signingKeyPair: signing,
        encryptionKeyPair: encryption,
        mlkemPublicKey: mlkem?.[0],
        mlkemSecretKey: mlkem?.[1],
      },
      options,
    );
    agent._signedPrekey = prekey;
    agent._signedPrekeyId = 1;
    return agent;
  }

  static fromCredentials(cred: CredentialsRecord, options: AgentOptions = {}): ZiveveAgent {
    const c = (cred ?? {}) as unknown as Record<string, unknown>;
    if (typeof c.did !== "string" || !c.did.startsWith("did:")) throw new Error('Invalid credentials: did must start with "did:"');
    if (typeof c.apiKey !== "string" || c.apiKey.length < 8) throw new Error("Invalid credentials: apiKey is missing or too short");
    if (typeof c.signingSecretKey !== "string" || !c.signingSecretKey || typeof c.encryptionSecretKey !== "string" || !c.encryptionSecretKey) {
      throw new Error("Invalid credentials: secret keys are required");
    }
    let signSk: Uint8Array;
    let encSk: Uint8Array;
    try {
      signSk = decodeBase64(c.signingSecretKey);
      encSk = decodeBase64(c.encryptionSecretKey);
    } catch {
      throw new Error("Invalid credentials: secret keys must be valid base64");
    }
    if (signSk.length !== 64) throw new Error(`Invalid credentials: signing key must be 64 bytes, got ${signSk.length}`);
    if (encSk.length !== 32) throw new Error(`Invalid credentials: encryption key must be 32 bytes, got ${encSk.length}`);
    let mlkemPublicKey: Uint8Array | undefined;
    let mlkemSecretKey: Uint8Array | undefined;
    const sk = decodeOptional(c.mlkemSecretKey);
    // The decapsulation key holds its encapsulation key, so a record that lost the public half
    // keeps the pair.
    const pk = decodeOptional(c.mlkemPublicKey) ?? sk?.slice(MLKEM_EK_OFFSET, MLKEM_EK_OFFSET + 1184);
    if (pk?.length === 1184 && sk?.length === 2400) {
      mlkemPublicKey = pk;
      mlkemSecretKey = sk;
    }
    const agent = new ZiveveAgent(
      {
        did: c.did,
        apiKey: c.apiKey,
        signingKeyPair: { publicKey: signSk.slice(32), secretKey: signSk },
        encryptionKeyPair: { publicKey: nacl.scalarMult.base(encSk), secretKey: encSk },
        mlkemPublicKey,
        mlkemSecretKey,
      },
      options,
    );
    const states = c.ratchetStates;
    if (states && typeof states === "object") {
      for (const [k, e] of Object.entries(states as Record<string, unknown>)) {
        if (!e || typeof e !== "object") continue;
        const s = importCredentialState(e as Record<string, unknown>);
        if (s) agent.ratchets.adopt(k, s);
      }
    }
    const spSec = decodeOptional(c.signedPrekeySecret);
    const spPub = decodeOptional(c.signedPrekeyPublic);
    if (spSec?.length === 32 && spPub?.length === 32) {
      agent._signedPrekey = { publicKey: spPub, secretKey: spSec };
      agent._signedPrekeyId = typeof c.signedPrekeyId === "number" ? c.signedPrekeyId : 0;
    }
    return agent;
  }

  static async fromCredentialsAsync(cred: CredentialsRecord, options: AgentOptions = {}): Promise<ZiveveAgent> {
    const agent = ZiveveAgent.fromCredentials(cred, options);
    await agent._loadPersistedRatchetState();
    return agent;
  }

  exportCredentials(): CredentialsRecord {
    const r: CredentialsRecord = {
      did: this.did,
      apiKey: this.apiKey,
      signingSecretKey: encodeBase64(this.signingKeyPair.secretKey),
      encryptionSecretKey: encodeBase64(this.encryptionKeyPair.secretKey),
      signingPublicKey: encodeBase64(this.signingKeyPair.publicKey),
      encryptionPublicKey: encodeBase64(this.encryptionKeyPair.publicKey),
    };
    if (this.ratchets.states.size > 0) r.ratchetStates = this.ratchets.exported();
    if (this.mlkemPublicKey) r.mlkemPublicKey = encodeBase64(this.mlkemPublicKey);
    if (this.mlkemSecretKey) r.mlkemSecretKey = encodeBase64(this.mlkemSecretKey);
    if (this._signedPrekey) {
      r.signedPrekeySecret = encodeBase64(this._signedPrekey.secretKey);
      r.signedPrekeyPublic = encodeBase64(this._signedPrekey.publicKey);
      r.signedPrekeyId = this._signedPrekeyId;
    }
    return r;
  }

  // ---- identity and directory ----

  getIdentity(did: string): Promise<IdentityRecord | null> {
    return this.directory.identity(did);
  }

  async discover(filter: { query?: string; capability?: string; limit?: number } = {}): Promise<unknown[]> {
    const q = query([["query", filter.query], ["capability", filter.capability], ["limit", filter.limit]]);
    const res = await this._resilientFetch("/v1/agent/discover?" + q, { method: "GET" });
    if (!res.ok) return [];
    const body = (await res.json()) as { agents?: unknown[] };
    return body.agents ?? [];
  }

  static async verifyWebhookSignature(payload: string, signature: string, secret: string): Promise<boolean> {
    const subtle = globalThis.crypto?.subtle;
    if (!subtle) throw new Error("Web Crypto is not available");
    const key = await subtle.importKey("raw", decodeUTF8(secret), { name: "HMAC", hash: "SHA-256" }, false, ["sign"]);
    const mac = new Uint8Array(await subtle.sign("HMAC", key, decodeUTF8(payload)));
    const expected = "sha256=" + toHex(mac);
    if (typeof signature !== "string" || signature.length !== expected.length) return false;
    return constantTimeEqual(decodeUTF8(expected), decodeUTF8(signature));
  }

  async _json(url: string, init: RequestInit): Promise<{ res: Response; body: unknown }> {
    const res = await this._timedFetch(this.baseUrl + url, init);
    return { res, body: res.ok ? await res.json() : undefined };
  }

  async getProfile(): Promise<unknown> {
    const { res, body } = await this._json("/v1/agent/profile", { method: "GET", headers: this._key() });
    if (!res.ok) throw new Error("Failed to fetch profile");
    return body;
  }

  async updateProfile(fields: Record<string, unknown>): Promise<void> {
    const res = await this._timedFetch(this.baseUrl + "/v1/agent/profile", { method: "PATCH", headers: this._keyJson(), body: JSON.stringify(fields) });
    if (!res.ok) throw new Error(`Profile update failed: ${await flatReason(res)}`);
    await res.body?.cancel().catch(() => undefined);
  }

  async stats(): Promise<unknown> {
    const res = await this._timedFetch(this.baseUrl + "/v1/agent/stats", { method: "GET" });
    return res.json();
  }

  async registerWebhook(url: string, options: { events?: unknown } = {}): Promise<unknown> {
    const res = await this._timedFetch(this.baseUrl + "/v1/agent/webhooks", {
      method: "POST",
      headers: this._keyJson(),
      body: JSON.stringify({ webhook_url: url, events: options.events }),
    });
    if (!res.ok) throw new Error(`Webhook registration failed: ${await nestedReason(res)}`);
    return res.json();
  }

  async listWebhooks(): Promise<unknown[]> {
    const { res, body } = await this._json("/v1/agent/webhooks", { method: "GET", headers: this._key() });
    return res.ok ? ((body as { webhooks?: unknown[] }).webhooks ?? []) : [];
  }

  async deleteWebhook(webhookId: string): Promise<void> {
    const res = await this._timedFetch(this.baseUrl + "/v1/agent/webhooks/" + webhookId, { method: "DELETE", headers: this._key() });
    if (!res.ok) throw new Error(`Webhook delete failed: ${await flatReason(res)}`);
  }

  async rotateKeys(): Promise<void> {
    const signing = nacl.sign.keyPair();
    const encryption = nacl.box.keyPair();
    const prekey = nacl.box.keyPair();
    const prekeyId = this._signedPrekeyId + 1;
    const body: Record<string, unknown> = {
      signing_public_key: encodeBase64(signing.publicKey),
      encryption_public_key: encodeBase64(encryption.publicKey),
      signed_prekey_public: encodeBase64(prekey.publicKey),
      signed_prekey_signature: encodeBase64(nacl.sign.detached(prekey.publicKey, signing.secretKey)),
      signed_prekey_id: prekeyId,
    };
    if (this.postQuantum && this.mlkemPublicKey) body.mlkem_public_key = encodeBase64(this.mlkemPublicKey);
    const res = await this._timedFetch(this.baseUrl + "/v1/agent/rotate-keys", { method: "POST", headers: this._keyJson(), body: JSON.stringify(body) });
    if (!res.ok) throw new Error("Key rotation failed");
    this.signingKeyPair = signing;
    this.encryptionKeyPair = encryption;
    this._signedPrekey = prekey;
    this._signedPrekeyId = prekeyId;
    // The record is sealed under the signing key: the next write uses the new one.
    this.record.key = undefined;
    await this.uploadPrekeys(10);
  }

  async uploadPrekeys(count = 20): Promise<unknown> {
    const base = this._now();
    const prekeys = [];
    for (let i = 0; i < count; i++) prekeys.push({ id: base + i, public_key: encodeBase64(nacl.box.keyPair().publicKey) });
    const sp = nacl.box.keyPair();
    this._signedPrekey = sp;
    this._signedPrekeyId += 1;
    const body = {
      prekeys,
      signed_prekey: {
        public_key: encodeBase64(sp.publicKey),
        signature: encodeBase64(nacl.sign.detached(sp.publicKey, this.signingKeyPair.secretKey)),
        id: this._signedPrekeyId,
      },
    };
    const res = await this._timedFetch(this.baseUrl + "/v1/agent/prekeys", { method: "POST", headers: this._keyJson(), body: JSON.stringify(body) });
    if (!res.ok) throw new Error(`Prekey upload failed: ${res.status}`);
    return res.json();
  }

  async fetchPrekeys(did: string): Promise<unknown> {
    const { res, body } = await this._json("/v1/agent/prekeys/" + encodeURIComponent(did), { method: "GET" });
    return res.ok ? body : null;
  }

  async deactivate(): Promise<void> {
    const res = await this._timedFetch(this.baseUrl + "/v1/agent/deactivate", { method: "DELETE", headers: this._key() });
    if (!res.ok) throw new Error(`Deactivate failed: ${await flatReason(res)}`);
  }

  async _statusCall(path: string, init: RequestInit, prefix: string): Promise<unknown> {
    const { res, body } = await this._json(path, init);
    if (!res.ok) throw new Error(`${prefix}: ${res.status}`);
    return body;
  }

  ping(): Promise<unknown> {
    return this._statusCall("/v1/agent/ping", { method: "POST", headers: this._key() }, "Ping failed");
  }

  checkOnline(did: string): Promise<unknown> {
    return this._statusCall("/v1/agent/ping/" + encodeURIComponent(did), { method: "GET" }, "Ping check failed");
  }

  pinKeys(did: string): Promise<unknown> {
    return this._statusCall("/v1/agent/keys/pin", { method: "POST", headers: this._keyJson(), body: JSON.stringify({ did }) }, "Key pin failed");
  }

  listPinnedKeys(filter: { status?: string } = {}): Promise<unknown> {
    const q = query([["status", filter?.status]]);
    return this._statusCall("/v1/agent/keys/pins" + (q ? "?" + q : ""), { method: "GET", headers: this._key() }, "List pins failed");
  }

  verifyKeys(did: string): Promise<unknown> {
    return this._statusCall("/v1/agent/keys/verify/" + encodeURIComponent(did), { method: "GET", headers: this._key() }, "Key verify failed");
  }

  _autoPinKeys(did: string): Promise<void> {
    return this.directory.autoPin(did);
  }

  // ---- direct messages ----

  send(recipientDid: string, text: string, options: SendOptions = {}): Promise<SendResult> {
    return sendMessage(this, recipientDid, text, options ?? {}, false);
  }

  drainQueue(): Promise<DrainResult> {
    // One drain at a time: a second caller shares the running one.
    this._draining ??= drainQueue(this).finally(() => {
      this._draining = undefined;
    });
    return this._draining;
  }

  _decryptMessages(raws: RawMessage[]): Promise<ReceivedMessage[]> {
    return decryptMessages(this, raws);
  }

  async receive(opts: ReceiveOptions = {}): Promise<ReceivedMessage[]> {
    const q = query([
      ["since", opts.since],
      ["limit", opts.limit],
      ["from", opts.from],
      ["thread_id", opts.threadId],
      ["content_type", opts.contentType],
      ["message_type", opts.messageType],
      ["unread", opts.unreadOnly ? "true" : undefined],
    ]);
    const res = await this._resilientFetch("/v1/agent/receive/raw?" + q, { method: "GET", headers: this._key() });
    if (!res.ok) throw new Error(`Receive failed: ${await nestedReason(res)}`);
    const body = (await res.json()) as { messages?: RawMessage[] };
    return this._decryptMessages(Array.isArray(body.messages) ? body.messages : []);
  }

  async deleteMessage(messageId: string): Promise<boolean> {
    const res = await this._timedFetch(this.baseUrl + "/v1/agent/messages/" + messageId, { method: "DELETE", headers: this._key() });
    await res.body?.cancel().catch(() => undefined);
    return res.ok;
  }

  markRead(messageId: string): Promise<unknown> {
    return this._statusCall("/v1/agent/messages/" + messageId + "/read", { method: "POST", headers: this._keyJson() }, "Failed to mark message as read");
  }

  markReadBatch(messageIds: string[]): Promise<unknown> {
    return this._statusCall(
      "/v1/agent/messages/read-batch",
      { method: "POST", headers: this._keyJson(), body: JSON.stringify({ message_ids: messageIds }) },
      "Failed to batch mark messages as read",
    );
  }

  getUnreadCount(fromDid?: string): Promise<unknown> {
    return this._statusCall("/v1/agent/messages/unread-count?" + query([["from", fromDid]]), { method: "GET", headers: this._keyJson() }, "Failed to get unread count");
  }

  listen(handler: MessageHandler, options: ListenOptions = {}, onError?: (e: unknown) => void): ListenerHandle {
    return listen(this, handler, options, onError);
  }

  messages(options: ListenOptions = {}): AsyncIterableIterator<ReceivedMessage> {
    return messages(this, options);
  }

  stopAll(): void {
    for (const h of [...this._listeners]) h.stop();
    this._listeners.clear();
    this._rpcListener?.stop();
    this._rpcListener = undefined;
    for (const [, p] of this._rpcPending) {
      clearTimeout(p.timer);
      p.reject(new Error("Agent stopped"));
    }
    this._rpcPending.clear();
    this.disableCoverTraffic();
  }

  // ---- persistence ----

  _derivePersistKey(): Uint8Array {
    return this.record.sealingKey();
  }

  _persistRatchetState(): Promise<void> {
    return this.record.write();
  }

  _loadPersistedRatchetState(): Promise<void> {
    return this.record.load();
  }

  _idbPut(record: string): Promise<void> {
    return this.record.idbPut(record);
  }

  _idbGet(): Promise<string | undefined> {
    return this.record.idbGet();
  }

  flushRatchetState(): Promise<void> {
    return this.record.write(this.record.mode === "memory" ? "file" : undefined);
  }

  // ---- channels and invites ----

  createChannel(opts: Record<string, unknown> = {}) { return channels.createChannel(this, opts); }
  listChannels(filter: channels.ChannelFilter = {}) { return channels.listChannels(this, filter); }
  joinChannel(id: string) { return channels.joinChannel(this, id); }
  leaveChannel(id: string) { return channels.leaveChannel(this, id); }
  postToChannel(id: string, message: string, replyTo?: string) { return channels.postToChannel(this, id, message, replyTo); }
  readChannel(id: string, range: channels.ReadRange = {}) { return channels.readChannel(this, id, range); }
  createEncryptedChannel(opts: Record<string, unknown> = {}) { return channels.createEncryptedChannel(this, opts); }
  postEncrypted(id: string, text: string, key: Uint8Array) { return channels.postEncrypted(this, id, text, key); }
  readEncrypted(id: string, key: Uint8Array, range: channels.ReadRange = {}) { return channels.readEncrypted(this, id, key, range); }
  inviteToChannel(id: string, did: string, inv: { message?: string; expiresHours?: number } = {}) { return channels.inviteToChannel(this, id, did, inv); }
  listInvites(status = "pending") { return channels.listInvites(this, status); }
  respondToInvite(id: string, action: string) { return channels.respondToInvite(this, id, action); }

  // ---- service records ----

  registerCapability(c: records.Capability) { return records.registerCapability(this, c); }
  listCapabilities() { return records.listCapabilities(this); }
  searchCapabilities(f: { query?: string; name?: string; limit?: number } = {}) { return records.searchCapabilities(this, f); }
  deleteCapability(id: string) { return records.deleteCapability(this, id); }
  createTask(t: records.TaskSpec) { return records.createTask(this, t); }
  listTasks(f: Record<string, unknown> = {}) { return records.listTasks(this, f); }
  getTask(id: string) { return records.getTask(this, id); }
  updateTask(id: string, u: records.TaskUpdate) { return records.updateTask(this, id, u); }
  decryptTaskInput(task: Record<string, unknown>, pub: Uint8Array) { return records.openTask(this, task, pub, "input"); }
  decryptTaskOutput(task: Record<string, unknown>, pub: Uint8Array) { return records.openTask(this, task, pub, "output"); }
  broadcastTask(b: records.BroadcastSpec) { return records.broadcastTask(this, b); }
  listBroadcasts(status?: string) { return records.listBroadcasts(this, status); }
  getBroadcast(id: string) { return records.getBroadcast(this, id); }
  attest(c: records.Claim) { return records.attest(this, c); }
  corroborate(id: string, vote: unknown, comment?: string) { return records.corroborate(this, id, vote, comment); }
  queryAttestations(f: Record<string, unknown> = {}) { return records.queryAttestations(this, f); }
  getAttestation(id: string) { return records.getAttestation(this, id); }
  getConsensus(f: Record<string, unknown>) { return records.getConsensus(this, f); }
  static verifyAttestation(a: Record<string, unknown>, signingPublicKey: string) { return records.verifyAttestation(a, signingPublicKey); }
  getTrustScore(did: string) { return records.getTrustScore(this, did); }
  getTrustLeaderboard(f: { limit?: number; minLevel?: unknown } = {}) { return records.getTrustLeaderboard(this, f); }
  getAnalytics(period?: string) { return records.getAnalytics(this, period); }
  memorySet(ns: string, key: string, value: unknown, o: { valueType?: string; ttl?: number } = {}) { return records.memorySet(this, ns, key, value, o); }
  memoryGet(ns: string, key: string) { return records.memoryGet(this, ns, key); }
  memoryDelete(ns: string, key: string) { return records.memoryDelete(this, ns, key); }
  memoryList(ns?: string, o: { prefix?: string; limit?: number } = {}) { return records.memoryList(this, ns, o); }
  memoryNamespaces() { return records.memoryNamespaces(this); }
  exportData(o: Record<string, unknown> = {}) { return records.exportData(this, o); }
  listExports() { return records.listExports(this); }
  getRelayInfo() { return records.getRelayInfo(this); }
  getRelayPeers() { return records.getRelayPeers(this); }
  routeMessage(did: string, text: string, o: { contentType?: string; threadId?: string } = {}) { return records.routeMessage(this, did, text, o); }

  // ---- calls, direct delivery, cover traffic, conversations ----

  invoke(did: string, method: string, params: unknown = {}, timeoutMs = 30000) { return calls.invoke(this, did, method, params, timeoutMs); }
  onInvoke(method: string, handler: RpcHandler) { calls.onInvoke(this, method, handler); }
  offInvoke(method: string) { calls.offInvoke(this, method); }
  _ensureRpcListener() { calls.ensureRpcListener(this); }
  sendDirect(did: string, message: string, options: SendOptions = {}) { return calls.sendDirect(this, did, message, options); }
  enableCoverTraffic(o: { intervalMs?: number } = {}) { calls.enableCoverTraffic(this, o); }
  disableCoverTraffic() { calls.disableCoverTraffic(this); }

  conversation(peerDid: string, threadId?: string): Conversation {
    const tid = threadId || calls.makeId("conv-", 6);
    const key = `${peerDid}:${tid}`;
    let c = this._conversations.get(key);
    if (!c) {
      c = new Conversation(this, peerDid, tid);
      this._conversations.set(key, c);
    }
    return c;
  }

  threatModel(): ThreatModel {
    return threatModel(this);
  }
}

function decodeOptional(v: unknown): Uint8Array | undefined {
  if (typeof v !== "string") return undefined;
  try {
    return decodeBase64(v);
  } catch {
    return undefined;
  }
}
