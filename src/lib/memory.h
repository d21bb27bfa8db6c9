#pragma once
// The node's share of the UI process's memory. Its run time and transfer threads each take a
// malloc arena of their own at their first allocation, and glibc keeps up to eight per core:
// a cycle's twenty parallel name lookups leave twenty arenas holding what they freed. The node
// allocates little and rarely, so a few shared arenas serve it as well.
#include <string_view>

namespace zz::lib {

inline constexpr int kMallocArenas = 2;

// Whether the environment already chooses the arena count (MALLOC_ARENA_MAX, or
// glibc.malloc.arena_max in GLIBC_TUNABLES): then its value stands.
bool arena_count_chosen(const char* malloc_arena_max, const char* glibc_tunables);

// Caps the arenas at kMallocArenas unless the environment chose. Call it before any thread
// starts: an arena already made stays.
void limit_malloc_arenas();

// Hands the free pages of every arena back to the system, logging how much went.
void release_free_memory(std::string_view after);

}  // namespace zz::lib
