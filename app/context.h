#pragma once
// The application context of the node: product identity, security policy, updater settings,
// default window icon, capability tables, page-side scripts and the embedded page files.
#include "base/result.h"
#include "shell/context.h"

namespace zz::app {

inline constexpr const char* kProductName = "Ziveve Zired";
inline constexpr const char* kVersion = "1.14.2";
inline constexpr const char* kIdentifier = "net.ziveve.zired";
inline constexpr const char* kPackageName = "ziveve-probe-app";
inline constexpr const char* kMakerSite = "https://ziveve.net";

// scheme://host[:port] of an address.
std::string origin_of(std::string_view url);

// The content security policy for these service addresses.
std::string security_policy(std::string_view api_base, std::string_view geolocation_base);

// Fails when a constant does not parse or the page files lack their document.
base::Result<shell::Context> build_context(const shell::AssetIndex& assets);

}  // namespace zz::app
