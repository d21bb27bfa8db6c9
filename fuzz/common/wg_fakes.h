#pragma once
// What the WireGuard fuzz targets share: one hand-driven clock, a hand-set load monitor, fixed
// X25519 keys, the reader of the fuzz input and the check that ends a run. Header-only and free of
// the run time, so any target can include it.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <source_location>

#include "wireguard/clock.h"
#include "wireguard/cookie.h"
#include "wireguard/crypto.h"

namespace zz::fuzz {

// Time stands still until the target moves it: `mono` is the monotonic reading, the wall clock
// is a fixed epoch plus `mono` plus `wall_step` (a wall clock stepped either way).
class FakeClock final : public wg::Clock {
 public:
  wg::Instant now() const override { return mono; }
  wg::Duration wall() const override {
    return std::chrono::seconds(1'700'000'000) + wall_step + mono;
  }
  wg::Instant mono = std::chrono::hours(1);
  wg::Duration wall_step{};
};

// Busy when the target says so: under load, an engine demands cookies of handshake senders.
class FakeLoad final : public wg::LoadMonitor {
 public:
  bool under_load(wg::Instant) override { return busy; }
  bool busy = false;
};

// A clamped private key that only depends on `seed`.
inline wg::Key fixed_key(std::uint8_t seed) {
  wg::Key k;
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(seed * 31 + i);
  k[0] &= 0xF8;
  k[31] = static_cast<std::uint8_t>((k[31] & 0x3F) | 0x40);
  return k;
}

// A broken invariant ends the run as a crash, which the fuzzer reports, naming the check.
inline void require(bool ok, std::source_location at = std::source_location::current()) {
  if (ok) return;
  std::fprintf(stderr, "invariant broken at %s:%u\n", at.file_name(), at.line());
  std::abort();
}

// The fuzz input read from the front: a byte, two, or a run of bytes; past its end, zeros and
// empty runs.
struct Input {
  const uint8_t* p;
  size_t n;
  bool empty() const { return n == 0; }
  uint8_t byte() {
    if (!n) return 0;
    --n;
    return *p++;
  }
  uint16_t u16() { return static_cast<uint16_t>(byte() | byte() << 8); }
  wg::Bytes take(size_t len) {
    len = std::min(len, n);
    wg::Bytes b(p, len);
    p += len;
    n -= len;
    return b;
  }
};

}  // namespace zz::fuzz
