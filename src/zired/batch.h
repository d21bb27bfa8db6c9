#pragma once
// The built-in target table and its rotation in batches of 20.
#include <array>
#include <atomic>
#include <cstddef>
#include <string_view>
#include <vector>

namespace zz::zired {

struct ZiredTarget {
  std::string_view domain;
  std::string_view url;
  std::string_view category;
};

inline constexpr std::size_t BATCH_SIZE = 20;
inline constexpr std::size_t TARGET_COUNT = 62;

extern const std::array<ZiredTarget, TARGET_COUNT> ZIRED_TARGETS;

// Process-wide; every start begins again at row 1. Exposed so tests can observe the rotation.
extern std::atomic<std::size_t> ZIRED_OFFSET;

// The next 20 rows, wrapping from the last row to the first. Concurrent callers get distinct
// batches.
std::vector<const ZiredTarget*> get_next_batch();

}  // namespace zz::zired
