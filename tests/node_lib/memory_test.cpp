// The allocator settings the node makes at start: the environment's own choice stands.
#include <gtest/gtest.h>

#include "src/lib/memory.h"

namespace zz::lib {
namespace {

TEST(MallocArenas, TheEnvironmentsChoiceStands) {
  struct Case {
    const char* arena_max;
    const char* tunables;
    bool chosen;
  };
  // An empty arena variable counts as unset, yet it does not hide a choice made in the tunables,
  // as the last row shows. The tunables are a colon-separated list in which arena_max may stand in
  // a later entry; the similar arena_test is no choice of arena count.
  const Case cases[] = {
      {nullptr, nullptr, false},
      {"", nullptr, false},
      {"8", nullptr, true},
      {nullptr, "glibc.malloc.arena_max=4", true},
      {nullptr, "glibc.malloc.tcache_count=0:glibc.malloc.arena_max=1", true},
      {nullptr, "glibc.malloc.arena_test=2", false},
      {nullptr, "glibc.malloc.tcache_count=0", false},
      {"", "glibc.malloc.arena_max=2", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(arena_count_chosen(c.arena_max, c.tunables), c.chosen)
        << "MALLOC_ARENA_MAX=" << (c.arena_max ? c.arena_max : "(unset)")
        << " GLIBC_TUNABLES=" << (c.tunables ? c.tunables : "(unset)");
  }
}

}  // namespace
}  // namespace zz::lib
