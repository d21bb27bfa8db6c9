#pragma once
// Test vectors are written in hex.
#include <cstdint>
#include <string>
#include <vector>

namespace wg::vectors {

inline std::vector<uint8_t> hex(const std::string& s) {
  std::vector<uint8_t> v;
  for (size_t i = 0; i + 1 < s.size(); i += 2)
    v.push_back(static_cast<uint8_t>(std::stoi(s.substr(i, 2), nullptr, 16)));
  return v;
}

}  // namespace wg::vectors
