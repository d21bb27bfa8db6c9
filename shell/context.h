#pragma once
// The application context: everything the build settles and the shell takes once at start-up.
#include <cstdint>
#include <string>
#include <vector>

#include "base/json/value.h"
#include "shell/acl.h"
#include "shell/assets.h"

namespace shell {

struct SemVer {
  std::uint64_t major = 0, minor = 0, patch = 0;
  std::string pre, build;
  std::string to_string() const;
};
// "1.14.2", "1.0.0-rc.1+abc": fails on anything else.
base::Result<SemVer> parse_semver(std::string_view text);
int compare(const SemVer& a, const SemVer& b);

struct PackageInfo {
  std::string name;
  SemVer version;
  std::string authors;
  std::string description;
  std::string crate_name;  // the package's own name
};

struct RgbaImage {
  int width = 0, height = 0;
  std::vector<std::uint8_t> pixels;  // width * height * 4, row order
};

struct Context {
  std::string product_name;
  std::string version;
  std::string identifier;
  PackageInfo package;
  std::string dev_url;
  std::string frontend_dist;
  std::vector<std::string> bundle_icons;
  std::string security_policy;                            // the content security policy as one text
  base::json::Value plugin_config{base::json::Object()};  // plugin name -> its settings
  bool page_api = true;                                   // inject the page-side scripts
  std::vector<std::string> page_scripts;                  // injected in this order, main frame only
  RgbaImage default_window_icon;
  GrantTable grants;
  const AssetIndex* assets = nullptr;
};

// The page-side scripts of the shell: the core bridge first, then one per plugin front-end.
struct PageScript {
  const char* name;
  const char* source;
};
const std::vector<PageScript>& page_scripts();

}  // namespace shell
