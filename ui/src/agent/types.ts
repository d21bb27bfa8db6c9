// The client's records and option sets, shared by its parts and its public face.
import type { KeyPair } from "./ratchet";

export type { KeyPair };

export type PersistMode = "memory" | "localStorage" | "indexedDB" | "file" | "relay" | "custom";

export interface AgentOptions {
  baseUrl?: string;
  fallbackRelays?: string[];
  timeout?: number;
  retries?: number;
  autoPin?: boolean;
  padding?: boolean;
  sealedSender?: boolean;
  requireSignatures?: boolean;
  postQuantum?: boolean;
  deniable?: boolean;
  doubleRatchet?: boolean;
  jitterMs?: number;
  longPoll?: boolean;
  persist?: PersistMode;
  onPersist?: (record: string) => unknown;
  onLoad?: () => unknown;
  persistPath?: string;
  transport?: string[];
}

export interface AgentIdentity {
  did: string;
  apiKey: string;
  signingKeyPair: KeyPair;
  encryptionKeyPair: KeyPair;
  mlkemPublicKey?: Uint8Array;
  mlkemSecretKey?: Uint8Array;
}

export interface SendOptions {
  retries?: number;
  noPadding?: boolean;
  sealedSender?: boolean;
  skipPin?: boolean;
  contentType?: string;
  messageType?: string;
  threadId?: string;
  replyTo?: string;
  ttl?: number;
}

export interface SendResult {
  id: string;
  from: string;
  to: string;
  timestamp: string;
  encrypted: boolean;
  expiresAt: string;
  clientSide: boolean;
  direct?: boolean;
}

export interface ReceivedMessage {
  id: string;
  from: string;
  to: string;
  content: string;
  contentType: string;
  messageType: string;
  threadId: string | null;
  replyTo: string | null;
  signatureValid: boolean;
  timestamp: string;
  expiresAt: string;
}

export interface ReceiveOptions {
  since?: string;
  limit?: number;
  from?: string;
  threadId?: string;
  contentType?: string;
  messageType?: string;
  unreadOnly?: boolean;
}

export interface CredentialsRecord {
  did: string;
  apiKey: string;
  signingSecretKey: string;
  encryptionSecretKey: string;
  signingPublicKey?: string;
  encryptionPublicKey?: string;
  ratchetStates?: Record<string, unknown>;
  mlkemPublicKey?: string;
  mlkemSecretKey?: string;
  signedPrekeySecret?: string;
  signedPrekeyPublic?: string;
  signedPrekeyId?: number;
}

export interface QueueEntry {
  recipientDid: string;
  message: string;
  options: SendOptions;
  timestamp: number;
}

export interface IdentityRecord {
  did?: string;
  name?: string;
  encryption_public_key?: string;
  signing_public_key?: string;
  mlkem_public_key?: string;
  webhook_url?: string;
  [k: string]: unknown;
}

export interface RawMessage {
  id?: string;
  from?: string;
  to?: string;
  ciphertext?: string;
  nonce?: string;
  signature?: string;
  envelope?: string;
  sender_encryption_key?: string;
  sender_signing_key?: string;
  content_type?: string;
  message_type?: string;
  thread_id?: string;
  reply_to?: string;
  timestamp?: string;
  expires_at?: string;
  [k: string]: unknown;
}

export interface ListenOptions {
  interval?: number;
  adaptive?: boolean;
  autoMarkRead?: boolean;
  unreadOnly?: boolean;
  heartbeat?: boolean;
  heartbeatInterval?: number;
  from?: string;
  threadId?: string;
  messageType?: string;
  signal?: AbortSignal;
}

export interface ListenerHandle {
  stop(): void;
  readonly active: boolean;
}

export type MessageHandler = (m: ReceivedMessage) => unknown;

export type RpcHandler = (params: unknown, callerDid: string) => unknown;

export interface PendingCall {
  resolve: (v: unknown) => void;
  reject: (e: unknown) => void;
  timer: ReturnType<typeof setTimeout>;
  callee: string;
}

export interface DrainResult {
  sent: number;
  failed: number;
  remaining: number;
}
