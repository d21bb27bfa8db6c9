#include "base/runtime/sync.h"

#include <gtest/gtest.h>

#include "base/runtime/runtime.h"

namespace {
TEST(Mutex, TryLockExcludes) {
  base::runtime::Mutex m;
  auto g = m.try_lock();
  ASSERT_TRUE(g);
  EXPECT_FALSE(m.try_lock());
  g->unlock();
  EXPECT_TRUE(m.try_lock());
}
}  // namespace
