#pragma once
// Objects the page holds by number until it closes them. Main thread only.
#include <cstdint>
#include <map>
#include <memory>

namespace shell::detail {

struct Resources {
  std::map<std::uint64_t, std::shared_ptr<void>> by_id;
  std::uint64_t next_id = 1;
};

}  // namespace shell::detail
