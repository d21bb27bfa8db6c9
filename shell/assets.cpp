/*
 * Turns a page's request path into a decompressed file with its content type and, for HTML, a
 * policy header. resolve_asset drives the work: it normalises the path with asset_key, tries up to
 * four keys through AssetIndex::load, then picks the type with asset_mime. For HTML it also
 * extends a copy of the given Csp with script hashes and prints it. No decompressed copy is kept,
 * so each request pays for decompression again.
 */
#include "shell/assets.h"

#include <brotli/decode.h>
#include <glib.h>

#include <array>

namespace shell {
namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string percent_decode(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    // An escape needs two characters after the "%", so a cut-off one such as "%4" and a malformed
    // one such as "%zz" are copied through as they stand.
    if (in[i] == '%' && i + 2 < in.size()) {
      int hi = hex_value(in[i + 1]);
      int lo = hex_value(in[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(in[i]);
  }
  return out;
}

std::string make_valid_utf8(const std::string& s) {
  gchar* valid = g_utf8_make_valid(s.data(), static_cast<gssize>(s.size()));
  std::string out(valid);
  g_free(valid);
  return out;
}

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

std::string_view extension(std::string_view key) {
  auto slash = key.rfind('/');
  auto dot = key.rfind('.');
  // A dot before the last slash belongs to a directory: "/v1.2/readme" has no extension.
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) return {};
  return key.substr(dot);
}

}  // namespace

std::optional<std::string> AssetIndex::load(std::string_view key) const {
  for (const auto& f : files) {
    if (f.path != key) continue;
    std::string out(f.raw_size, '\0');
    std::size_t out_size = out.size();
    auto rc =
        BrotliDecoderDecompress(f.size, f.data, &out_size, reinterpret_cast<uint8_t*>(out.data()));
    // The buffer holds exactly raw_size bytes, so a stream that decodes to fewer is refused just
    // like a corrupt one.
    if (rc != BROTLI_DECODER_RESULT_SUCCESS || out_size != f.raw_size) return std::nullopt;
    return out;
  }
  return std::nullopt;
}

Csp Csp::parse(std::string_view text) {
  Csp csp;
  while (!text.empty()) {
    auto semi = text.find(';');
    std::string_view part = text.substr(0, semi);
    text = semi == std::string_view::npos ? std::string_view{} : text.substr(semi + 1);
    std::vector<std::string> words;
    std::size_t i = 0;
    while (i < part.size()) {
      while (i < part.size() && (part[i] == ' ' || part[i] == '\t')) ++i;
      std::size_t j = i;
      while (j < part.size() && part[j] != ' ' && part[j] != '\t') ++j;
      if (j > i) words.emplace_back(part.substr(i, j - i));
      i = j;
    }
    // Empty parts are skipped, so "img-src *; ;" gives one directive.
    if (words.empty()) continue;
    std::string name = words.front();
    words.erase(words.begin());
    csp.directives.emplace_back(std::move(name), std::move(words));
  }
  return csp;
}

std::string Csp::to_string() const {
  std::string out;
  for (const auto& [name, sources] : directives) {
    if (!out.empty()) out += "; ";
    out += name;
    for (const auto& s : sources) {
      out += ' ';
      out += s;
    }
  }
  return out;
}

// Extends the first directive of exactly this name, or adds a new one at the end when the policy
// has none.
void Csp::append_sources(std::string_view directive, const std::vector<std::string>& sources) {
  for (auto& [name, existing] : directives) {
    if (name == directive) {
      existing.insert(existing.end(), sources.begin(), sources.end());
      return;
    }
  }
  directives.emplace_back(std::string(directive), sources);
}

std::string asset_key(std::string_view request_path) {
  std::string_view p = request_path;
  // The slash goes before decoding, so "/a/" becomes "/a" while an escaped one stays: "/a%2F"
  // gives "/a/". A bare "/" becomes empty here and ends up as "/index.html".
  if (!p.empty() && p.back() == '/') p.remove_suffix(1);
  std::string decoded = make_valid_utf8(percent_decode(p));
  if (decoded.empty()) decoded = "index.html";
  std::string_view rest = decoded;
  if (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
  if (!rest.empty() && rest.front() == '/') return std::string(rest);
  return "/" + std::string(rest);
}

std::string asset_mime(std::string_view key, std::string_view bytes) {
  struct Magic {
    std::string_view prefix;
    const char* mime;
  };
  // The icon signature starts with a zero byte, so its length is given explicitly; a view made
  // from the bare literal would be empty and match every file.
  static constexpr std::array<Magic, 7> kMagic{{
      {"\x89PNG\r\n\x1a\n", "image/png"},
      {"\xff\xd8\xff", "image/jpeg"},
      {"GIF87a", "image/gif"},
      {"GIF89a", "image/gif"},
      {"wOF2", "font/woff2"},
      {"wOFF", "font/woff"},
      {std::string_view("\x00\x00\x01\x00", 4), "image/x-icon"},
  }};
  for (const auto& m : kMagic) {
    if (bytes.substr(0, m.prefix.size()) == m.prefix) return m.mime;
  }
  // Bytes 4 to 7 of a RIFF file hold its size, which varies, so only the tags on either side are
  // compared.
  if (bytes.size() >= 12 && bytes.substr(0, 4) == "RIFF" && bytes.substr(8, 4) == "WEBP")
    return "image/webp";
  struct Ext {
    std::string_view ext;
    const char* mime;
  };
  static constexpr std::array<Ext, 10> kExt{{
      {".html", "text/html"},
      {".js", "text/javascript"},
      {".mjs", "text/javascript"},
      {".css", "text/css"},
      {".json", "application/json"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".ico", "image/x-icon"},
      {".wasm", "application/wasm"},
      {".txt", "text/plain"},
  }};
  auto e = extension(key);
  for (const auto& x : kExt) {
    if (e == x.ext) return x.mime;
  }
  return "application/octet-stream";
}

std::optional<Asset> resolve_asset(const AssetIndex& index, const Csp& policy,
                                   std::string_view request_path) {
  const std::string key = asset_key(request_path);
  const std::array<std::string, 4> candidates{key, key + ".html", key + "/index.html",
                                              "/index.html"};
  for (const auto& candidate : candidates) {
    auto bytes = index.load(candidate);
    // A missing file and one that fails to decompress both move on to the next candidate, so an
    // unknown path such as "/settings/3" falls through to "/index.html".
    if (!bytes) {
      g_debug("asset %s not found", candidate.c_str());
      continue;
    }
    Asset asset;
    // The type follows the candidate that was found, not the request: "/about" served from
    // "/about.html" is text/html.
    asset.mime = asset_mime(candidate, *bytes);
    if (ends_with(candidate, ".html")) {
      // Works on a copy, since the hashes differ by document and must not pile up in the caller's
      // policy.
      Csp csp = policy;
      std::vector<std::string> hashes = index.script_hashes;
      if (auto it = index.document_hashes.find(candidate); it != index.document_hashes.end())
        hashes.insert(hashes.end(), it->second.begin(), it->second.end());
      csp.append_sources("script-src", hashes);
      asset.csp = csp.to_string();
    }
    asset.key = candidate;
    asset.bytes = std::move(*bytes);
    return asset;
  }
  return std::nullopt;
}

}  // namespace shell
