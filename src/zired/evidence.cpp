#include "src/zired/evidence.h"

#include <set>
#include <utility>

namespace zz::zired::engine {

std::optional<std::string> unmeasured_reason(const std::vector<ZiredResult>& results) {
  if (results.empty()) return std::nullopt;
  std::vector<const ZiredResult*> answered;
  for (const auto& r : results) {
    // An HTTP answer needs a handshake that verified for the target's name: only the target's
    // own server (or one holding its key) can give it, so the path works.
    if (r.http_status) return std::nullopt;
    if (!r.no_answer) answered.push_back(&r);
  }
  if (answered.empty())
    return std::string("no target answered: every lookup and connection timed out");
  std::set<std::string> addresses;
  bool all_resolved = true;
  std::set<std::pair<std::string, std::string>> ways;
  for (const ZiredResult* r : answered) {
    if (r->dns_resolved)
      addresses.insert(*r->dns_resolved);
    else
      all_resolved = false;
    ways.emplace(r->error_type.value_or(""), r->block_type.value_or(""));
  }
  if (all_resolved && addresses.size() == 1)
    return "no target answered: every name resolved to " + *addresses.begin();
  if (ways.size() == 1) {
    const auto& [error_type, block_type] = *ways.begin();
    return "no target answered: every target failed alike (" + error_type +
           (block_type.empty() ? std::string() : ", " + block_type) + ")";
  }
  return std::nullopt;
}

}  // namespace zz::zired::engine
