#pragma once
// The update manifest: endpoint placeholders, the release record and its platform entry.
#include <optional>
#include <string>
#include <string_view>

#include "base/json/value.h"
#include "base/result.h"
#include "shell/context.h"

namespace shell::update {

struct Platform {
  std::string target;  // "linux"
  std::string arch;    // "x86_64"
};
// The platform this program was built for.
Platform this_platform();

// Fills "{{target}}", "{{arch}}", "{{current_version}}" and "{{bundle_type}}", also in their
// percent-encoded forms.
std::string fill_endpoint(std::string_view url, const Platform& p, std::string_view current_version,
                          std::string_view bundle_type);

struct Release {
  SemVer version;
  std::string version_text;  // as the manifest wrote it
  std::optional<std::string> notes;
  std::optional<std::string> pub_date;
  std::string url;
  std::string signature;  // base64 of the minisign signature file
  base::json::Value raw;
};

// Reads a manifest and picks the platform entry: "{target}-{arch}-{bundle_type}" first (when a
// type is recorded), then "{target}-{arch}". Fails on anything malformed, naming what.
base::Result<Release> parse_manifest(std::string_view body, const Platform& p,
                                     std::string_view bundle_type);

}  // namespace shell::update
