#pragma once
// Where the service calls go and what they need besides the HTTP client.
#include <chrono>
#include <memory>
#include <string>

#include "base/time/time.h"

namespace zz::api {

class PendingCache;

struct Service {
  std::string api_base_url;          // no trailing slash
  std::string geolocation_base_url;  // "/json" is appended
  std::shared_ptr<base::time::Clock> clock;
  std::shared_ptr<PendingCache> pending;
};

// Bounds on what is read of a reply: the service is outside input.
inline constexpr std::size_t kMaxJsonReply = 1 << 20;
inline constexpr std::size_t kMaxErrorBody = 64 << 10;

}  // namespace zz::api
