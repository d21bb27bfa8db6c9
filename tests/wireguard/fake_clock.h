#pragma once
#include "wireguard/clock.h"

namespace wg::testing {

// Both clocks move together, only when told to.
class FakeClock final : public Clock {
 public:
  Instant now() const override { return mono_; }
  Duration wall() const override { return wall_base_ + mono_; }
  void advance(Duration d) { mono_ += d; }

 private:
  Instant mono_ = std::chrono::hours(1);
  Duration wall_base_ = std::chrono::seconds(1'700'000'000);
};

}  // namespace wg::testing
