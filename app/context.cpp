/*
 * Assembles the application context from compiled-in constants, the expanded capability and the
 * page files. The version, the capability and the presence of the index page are checked on the
 * way, and the first failure is returned in place of a context. The security policy and the icon
 * are computed here rather than read from files.
 */
#include "app/context.h"

#include "app/catalogue.h"
#include "base/json/value.h"

namespace zz::app {

const char* capability_declaration();  // generated from capabilities/popup.json

namespace {

// The public half of the key that signs release packages (minisign format, base64).
constexpr const char* kUpdaterPubkey = ZZ_UPDATER_PUBKEY;

shell::RgbaImage default_icon() {
  shell::RgbaImage img;
  img.width = img.height = 32;
  img.pixels.assign(32 * 32 * 4, 0);
  // The buffer starts as zeros, so setting each fourth byte to 255 makes the background opaque
  // black.
  for (int i = 0; i < 32 * 32; ++i) img.pixels[i * 4 + 3] = 255;
  // A white chevron pointing right: two strokes meeting at (20, 16).
  auto plot = [&](int x, int y) {
    if (x < 0 || y < 0 || x >= 32 || y >= 32) return;
    std::uint8_t* p = &img.pixels[(y * 32 + x) * 4];
    p[0] = p[1] = p[2] = 255;
  };
  // At t = 0 the strokes start at rows 8 and 24, columns 11 to 13. At t = 8 both reach row 16,
  // columns 19 to 21, which forms the tip.
  for (int t = 0; t <= 8; ++t) {
    for (int w = 0; w < 3; ++w) {
      plot(11 + t + w, 8 + t);
      plot(11 + t + w, 24 - t);
    }
  }
  return img;
}

}  // namespace

std::string origin_of(std::string_view url) {
  auto scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return std::string(url);
  auto host_end = url.find_first_of("/?#", scheme_end + 3);
  return std::string(url.substr(0, host_end));
}

// Service addresses are cut down to their origins, so the policy permits connections to any path
// on them.
std::string security_policy(std::string_view api_base, std::string_view geolocation_base) {
  return "default-src 'self'; connect-src 'self' " + origin_of(api_base) + " " +
         origin_of(geolocation_base) + " " + kMakerSite +
         "; style-src 'self' 'unsafe-inline'; img-src 'self' data:; script-src 'self'";
}

base::Result<shell::Context> build_context(const shell::AssetIndex& assets) {
  shell::Context c;
  c.product_name = kProductName;
  c.version = kVersion;
  c.identifier = kIdentifier;
  c.security_policy = security_policy(ZZ_API_BASE_URL, ZZ_GEOLOCATION_BASE_URL);
  c.dev_url = "http://localhost:1420/";
  c.frontend_dist = "../dist";
  c.bundle_icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png",
                    "icons/icon.icns", "icons/icon.ico"};

  base::json::Object windows;
  windows.set("installMode", "passive");
  base::json::Object updater;
  updater.set("endpoints", base::json::Array{std::string(ZZ_API_BASE_URL) +
                                             "/api/zired/update/{{target}}/{{arch}}"});
  updater.set("pubkey", kUpdaterPubkey);
  updater.set("windows", std::move(windows));
  base::json::Object plugins;
  plugins.set("updater", std::move(updater));
  c.plugin_config = std::move(plugins);

  auto version = shell::parse_semver(c.version);
  if (!version) return std::move(version).take_error();
  c.package = shell::PackageInfo{c.product_name, *version, "", "", kPackageName};

  auto grants = expand_capability(capability_declaration());
  if (!grants) return std::move(grants).take_error();
  c.grants = std::move(*grants);

  if (!assets.load("/index.html")) return base::err("the page files hold no /index.html");
  // The context keeps the address of the index, so the index must outlive it.
  c.assets = &assets;
  c.page_api = true;
  for (const auto& s : shell::page_scripts()) c.page_scripts.emplace_back(s.source);
  c.default_window_icon = default_icon();
  return c;
}

}  // namespace zz::app
