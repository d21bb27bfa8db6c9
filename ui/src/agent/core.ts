// What the client's parts share: the agent's identity and keys, its settings, the HTTP layer
// with its headers, the directory, and the two owners of ratchet state (the store, and the record
// it is saved in). Every part takes this interface, or the slice of it that it uses, never the
// class, so the parts know nothing of one another's modules and `ZiveveAgent` alone composes them.
import type { KeyPair } from "./ratchet";
import type { RatchetStore } from "./store";

import type {
  IdentityRecord,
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

/** The record the store is saved in, as the parts use it (written after every change). */
export interface RatchetSaver {
  readonly mode: PersistMode;
  write(): Promise<void>;
}

export interface AgentCore {
  // identity and keys
  did: string;
  apiKey: string;
  signingKeyPair: KeyPair;
  encryptionKeyPair: KeyPair;
  mlkemPublicKey?: Uint8Array;
  mlkemSecretKey?: Uint8Array;

  // settings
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

  // outside effects: the network and the clock, replaceable by the caller
  _fetch: (url: string, init: RequestInit) => Promise<Response>;
  _sleep: (ms: number) => Promise<void>;
  _now: () => number;
  _random: () => number;

  // the HTTP layer and its headers
  _timedFetch(url: string, init?: RequestInit): Promise<Response>;
  _resilientFetch(path: string, init?: RequestInit): Promise<Response>;
  _key(extra?: Record<string, string>): Record<string, string>;
  _keyJson(): Record<string, string>;

  // the directory
  getIdentity(did: string): Promise<IdentityRecord | null>;
  _autoPinKeys(did: string): Promise<void>;

  // ratchet state: the store holds and changes it, the record saves and restores it
  readonly ratchets: RatchetStore;
  readonly record: RatchetSaver;
  _offlineQueue: QueueEntry[];

  // messages, as the parts call them on one another
  send(recipientDid: string, text: string, options?: SendOptions): Promise<SendResult>;
  receive(opts?: ReceiveOptions): Promise<ReceivedMessage[]>;
  _decryptMessages(raws: RawMessage[]): Promise<ReceivedMessage[]>;
  listen(handler: MessageHandler, options?: ListenOptions, onError?: (e: unknown) => void): ListenerHandle;
  markRead(messageId: string): Promise<unknown>;
  ping(): Promise<unknown>;
  memorySet(ns: string, key: string, value: unknown, o?: { valueType?: string; ttl?: number }): Promise<unknown>;

  // what runs in the background
  _listeners: Set<ListenerHandle>;
  _rpcHandlers: Map<string, RpcHandler>;
  _rpcPending: Map<string, PendingCall>;
  _rpcListener: ListenerHandle | undefined;
  _coverTrafficTimer: ReturnType<typeof setTimeout> | undefined;
  _coverTrafficOn: boolean;
}
