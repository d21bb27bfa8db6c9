#pragma once
// The Noise_IKpsk2 handshake of the protocol: building and consuming initiations and responses.
// Pure functions over keys and bytes; the caller supplies indexes, timestamps and the time.
#include <array>
#include <cstdint>

#include "wireguard/clock.h"
#include "wireguard/crypto.h"
#include "wireguard/errors.h"
#include "wireguard/session.h"

namespace wg {

using Timestamp = std::array<uint8_t, kTimestampSize>;

// Everything that stays the same across the handshakes of one local key and one peer.
struct HandshakeKeys {
  Key local_private{};
  Key local_public{};
  Key peer_public{};
  Key preshared{};      // zero when none
  Key static_shared{};  // DH(local static, peer static)
  bool static_shared_ok = false;
  Key init_hash_to_peer{};     // HASH(HASH(construction) || identifier || peer public)
  Key init_hash_to_local{};    // the same with our public key: what an initiation to us starts from
  Key mac1_key_to_peer{};      // HASH("mac1----" || peer public)
  Key mac1_key_local{};        // HASH("mac1----" || local public)
  Key cookie_key_from_peer{};  // HASH("cookie--" || peer public): opens the peer's cookie replies
  Key cookie_key_local{};      // HASH("cookie--" || local public): seals our cookie replies

  HandshakeKeys(const Key& local_private, const Key& peer_public, const Key* preshared);
  ~HandshakeKeys();
};

// An initiation we sent and whose response we wait for.
struct PendingInitiation {
  Key chaining_key{};
  Key hash{};
  Key ephemeral_private{};
  uint32_t sender_index = 0;
  Instant sent{};
  ~PendingInitiation() {
    wipe(chaining_key);
    wipe(hash);
    wipe(ephemeral_private);
  }
};

// Writes a full initiation (without MACs) into out[0..init::kSize).
Error create_initiation(const HandshakeKeys& keys, uint32_t sender_index, const Timestamp& ts,
                        PendingInitiation& st, uint8_t* out);

// What a valid initiation told us.
struct ConsumedInitiation {
  Key chaining_key{};
  Key hash{};
  Key peer_ephemeral{};
  uint32_t peer_index = 0;
  Timestamp timestamp{};
  ~ConsumedInitiation() {
    wipe(chaining_key);
    wipe(hash);
  }
};

// Checks an initiation addressed to us (MACs are the caller's job) and that it comes from the peer.
Error consume_initiation(const HandshakeKeys& keys, const uint8_t* msg, ConsumedInitiation& out);

// Writes a response (without MACs) and derives the responder's keypair.
Error create_response(const HandshakeKeys& keys, ConsumedInitiation& in, uint32_t sender_index,
                      uint8_t* out, Keypair& kp);

// Checks a response to `st` and derives the initiator's keypair.
Error consume_response(const HandshakeKeys& keys, const PendingInitiation& st, const uint8_t* msg,
                       Keypair& kp);

}  // namespace wg
