#include "wireguard/replay.h"

#include <gtest/gtest.h>

#include "wireguard/constants.h"

namespace wg {
namespace {

TEST(ReplayWindow, AcceptsEachCounterOnceWithinTheWindow) {
  constexpr uint64_t W = ReplayWindow::kWindow;
  struct Step {
    uint64_t counter;
    bool accepted;
  };
  const Step steps[] = {
      {0, true},
      {0, false},
      {1, true},
      {3, true},
      {2, true},
      {2, false},
      {W + 10, true},
      {10, true},  // exactly the window behind the newest
      {10, false},
      {9, false},  // now behind the window
      {11, true},
      {W + 9, true},
      {W + 10, false},
      {W * 3, true},
      {W * 2 - 1, false},
      {W * 2, true},
      {W * 2 + 1, true},
      {W * 3 - 1, true},
      {W * 3 + 64 * 140, true},  // a jump past the whole ring
      {W * 3 + 1, false},
      {kRejectAfterMessages - 1, true},
      {kRejectAfterMessages, false},
      {UINT64_MAX, false},
  };
  ReplayWindow w;
  int i = 0;
  for (const Step& s : steps) {
    EXPECT_EQ(w.check(s.counter), s.accepted) << "step " << i;
    EXPECT_EQ(w.commit(s.counter), s.accepted) << "step " << i;
    ++i;
  }
}

TEST(ReplayWindow, CheckAloneChangesNothing) {
  ReplayWindow w;
  EXPECT_TRUE(w.check(5));
  EXPECT_TRUE(w.check(5));
  EXPECT_TRUE(w.commit(5));
  EXPECT_FALSE(w.check(5));
}

TEST(ReplayWindow, EveryCounterOfALongReorderedRunIsSeenOnce) {
  ReplayWindow w;
  // Pairs swapped: 1,0,3,2,... each accepted once, a second pass rejects all still in the window.
  for (uint64_t c = 0; c < 10000; c += 2) {
    EXPECT_TRUE(w.commit(c + 1));
    EXPECT_TRUE(w.commit(c));
  }
  for (uint64_t c = 10000 - ReplayWindow::kWindow - 1; c < 10000; ++c)
    EXPECT_FALSE(w.check(c)) << c;
}

}  // namespace
}  // namespace wg
