/*
 * Caps glibc's malloc arenas once at start-up and later trims free heap pages, reading the
 * resident size before and after for the log.
 */
#include "src/lib/memory.h"

#include <malloc.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/log/log.h"

namespace zz::lib {
namespace {

// Resident KiB of this process, 0 if it cannot be read.
long resident_kib() {
  std::FILE* f = std::fopen("/proc/self/statm", "re");
  if (!f) return 0;
  long pages = 0, resident = 0;
  const int got = std::fscanf(f, "%ld %ld", &pages, &resident);
  std::fclose(f);
  // statm counts pages: with 4096-byte pages, 2560 resident pages give 2560 * 4 = 10240 KiB.
  return got == 2 ? resident * (sysconf(_SC_PAGESIZE) / 1024) : 0;
}

}  // namespace

bool arena_count_chosen(const char* malloc_arena_max, const char* glibc_tunables) {
  // An empty MALLOC_ARENA_MAX counts as unset, and the tunables are still looked at.
  if (malloc_arena_max && *malloc_arena_max) return true;
  return glibc_tunables && std::strstr(glibc_tunables, "glibc.malloc.arena_max=") != nullptr;
}

void limit_malloc_arenas() {
  if (arena_count_chosen(std::getenv("MALLOC_ARENA_MAX"), std::getenv("GLIBC_TUNABLES"))) return;
  mallopt(M_ARENA_MAX, kMallocArenas);
}

void release_free_memory(std::string_view after) {
  // Both readings cover the whole process, so what other threads allocate in between shows in the
  // difference.
  const long before = resident_kib();
  malloc_trim(0);
  const long now = resident_kib();
  base::log::get("vavezu_zorov_edo_zoz")
      ->debug("Released free memory after {}: resident {} KiB -> {} KiB", after, before, now);
}

}  // namespace zz::lib
