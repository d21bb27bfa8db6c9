#pragma once
// One transport keypair: the keys of one completed handshake, the send counter and the replay
// window of the receive direction.
#include <cstdint>
#include <optional>

#include "wireguard/clock.h"
#include "wireguard/crypto.h"
#include "wireguard/errors.h"
#include "wireguard/replay.h"

namespace wg {

struct Keypair {
  TransportKey send_key;
  TransportKey recv_key;
  uint32_t local_index = 0;
  uint32_t remote_index = 0;
  Instant created{};
  bool initiator = false;  // we sent the initiation that made it
  uint64_t send_counter = 0;
  ReplayWindow replay;

  bool expired(Instant now) const { return now - created >= kRejectAfterTime; }

  // Seals `plain` into out as a transport message; returns its size, or 0 when the counter is
  // exhausted. out must hold data::kOverhead + padded length.
  size_t seal(Bytes plain, MutBytes out, size_t mtu = 0);
  // Opens a transport message whose header was checked by the caller. On success the counter is
  // committed and the plaintext (padding included) is in out[0..n).
  Error open(Bytes message, MutBytes out, size_t& n);

  // The two halves that read only the keys, so that they may run on any thread while the caller's
  // lock covers the counters: `plain` (of which `padded` bytes are sealed, the rest zeroed) goes
  // out under `counter`; plain may already sit at out + data::kPayload.
  size_t seal_at(uint64_t counter, Bytes plain, size_t padded, MutBytes out) const;
  // Decrypts the message's payload into out (which may be the payload itself); false on a bad
  // tag. The message holds at least data::kMinSize bytes.
  bool decrypt(Bytes message, uint8_t* out) const;
};

// Padded to 16 bytes, but never past the MTU (0: no MTU known).
size_t padded_length(size_t n, size_t mtu = 0);

}  // namespace wg
