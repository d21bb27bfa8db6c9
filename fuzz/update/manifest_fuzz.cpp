// Release manifests from the update endpoint: a manifest that parses always names a download
// and a signature, and its version reads back the same.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "shell/update/manifest.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const shell::update::Platform p{"linux", "x86_64"};
  for (std::string_view type : {"", "deb"}) {
    auto r = shell::update::parse_manifest(text, p, type);
    if (!r) continue;
    if (r->url.empty() || r->signature.empty()) std::abort();
    auto v = shell::parse_semver(r->version.to_string());
    if (!v || shell::compare(*v, r->version) != 0) std::abort();
  }
  return 0;
}
