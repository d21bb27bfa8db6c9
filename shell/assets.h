#pragma once
// The page's files compiled into the program: Brotli streams keyed by path, served per request.
#include <cstddef>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace shell {

struct EmbeddedFile {
  std::string_view path;  // "/index.html", "/assets/index-x.js"
  const unsigned char* data;
  std::size_t size;      // compressed bytes
  std::size_t raw_size;  // decompressed bytes
};

struct AssetIndex {
  std::span<const EmbeddedFile> files;
  // "'sha256-…'" of every script file, and per HTML document the hashes of its inline scripts.
  std::vector<std::string> script_hashes;
  std::map<std::string, std::vector<std::string>, std::less<>> document_hashes;

  // The decompressed file, or nothing when the key is absent or its stream is corrupt.
  std::optional<std::string> load(std::string_view key) const;
};

// An ordered security policy: directive name and its sources.
struct Csp {
  std::vector<std::pair<std::string, std::vector<std::string>>> directives;

  static Csp parse(std::string_view text);
  std::string to_string() const;
  void append_sources(std::string_view directive, const std::vector<std::string>& sources);
};

struct Asset {
  std::string key;
  std::string bytes;
  std::string mime;
  std::optional<std::string> csp;  // the policy header, on HTML documents only
};

// Request path to the first lookup key: one trailing "/" dropped, percent-decoded (invalid UTF-8
// replaced), empty to "index.html", then exactly one leading "/".
std::string asset_key(std::string_view request_path);

// The content type: the bytes' signature where they have one, else the key's extension.
std::string asset_mime(std::string_view key, std::string_view bytes);

// Serves one request: the key, then key + ".html", key + "/index.html", "/index.html".
std::optional<Asset> resolve_asset(const AssetIndex& index, const Csp& policy,
                                   std::string_view request_path);

}  // namespace shell
