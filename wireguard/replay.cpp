/*
 * Keeps one bit per recent counter in a ring of 64-bit blocks; check() only tests, and commit()
 * repeats that test before recording.
 */
#include "wireguard/replay.h"

#include "wireguard/constants.h"

namespace wg {

bool ReplayWindow::check(uint64_t counter) const {
  if (counter >= kRejectAfterMessages) return false;
  if (counter >= next_) return true;
  if (next_ - 1 - counter > kWindow) return false;
  return !(bits_[(counter / 64) % kBlocks] >> (counter % 64) & 1);
}

bool ReplayWindow::commit(uint64_t counter) {
  if (!check(counter)) return false;
  if (counter >= next_) {
    const uint64_t old_block = next_ == 0 ? UINT64_MAX : (next_ - 1) / 64;
    const uint64_t new_block = counter / 64;
    // Blocks newly entered still hold bits from 128 blocks earlier, so they are zeroed; a jump of
    // 128 or more clears the whole ring.
    if (old_block == UINT64_MAX || new_block - old_block >= kBlocks) {
      bits_.fill(0);
    } else {
      for (uint64_t b = old_block + 1; b <= new_block; ++b) bits_[b % kBlocks] = 0;
    }
    next_ = counter + 1;
  }
  bits_[(counter / 64) % kBlocks] |= uint64_t{1} << (counter % 64);
  return true;
}

}  // namespace wg
