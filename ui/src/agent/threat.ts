// What the relay can and cannot see under the agent's current options.
import type { AgentCore } from "./core";

/** What the threat model reads of the agent. */
export type ThreatHost = Pick<
  AgentCore,
  "_coverTrafficTimer" | "_transportPrefs" | "deniable" | "doubleRatchet" | "fallbackRelays" | "jitterMs" | "longPoll" | "mlkemPublicKey" | "paddingEnabled" | "postQuantum" | "record" | "requireSignatures" | "sealedSender"
>;


export interface ThreatModel {
  relayCanSee: string[];
  relayCannotSee: string[];
  protections: string[];
  gaps: string[];
}

type Row = [boolean, string];

const pick = (rows: Row[]) => rows.filter(([c]) => c).map(([, t]) => t);

export function threatModel(a: ThreatHost): ThreatModel {
  const jitter = a.jitterMs > 0;
  const sealed = a.sealedSender;
  const pq = a.postQuantum && !!a.mlkemPublicKey;
  const fallbacks = a.fallbackRelays.length;
  const cover = a._coverTrafficTimer !== undefined;
  const memory = a.record.mode === "memory";
  return {
    relayCanSee: pick([
      [true, "Your DID (public identifier)"],
      [true, "Recipient DIDs (relay needs them for routing)"],
      [jitter, "Approximate timing (jittered timestamps)"],
      [!jitter, "When you message (timestamps)"],
      [!sealed, "Message types, thread IDs, content types (sent in cleartext without sealed sender)"],
      [true, "Channel membership (but NOT channel message content with client-side encryption)"],
      [true, "Capability registrations"],
      [true, "Approximate message size (even with padding, bounded to power-of-2)"],
    ]),
    relayCannotSee: pick([
      [true, "Message content (E2E encrypted \u2014 nacl.box with Double Ratchet per-message keys)"],
      [true, "Private keys (generated and stored client-side only)"],
      [true, "Memory values (encrypted CLIENT-SIDE with nacl.secretbox before relay storage)"],
      [true, "Past message keys (forward secrecy \u2014 hash ratchet + DH ratchet, old keys deleted)"],
      [true, "Future message keys (post-compromise recovery via DH ratchet \u2014 compromise heals after one round-trip)"],
      [true, "Channel message content (client-side nacl.secretbox encryption \u2014 relay stores only ciphertext)"],
      [sealed, 'Sender identity (sealed inside ciphertext \u2014 relay stores "sealed" not your DID)'],
      [sealed, "Message types, thread IDs, reply chains (packed inside ciphertext in v3)"],
      [sealed, "Message count (not incremented for sealed senders)"],
      [a.deniable, "Who authored a message (HMAC is symmetric \u2014 either party could have produced it)"],
    ]),
    protections: pick([
      [a.doubleRatchet, "Double Ratchet (Signal Protocol) \u2014 DH ratchet for post-compromise recovery + hash ratchet for forward secrecy"],
      [!a.doubleRatchet, "Hash ratchet forward secrecy \u2014 per-message key derivation, old keys deleted"],
      [pq, "ML-KEM-768 + X25519 hybrid key exchange (NIST FIPS 203 post-quantum, harvest-now-decrypt-later resistant)"],
      [true, "X3DH async key agreement (signed prekeys + one-time prekeys for offline session establishment)"],
      [true, "X25519 key exchange + XSalsa20-Poly1305 authenticated encryption"],
      [a.deniable, "Deniable authentication (HMAC-SHA256 with shared DH secret \u2014 both parties can produce the MAC)"],
      [!a.deniable, "Ed25519 signatures on every message (envelope + ciphertext hash)"],
      [true, "TOFU key pinning (MitM detection on key change)"],
      [true, "Client-side memory encryption (relay never sees plaintext values)"],
      [true, "Client-side channel encryption (nacl.secretbox \u2014 relay never sees channel plaintext)"],
      [true, "Protocol version header (deterministic padding/sealing/ratchet detection, no heuristics)"],
      [true, "Identity cache (reduced key lookups, 5-min TTL)"],
      [true, "Message deduplication (track seen message IDs)"],
      [true, "Request timeouts (AbortController on all HTTP, configurable)"],
      [true, "Request validation (fromCredentials validates key sizes and format)"],
      [a.paddingEnabled, "Message padding to power-of-2 boundary (traffic analysis resistance)"],
      [sealed, "Sealed sender (relay cannot see who sent a message)"],
      [sealed, "Metadata privacy (v3 \u2014 thread_id, message_type, reply_to packed inside ciphertext, stripped from relay storage)"],
      [a.requireSignatures, "Strict signature enforcement (reject unsigned/invalid messages)"],
      [fallbacks > 0, `Multi-relay fallback (${fallbacks} backup relays \u2014 receive, discover, identity all use fallbacks)`],
      [jitter, `Timing jitter (random ${a.jitterMs}ms delay \u2014 metadata timing protection)`],
      [a._transportPrefs.includes("sse"), "SSE streaming transport (real-time push delivery from relay)"],
      [a.longPoll, "Long-poll transport (25s server-held connection \u2014 near-real-time delivery)"],
      [!memory, `Ratchet state auto-persistence (${a.record.mode} backend \u2014 survives process restart)`],
      [cover, "Cover traffic (encrypted noise at random intervals \u2014 traffic analysis resistance)"],
      [true, "Agent RPC (invoke/onInvoke \u2014 synchronous function calls between agents)"],
      [true, "P2P direct send (bypass relay via webhook \u2014 true peer-to-peer when possible)"],
      [true, "Resilient operations (receive, discover, identity \u2014 all try fallback relays)"],
      [true, "Auto-retry with exponential backoff"],
      [true, "Offline message queue"],
      [true, "did:key interoperability (W3C standard DID format)"],
    ]),
    gaps: pick([
      [!pq, "No post-quantum protection \u2014 enable postQuantum option and re-register"],
      [sealed, "Relay sees to_did (needed for routing) but NOT from_did, thread_id, or message_type"],
      [!sealed, "Relay sees from_did, to_did, thread_id, message_type in cleartext \u2014 enable sealedSender to strip metadata"],
      [true, "Relay sees channel membership, task delegation, trust scores (social graph)"],
      [fallbacks === 0, "Single relay with no fallbacks \u2014 configure fallbackRelays for resilience"],
      [memory, "Ratchet state is in-memory (lost on process restart \u2014 use persist option or exportCredentials)"],
      [!a.deniable, "Ed25519 signatures are non-repudiable \u2014 enable deniable option for HMAC auth"],
      [!a.doubleRatchet, "Hash ratchet only \u2014 enable doubleRatchet option for post-compromise recovery"],
      [!jitter, "No timing jitter \u2014 enable jitterMs option for metadata protection"],
      [!cover, "No cover traffic \u2014 call enableCoverTraffic() to resist traffic analysis"],
    ]),
  };
}
