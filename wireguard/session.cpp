/*
 * Builds and opens transport messages, the counter going both into the header and into the AEAD.
 * seal() and open() wrap the const halves seal_at() and decrypt() with the state that changes: the
 * send counter and the replay window.
 */
#include "wireguard/session.h"

#include <algorithm>
#include <cstring>

#include "wireguard/messages.h"

namespace wg {

size_t padded_length(size_t n, size_t mtu) {
  const size_t aligned = (n + kPaddingMultiple - 1) / kPaddingMultiple * kPaddingMultiple;
  if (mtu == 0) return aligned;
  // Past the MTU only the last MTU-sized piece is padded, the way the kernel does it.
  const size_t last = n > mtu ? n % mtu : n;
  // With an MTU of 1420, 1415 bytes pad to 1420 rather than 1424, and 1430 bytes count as 1420 +
  // 10, giving 1436.
  const size_t padded =
      std::min(mtu, (last + kPaddingMultiple - 1) / kPaddingMultiple * kPaddingMultiple);
  return n - last + std::max(padded, last);
}

size_t Keypair::seal_at(uint64_t counter, Bytes plain, size_t padded, MutBytes out) const {
  uint8_t* p = out.data();
  msg::store32(p, msg::kTypeTransport);
  msg::store32(p + msg::data::kReceiver, remote_index);
  msg::store64(p + msg::data::kCounter, counter);
  uint8_t* body = p + msg::data::kPayload;
  // plain may overlap body, hence memmove, and it comes before the zeroing, which could otherwise
  // overwrite plaintext not yet moved.
  if (!plain.empty() && plain.data() != body) std::memmove(body, plain.data(), plain.size());
  std::memset(body + plain.size(), 0, padded - plain.size());
  aead_seal_in_place(send_key, counter, body, padded);
  return msg::data::kOverhead + padded;
}

size_t Keypair::seal(Bytes plain, MutBytes out, size_t mtu) {
  if (send_counter >= kRejectAfterMessages) return 0;
  const size_t n = seal_at(send_counter, plain, padded_length(plain.size(), mtu), out);
  ++send_counter;
  return n;
}

bool Keypair::decrypt(Bytes message, uint8_t* out) const {
  const uint64_t counter = msg::load64(message.data() + msg::data::kCounter);
  return aead_open_in_place(recv_key, counter, message.subspan(msg::data::kPayload), out);
}

Error Keypair::open(Bytes message, MutBytes out, size_t& n) {
  const uint64_t counter = msg::load64(message.data() + msg::data::kCounter);
  if (!replay.check(counter)) return Error::DuplicateCounter;
  n = message.size() - msg::data::kPayload - kTagSize;
  if (out.size() < n) return Error::DestinationBufferTooSmall;
  if (!decrypt(message, out.data())) return Error::InvalidAeadTag;
  // Recorded only once the tag has verified; a refusal here leaves plaintext in out, so the
  // returned error decides whether it may be used.
  if (!replay.commit(counter)) return Error::DuplicateCounter;
  return Error::None;
}

}  // namespace wg
