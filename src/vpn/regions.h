#pragma once
// The regions a user can connect to: the service's list, or the built-in one.
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/json/json.h"

namespace zz::vpn {

struct VpnRegion {
  std::string id;
  std::string name;
  std::string country;
  std::optional<std::string> country_code;
};

// One element of GET /vpn/regions.
struct ApiRegion {
  std::string id;
  std::string name;
  std::string country;
  std::optional<std::string> country_code;
  static constexpr std::string_view json_name = "ApiRegion";
  static constexpr auto json_fields() {
    using base::json::field;
    return std::tuple{field("id", &ApiRegion::id), field("name", &ApiRegion::name),
                      field("country", &ApiRegion::country),
                      field("countryCode", &ApiRegion::country_code)};
  }
};

// The 17 built-in rows, "auto" first.
std::vector<VpnRegion> fallback_regions();
// The built-in row's name for the id (exact, case-sensitive), or none.
std::optional<std::string> region_name(std::string_view id);
// The service's list; none when it is not a non-empty array of well-formed regions.
std::optional<std::vector<VpnRegion>> parse_regions(std::string_view body);

}  // namespace zz::vpn
