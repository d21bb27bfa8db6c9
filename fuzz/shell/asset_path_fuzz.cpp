// Request paths of the page scheme: whatever the bytes, the answer is a file of the index or
// its fallback document, and the key always starts with one "/".
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "shell/assets.h"

const shell::AssetIndex& zz_fuzz_page_files();

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view path(reinterpret_cast<const char*>(data), size);
  const std::string key = shell::asset_key(path);
  if (key.empty() || key[0] != '/') std::abort();
  static const shell::Csp policy = shell::Csp::parse("default-src 'self'; script-src 'self'");
  auto asset = shell::resolve_asset(zz_fuzz_page_files(), policy, path);
  if (!asset) std::abort();  // the index holds its document, so every path resolves
  bool known = false;
  for (const auto& f : zz_fuzz_page_files().files) known = known || f.path == asset->key;
  if (!known) std::abort();
  if (asset->csp.has_value() !=
      (asset->key.size() >= 5 && asset->key.substr(asset->key.size() - 5) == ".html"))
    std::abort();
  return 0;
}
