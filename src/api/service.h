#pragma once
// Where the service calls go.
#include <cstddef>
#include <string>

namespace zz::api {

struct Service {
  std::string api_base_url;          // no trailing slash
  std::string geolocation_base_url;  // "/json" is appended
};

// Bounds on what is read of a reply: the service is outside input.
inline constexpr std::size_t kMaxJsonReply = 1 << 20;
inline constexpr std::size_t kMaxErrorBody = 64 << 10;

}  // namespace zz::api
