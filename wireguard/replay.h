#pragma once
// Sliding-window replay filter for transport counters. check() before decrypting, commit() only
// after the packet authenticated, so a forged packet can never move the window.
#include <array>
#include <cstdint>

namespace wg {

class ReplayWindow {
 public:
  static constexpr uint64_t kBlocks = 128;
  // Counters up to this far behind the newest are still accepted (as the kernel does).
  static constexpr uint64_t kWindow = (kBlocks - 1) * 64;  // 8128

  bool check(uint64_t counter) const;
  // Records an authenticated counter; returns false when it was already seen or too old.
  bool commit(uint64_t counter);

 private:
  std::array<uint64_t, kBlocks> bits_{};
  uint64_t next_ = 0;  // one past the greatest committed counter
};

}  // namespace wg
