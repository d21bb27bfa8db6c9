/*
 * Judges a batch from its probe results alone. One HTTP status settles it as measured; without
 * one, lookups that all timed out rule the batch out, and any other failure needs proof and gets a
 * reason worded from how the targets failed.
 */
#include "src/zired/evidence.h"

#include <set>
#include <utility>

namespace zz::zired::engine {

namespace {
// The shape of a batch in which no target gave an HTTP answer, for the log line.
std::string shape_of(const std::vector<ZiredResult>& results) {
  std::set<std::string> addresses;
  bool all_resolved = true;
  std::set<std::pair<std::string, std::string>> ways;
  bool all_unanswered = true;
  for (const auto& r : results) {
    if (r.dns_resolved)
      addresses.insert(*r.dns_resolved);
    else
      all_resolved = false;
    ways.emplace(r.error_type.value_or(""), r.block_type.value_or(""));
    all_unanswered = all_unanswered && r.no_answer;
  }
  if (all_unanswered) return "no target answered: every lookup and connection timed out";
  if (all_resolved && addresses.size() == 1)
    return "no target answered: every name resolved to " + *addresses.begin();
  if (ways.size() == 1) {
    const auto& [error_type, block_type] = *ways.begin();
    return "no target answered: every target failed alike (" + error_type +
           (block_type.empty() ? std::string() : ", " + block_type) + ")";
  }
  return "no target answered: every target failed, in different ways";
}
}  // namespace

Evidence batch_evidence(const std::vector<ZiredResult>& results) {
  // Without this return an empty batch would leave the flag below true and pass for a DNS outage.
  if (results.empty()) return {};
  bool every_lookup_timed_out = true;
  for (const auto& r : results) {
    if (r.http_status) return {};
    every_lookup_timed_out = every_lookup_timed_out && r.error_type == "dns_timeout";
  }
  if (every_lookup_timed_out)
    return {Evidence::Kind::None, "no target answered: every lookup timed out"};
  return {Evidence::Kind::NeedsProof, shape_of(results)};
}

}  // namespace zz::zired::engine
