/*
 * Supplies the regions in one form from two sources, a fixed table and the service's JSON.
 * parse_regions returns none for a body it cannot use, which lets its caller turn to
 * fallback_regions. region_name looks only in the fixed table, so an id known just to the service
 * gets no name here.
 */
#include "src/vpn/regions.h"

namespace zz::vpn {

std::vector<VpnRegion> fallback_regions() {
  auto r = [](const char* id, const char* name, const char* country,
              std::optional<std::string> code) {
    return VpnRegion{id, name, country, std::move(code)};
  };
  return {
      r("auto", "Auto", "ML Routing", std::nullopt),
      r("eu-west-1", "Frankfurt", "Germany", "DE"),
      r("us-east-1", "New York", "USA", "US"),
      r("ap-south-1", "Bangalore", "India", "IN"),
      r("ap-northeast-1", "Tokyo", "Japan", "JP"),
      r("ap-southeast-1", "Singapore", "Singapore", "SG"),
      r("eu-west-2", "London", "UK", "GB"),
      r("us-central-1", "Chicago", "USA", "US"),
      r("us-west-1", "San Jose", "USA", "US"),
      r("ca-central-1", "Toronto", "Canada", "CA"),
      r("na-south-1", "Mexico City", "Mexico", "MX"),
      r("ap-southeast-2", "Sydney", "Australia", "AU"),
      r("eu-west-3", "Amsterdam", "Netherlands", "NL"),
      r("sa-east-1", "S\u00e3o Paulo", "Brazil", "BR"),
      r("eu-south-1", "Madrid", "Spain", "ES"),
      r("ap-northeast-2", "Seoul", "South Korea", "KR"),
      r("af-south-1", "Johannesburg", "South Africa", "ZA"),
  };
}

std::optional<std::string> region_name(std::string_view id) {
  // The table is built anew on each call and the name copied out. "eu-west-1" gives "Frankfurt",
  // "EU-WEST-1" gives none.
  for (const VpnRegion& r : fallback_regions())
    if (r.id == id) return r.name;
  return std::nullopt;
}

std::optional<std::vector<VpnRegion>> parse_regions(std::string_view body) {
  auto list = base::json::read<std::vector<ApiRegion>>(body);
  // An empty array counts as a failure too, so a returned list has at least one row.
  if (!list || list->empty()) return std::nullopt;
  std::vector<VpnRegion> out;
  out.reserve(list->size());
  for (ApiRegion& a : *list)
    out.push_back(VpnRegion{std::move(a.id), std::move(a.name), std::move(a.country),
                            std::move(a.country_code)});
  return out;
}

}  // namespace zz::vpn
