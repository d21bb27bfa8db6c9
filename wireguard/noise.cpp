/*
 * Builds and checks the two handshake messages. Each side carries a chaining key and a running
 * hash through the same sequence of mixes, so any difference in bytes, keys or order makes the
 * next tag fail to open. The initiator's state waits in PendingInitiation between
 * create_initiation and consume_response; the responder's passes in ConsumedInitiation from
 * consume_initiation to create_response. Messages are read and written at fixed offsets with no
 * length argument, so the buffers must have the full message size.
 */
#include "wireguard/noise.h"

#include <cstring>

#include "wireguard/messages.h"

namespace wg {
namespace {

Bytes str(const char* s) {
  return Bytes(reinterpret_cast<const uint8_t*>(s), std::strlen(s));
}

// Computed on the first call and then shared; initialization of a local static is thread-safe.
const Key& initial_chaining_key() {
  static const Key ck = hash({str(kConstruction)});
  return ck;
}

void mix_hash(Key& h, Bytes data) {
  h = hash({h, data});
}

// The output goes to a separate key so that the derivation does not overwrite the ck it is
// reading.
void mix_key(Key& ck, Bytes data) {
  Key next;
  kdf1(ck, data, next);
  ck = next;
  wipe(next);
}

// ck, k = KDF2(ck, dh)
void mix_dh(Key& ck, const Key& shared, Key& k) {
  Key next;
  kdf2(ck, shared, next, k);
  ck = next;
  wipe(next);
}

// Both sides derive the same two keys in the same order: the first carries initiator to responder,
// the second the reverse. The flag swaps them, so one side's send_key is the other's recv_key.
void derive_transport(const Key& ck, bool initiator, Keypair& kp) {
  Key first, second;
  kdf2(ck, {}, first, second);
  kp.send_key = initiator ? first : second;
  kp.recv_key = initiator ? second : first;
  kp.initiator = initiator;
  wipe(first);
  wipe(second);
}

}  // namespace

HandshakeKeys::HandshakeKeys(const Key& priv, const Key& peer, const Key* psk)
    : local_private(priv), local_public(public_key_of(priv)), peer_public(peer) {
  // Without a preshared key the field stays zero and is still mixed in, so both peers must agree
  // on having none.
  if (psk) preshared = *psk;
  // A constructor has no error to return, so the outcome is kept for the initiation functions to
  // check first.
  static_shared_ok = dh(local_private, peer_public, static_shared);
  const Key h0 = hash({initial_chaining_key(), str(kIdentifier)});
  // The hash starts from the public key of the message's recipient, hence one value for sending
  // and one for receiving.
  init_hash_to_peer = hash({h0, peer_public});
  init_hash_to_local = hash({h0, local_public});
  mac1_key_to_peer = hash({str(kLabelMac1), peer_public});
  mac1_key_local = hash({str(kLabelMac1), local_public});
  cookie_key_from_peer = hash({str(kLabelCookie), peer_public});
  cookie_key_local = hash({str(kLabelCookie), local_public});
}

HandshakeKeys::~HandshakeKeys() {
  wipe(local_private);
  wipe(preshared);
  wipe(static_shared);
}

Error create_initiation(const HandshakeKeys& keys, uint32_t sender_index, const Timestamp& ts,
                        PendingInitiation& st, uint8_t* out) {
  if (!keys.static_shared_ok) return Error::InvalidPublicKey;
  // Also leaves mac1 and mac2 (bytes 116 to 147) zero until the caller fills them in.
  std::memset(out, 0, msg::init::kSize);
  msg::store32(out, msg::kTypeInitiation);
  msg::store32(out + msg::init::kSender, sender_index);

  st.chaining_key = initial_chaining_key();
  st.hash = keys.init_hash_to_peer;
  KeyPair25519 eph = generate_keypair();
  st.ephemeral_private = eph.private_key;
  wipe(eph.private_key);  // the pending state holds the only copy, wiped with it
  std::memcpy(out + msg::init::kEphemeral, eph.public_key.data(), kKeySize);
  mix_key(st.chaining_key, eph.public_key);
  mix_hash(st.hash, eph.public_key);

  Key shared, k;
  if (!dh(st.ephemeral_private, keys.peer_public, shared)) return Error::InvalidPublicKey;
  mix_dh(st.chaining_key, shared, k);
  // Counter 0 is used for both seals because mix_dh puts a new k in place before each. The 32-byte
  // key becomes 48 bytes with its tag, filling offsets 40 to 87.
  aead_seal(k, 0, keys.local_public, st.hash, out + msg::init::kStatic);
  mix_hash(st.hash, Bytes(out + msg::init::kStatic, kKeySize + kTagSize));

  mix_dh(st.chaining_key, keys.static_shared, k);
  aead_seal(k, 0, ts, st.hash, out + msg::init::kTimestamp);
  mix_hash(st.hash, Bytes(out + msg::init::kTimestamp, kTimestampSize + kTagSize));
  st.sender_index = sender_index;
  wipe(shared);
  wipe(k);
  return Error::None;
}

// Fills `out` as it goes, so its contents count only when the result is None. The timestamp is
// decrypted but not compared with earlier ones here.
Error consume_initiation(const HandshakeKeys& keys, const uint8_t* m, ConsumedInitiation& out) {
  if (!keys.static_shared_ok) return Error::InvalidPublicKey;
  out.peer_index = msg::load32(m + msg::init::kSender);
  out.chaining_key = initial_chaining_key();
  out.hash = keys.init_hash_to_local;
  std::memcpy(out.peer_ephemeral.data(), m + msg::init::kEphemeral, kKeySize);
  mix_key(out.chaining_key, out.peer_ephemeral);
  mix_hash(out.hash, out.peer_ephemeral);

  Key shared, k;
  Error result = Error::None;
  Key peer_static;
  if (!dh(keys.local_private, out.peer_ephemeral, shared)) {
    result = Error::InvalidPublicKey;
  } else {
    mix_dh(out.chaining_key, shared, k);
    if (!aead_open(k, 0, Bytes(m + msg::init::kStatic, kKeySize + kTagSize), out.hash,
                   peer_static.data())) {
      result = Error::InvalidAeadTag;
    } else if (!equal(peer_static, keys.peer_public)) {
      result = Error::WrongKey;
    } else {
      mix_hash(out.hash, Bytes(m + msg::init::kStatic, kKeySize + kTagSize));
      mix_dh(out.chaining_key, keys.static_shared, k);
      if (!aead_open(k, 0, Bytes(m + msg::init::kTimestamp, kTimestampSize + kTagSize), out.hash,
                     out.timestamp.data())) {
        result = Error::InvalidAeadTag;
      } else {
        // The hash now equals the one the initiator kept in its pending state; create_response
        // continues from it.
        mix_hash(out.hash, Bytes(m + msg::init::kTimestamp, kTimestampSize + kTagSize));
      }
    }
  }
  // The branches set `result` instead of returning, so that each path past the first check reaches
  // these wipes.
  wipe(shared);
  wipe(k);
  return result;
}

// Advances the chaining key and hash inside `in`, so one consumed initiation serves one response.
// The keypair is written only on success.
Error create_response(const HandshakeKeys& keys, ConsumedInitiation& in, uint32_t sender_index,
                      uint8_t* out, Keypair& kp) {
  std::memset(out, 0, msg::resp::kSize);
  msg::store32(out, msg::kTypeResponse);
  msg::store32(out + msg::resp::kSender, sender_index);
  msg::store32(out + msg::resp::kReceiver, in.peer_index);

  Key& ck = in.chaining_key;
  Key& h = in.hash;
  KeyPair25519 eph = generate_keypair();
  std::memcpy(out + msg::resp::kEphemeral, eph.public_key.data(), kKeySize);
  mix_key(ck, eph.public_key);
  mix_hash(h, eph.public_key);

  Key shared;
  Error result = Error::None;
  if (!dh(eph.private_key, in.peer_ephemeral, shared)) {
    result = Error::InvalidPublicKey;
  } else {
    mix_key(ck, shared);
    // The first exchange used both ephemerals; this one uses the initiator's static key, so only
    // its owner can derive the same result.
    if (!dh(eph.private_key, keys.peer_public, shared)) {
      result = Error::InvalidPublicKey;
    } else {
      mix_key(ck, shared);
      Key next, tau, k;
      // Mixes in the preshared key: next continues the chain, tau goes into the hash and k seals
      // the empty payload.
      kdf3(ck, keys.preshared, next, tau, k);
      ck = next;
      mix_hash(h, tau);
      aead_seal(k, 0, {}, h, out + msg::resp::kEmpty);
      mix_hash(h, Bytes(out + msg::resp::kEmpty, kTagSize));
      derive_transport(ck, false, kp);
      kp.local_index = sender_index;
      kp.remote_index = in.peer_index;
      wipe(next);
      wipe(tau);
      wipe(k);
    }
  }
  wipe(shared);
  wipe(eph.private_key);
  return result;
}

Error consume_response(const HandshakeKeys& keys, const PendingInitiation& st, const uint8_t* m,
                       Keypair& kp) {
  // Works on copies, so a response that fails its checks leaves the pending initiation usable for
  // another.
  Key ck = st.chaining_key;
  Key h = st.hash;
  Key peer_eph;
  std::memcpy(peer_eph.data(), m + msg::resp::kEphemeral, kKeySize);
  mix_key(ck, peer_eph);
  mix_hash(h, peer_eph);

  Key shared;
  Error result = Error::None;
  if (!dh(st.ephemeral_private, peer_eph, shared)) {
    result = Error::InvalidPublicKey;
  } else {
    mix_key(ck, shared);
    // Mirrors the responder's second exchange: our static private key with its ephemeral gives the
    // same secret.
    if (!dh(keys.local_private, peer_eph, shared)) {
      result = Error::InvalidPublicKey;
    } else {
      mix_key(ck, shared);
      Key next, tau, k;
      kdf3(ck, keys.preshared, next, tau, k);
      ck = next;
      mix_hash(h, tau);
      // The 16 bytes opened are all tag, so no plaintext comes out; the array only provides a
      // valid pointer.
      uint8_t nothing[1];
      if (!aead_open(k, 0, Bytes(m + msg::resp::kEmpty, kTagSize), h, nothing)) {
        result = Error::InvalidAeadTag;
      } else {
        derive_transport(ck, true, kp);
        kp.local_index = st.sender_index;
        // The responder's sender index becomes our remote index.
        kp.remote_index = msg::load32(m + msg::resp::kSender);
      }
      wipe(next);
      wipe(tau);
      wipe(k);
    }
  }
  wipe(shared);
  wipe(ck);
  wipe(h);
  return result;
}

}  // namespace wg
